/*
 * Runs a slot's effects one after another in registry order, where an effect's place in the list
 * is also its number in set.
 */
#include "slots/SlotEffectChain.h"

#include <algorithm>

namespace vantorel
{

SlotEffectChain::SlotEffectChain (const EffectRegistry& registry)
{
    // The span only views the table of controls, so that table must outlive the chain.
    for (std::size_t i = 0; i < registry.size(); ++i)
        effects.push_back ({ registry.all()[i].controls, registry.make (i) });
}

void SlotEffectChain::prepare (int samplesPerBlockExpected, double sampleRate)
{
    for (auto& element : effects)
        element.effect->prepare (samplesPerBlockExpected, sampleRate);
}

void SlotEffectChain::process (const juce::AudioSourceChannelInfo& info) noexcept
{
    for (auto& element : effects)
        element.effect->process (info);
}

void SlotEffectChain::set (std::size_t effect, std::size_t control, float value) noexcept
{
    if (effect >= effects.size() || control >= effects[effect].controls.size())
        return;
    const auto& row = effects[effect].controls[control];
    // On a control ranging from 0 to 1, a value of 1.5 reaches the effect as 1.
    effects[effect].effect->set (control, std::clamp (value, (float) row.minimum, (float) row.maximum));
}

} // namespace vantorel
