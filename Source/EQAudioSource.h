#pragma once
// The four-band equalizer of an audio slot. So far this holds only the band filter
// kinds and their JSON names, which scheduled events carry; the filters themselves
// join this class when the slot effects are built.


#include <array>
#include <cstdint>
#include <string>

class EQAudioSource
{
public:
    class Band
    {
    public:
        /** The filter kind of a band; the values travel inside scheduled events. */
        enum class Type : std::int32_t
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

        /** The JSON name of a kind; "" for a value outside the enumeration. Any thread, no allocation. */
        static const char* typeToString (Type type) noexcept
        {
            const auto index = static_cast<std::uint32_t> (type);
            return index < typeNames.size() ? typeNames[index] : "";
        }

        /** Exact, case-sensitive match of a JSON name; any other text throws RequestError. */
        static Type typeFromString (const std::string& name);

    private:
        static constexpr std::array<const char*, 8> typeNames {
            "lowPass", "highPass", "lowShelf", "highShelf", "bandPass", "allPass", "peak", "notch"
        };
    };
};
