#include "slots/EffectRegistry.h"

namespace vantorel
{

int EffectRegistry::find (std::string_view name) const noexcept
{
    for (std::size_t i = 0; i < forms.size(); ++i)
        if (name == forms[i].name)
            return (int) i;
    return -1;
}

const EffectRegistry& builtInEffects()
{
    // One line per effect, in chain order, as registry.add<Delay>(); the effect's requests then
    // follow from its form, and the schema and the protocol reference describe them. The
    // compressor and the equalizer are not here: they run fused in one pass ahead of the chain,
    // and keep their own event kinds and commands.
    static const EffectRegistry registry = [] {
        EffectRegistry made;
        return made;
    }();
    return registry;
}

} // namespace vantorel
