#pragma once
// The effects a slot's chain can hold, one line each (an effect class names itself and its
// controls: `static constexpr const char* name` and `static constexpr std::array<EffectControl, N>
// controls`). A slot makes its chain from a registry once, off the audio thread; an effect's
// place in the registry is its number in EffectValue events.

#include "slots/SlotEffect.h"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct EffectType
{
    const char* name;
    std::span<const EffectControl> controls;
    std::unique_ptr<SlotEffect> (*make)();
};

class EffectRegistry
{
public:
    /** An event numbers the effect in one byte. */
    static constexpr std::size_t maximumEffects = 255;

    template <typename Effect>
    void add()
    {
        jassert (types.size() < maximumEffects);
        types.push_back ({ Effect::name, Effect::controls, [] () -> std::unique_ptr<SlotEffect> { return std::make_unique<Effect>(); } });
    }

    std::span<const EffectType> all() const noexcept { return types; }
    /** The effect's number, or -1 when none has the name. */
    int find (std::string_view name) const noexcept;

private:
    std::vector<EffectType> types;
};

/** What every slot of the engine holds after its compressor and equalizer. */
const EffectRegistry& builtInEffects();
