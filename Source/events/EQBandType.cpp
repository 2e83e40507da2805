/*
 * Translates equalizer band types to and from their JSON names through one table whose positions
 * are the enum values.
 */
#include "events/EQBandType.h"

#include "util/RequestErrors.h"

#include <array>

namespace vantorel
{

namespace
{
    constexpr std::array<const char*, 8> typeNames {
        "lowPass", "highPass", "lowShelf", "highShelf", "bandPass", "allPass", "peak", "notch"
    };
}

const char* eqBandTypeToString (EQBandType type) noexcept
{
    // Unsigned, a negative value turns huge, -1 into 4294967295, so one comparison rejects both
    // ends.
    const auto index = static_cast<std::uint32_t> (type);
    return index < typeNames.size() ? typeNames[index] : "";
}

EQBandType eqBandTypeFromString (const std::string& name)
{
    for (std::size_t i = 0; i < typeNames.size(); ++i)
        if (name == typeNames[i])
            return static_cast<EQBandType> (i);
    throw RequestError ("Unknown band type " + name);
}

} // namespace vantorel
