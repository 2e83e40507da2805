#pragma once
// The filter kinds of an equalizer band and their JSON names, as events and requests carry
// them. Kept apart from the equalizer itself so that the event model does not depend on the
// DSP code. Any thread; no allocation except in the error of eqBandTypeFromString.

#include <cstdint>
#include <string>

namespace vantorel
{

enum class EQBandType : std::int32_t
{
    lowPass = 0,
    highPass = 1,
    lowShelf = 2,
    highShelf = 3,
    bandPass = 4,
    allPass = 5,
    peak = 6,
    notch = 7
};

/** The JSON name of a kind; "" for a value outside the enumeration. */
const char* eqBandTypeToString (EQBandType type) noexcept;

/** Exact, case-sensitive match of a JSON name; any other text throws RequestError. */
EQBandType eqBandTypeFromString (const std::string& name);

} // namespace vantorel
