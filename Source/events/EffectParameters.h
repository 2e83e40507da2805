#pragma once
// The controls of the slot effects that requests and events can set: one table per effect
// with each control's JSON name, accepted range and how it is described, read by the commands,
// the event reader and the event descriptions alike.

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vantorel
{

namespace EQBandValue
{
    enum class Control : std::uint8_t { Type = 0, Frequency = 1, Gain = 2, Q = 3, Enabled = 4 };
}

namespace CompressorValue
{
    enum class Control : std::uint8_t { Threshold = 0, Ratio = 1, Attack = 2, Release = 3, Gain = 4 };
}

/** One control of an effect in a slot's chain, a row of the effect's own table: its name in
    requests, the range a value is held to, and how a value is shown (after a prefix, before
    the unit). The table's order numbers the controls in EffectValue events. */
struct EffectControl
{
    const char* name;
    double minimum, maximum;
    const char* unit = "";     // shown after the value, "" for none
    const char* prefix = "";   // shown before it, as "1:" before a ratio
};

/** What requests know of an effect of a slot's chain, from its row of the registry: its name,
    which names its event ("<name>Value", in the compressorValue event's form) and its command
    ("set<Name>", in the setCompressor command's form), and its controls, whose names are the keys
    of both. Its place in the registry numbers it in EffectValue events. */
struct EffectForm
{
    const char* name;
    std::span<const EffectControl> controls;

    std::string eventType() const { return std::string (name) + "Value"; }
    std::string command() const
    {
        std::string made = std::string ("set") + name;
        if (made.size() > 3)
            made[3] = static_cast<char> (std::toupper (static_cast<unsigned char> (made[3])));
        return made;
    }
};

/** A control of a slot's compressor or equalizer, a row of its table: its name in requests,
    the control it sets in events, the range a value is held to, and how an event that sets it
    is described (its name there, and the value after a prefix and before a unit). */
template <typename Control>
struct EffectParameter
{
    const char* key;
    Control control;
    double minimum, maximum;
    const char* shownName;
    const char* unit = "";     // shown after the value and a blank, "" for none
    const char* prefix = "";   // shown before it, as "1:" before a ratio
};

/** The row of a table for a control: the tables list their controls in the enum's order. */
template <typename Table, typename Control>
constexpr const typename Table::value_type* findParameter (const Table& table, Control control) noexcept
{
    for (const auto& row : table)
        if (row.control == control)
            return &row;
    return nullptr;
}

/** The key of a control in requests, whichever kind of table it is a row of. */
constexpr const char* requestKey (const EffectControl& control) noexcept { return control.name; }
template <typename Control>
constexpr const char* requestKey (const EffectParameter<Control>& parameter) noexcept { return parameter.key; }

/** A slot's gain (linear) and pan (-1 left to 1 right), as the slot events accept them. */
namespace SlotParameters
{
    inline constexpr int minimumGain = 0, maximumGain = 5;
    inline constexpr int minimumPan = -1, maximumPan = 1;
}

/** Every slot's equalizer has this many bands, named "0" to "3" in requests. */
inline constexpr std::size_t numEQBands = 4;

/** A band's controls, each in its settings under its key; gain is in decibels. The type and the
    switch carry no number: their ranges are unused. */
namespace EQParameters
{
    using Control = EQBandValue::Control;
    inline constexpr EffectParameter<Control> type { "bandType", Control::Type, 0.0, 0.0, "type" };
    inline constexpr EffectParameter<Control> frequency { "freq", Control::Frequency, 10.0, 48000.0, "freq" };
    inline constexpr EffectParameter<Control> gain { "gain", Control::Gain, -48.0, 48.0, "gain" };
    inline constexpr EffectParameter<Control> q { "q", Control::Q, 0.01, 100.0, "Q value" };
    inline constexpr EffectParameter<Control> enabled { "enabled", Control::Enabled, 0.0, 1.0, "enabled" };
    inline constexpr std::array<EffectParameter<Control>, 5> all { type, frequency, gain, q, enabled };
    inline constexpr std::array<EffectParameter<Control>, 3> numeric { frequency, gain, q };
}

namespace CompressorParameters
{
    using Control = CompressorValue::Control;
    inline constexpr std::array<EffectParameter<Control>, 5> all {{
        { "threshold", Control::Threshold, -96.0, 0.0, "threshold", "dB" },
        { "ratio", Control::Ratio, 1.0, 24.0, "ratio", "", "1:" },
        { "attack", Control::Attack, 0.001, 500.0, "attack", "ms" },
        { "release", Control::Release, 0.001, 1000.0, "release", "ms" },
        { "gain", Control::Gain, -12.0, 12.0, "gain", "dB" },
    }};
}

} // namespace vantorel
