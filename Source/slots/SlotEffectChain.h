#pragma once
// A slot's effects after its compressor and equalizer, one of each type in a registry, in its
// order. Made on the thread that makes the slot; prepare allocates; process and set run on the
// audio thread without allocating.

#include "slots/EffectRegistry.h"

#include <memory>
#include <vector>

namespace vantorel
{

class SlotEffectChain
{
public:
    explicit SlotEffectChain (const EffectRegistry& registry);

    void prepare (int samplesPerBlockExpected, double sampleRate);
    /** Audio thread: every effect in turn, in place. */
    void process (const juce::AudioSourceChannelInfo& info) noexcept;
    /** Audio thread: holds the value within the control's range; an effect or control the
        chain does not have is ignored. */
    void set (std::size_t effect, std::size_t control, float value) noexcept;

    std::size_t size() const noexcept { return effects.size(); }

private:
    struct Element
    {
        std::span<const EffectControl> controls;
        std::unique_ptr<SlotEffect> effect;
    };
    std::vector<Element> effects;
};

} // namespace vantorel
