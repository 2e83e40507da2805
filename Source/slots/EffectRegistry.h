#pragma once
// The effects a slot's chain can hold, one line each (an effect class names itself and its
// controls: `static constexpr const char* name` and `static constexpr std::array<EffectControl, N>
// controls`). A slot makes its chain from a registry once, off the audio thread; an effect's
// place in the registry is its number in EffectValue events, and its form (name and controls)
// is all that the event reader and the command table need to read its requests.

#include "slots/SlotEffect.h"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vantorel
{

class EffectRegistry
{
public:
    /** An event numbers the effect in one byte. */
    static constexpr std::size_t maximumEffects = 255;

    template <typename Effect>
    void add()
    {
        static_assert (! Effect::controls.empty(), "an effect has a control for its requests to set");
        jassert (forms.size() < maximumEffects && find (Effect::name) < 0);
        for (const auto& control : Effect::controls)
            jassert (! isEventKey (control.name));   // a control's key must not be one every event has
        forms.push_back ({ Effect::name, Effect::controls });
        makers.push_back ([] () -> std::unique_ptr<SlotEffect> { return std::make_unique<Effect>(); });
    }

    /** Each effect's name and controls, in chain order. */
    std::span<const EffectForm> all() const noexcept { return forms; }
    std::size_t size() const noexcept { return forms.size(); }
    /** A new effect of the type at index (allocates). */
    std::unique_ptr<SlotEffect> make (std::size_t index) const { return makers[index](); }
    /** The effect's number, or -1 when none has the name. */
    int find (std::string_view name) const noexcept;

private:
    static bool isEventKey (std::string_view key) noexcept
    {
        return key == "type" || key == "time" || key == "repeat" || key == "group" || key == "slot";
    }

    std::vector<EffectForm> forms;
    std::vector<std::unique_ptr<SlotEffect> (*)()> makers;
};

/** What every slot of the engine holds after its compressor and equalizer. */
const EffectRegistry& builtInEffects();

} // namespace vantorel
