/*
 * Builds, parses, describes and frees timed events, whose payload depends on their type. A table
 * with one row per type holds its properties, describer, JSON reader and release function, and
 * kindOf, release, getDescription and fromJson all look up that row. fromJson checks the shared
 * header fields, makes a zeroed event and lets the row's reader fill in the payload; names the
 * table lacks are tried against the caller's effects. Events are copied bit for bit, so copies of
 * one share its heap pointer, and only one of them may be released or disposed of.
 */
#include "events/ScheduledEvent.h"

#include "util/JsonReading.h"
#include "util/JsonWriting.h"
#include "util/Log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace vantorel
{

//==============================================================================
NoSuchEventType::NoSuchEventType (std::string name) : RequestError (""), eventType (std::move (name)) {}

// A message that has been set takes precedence over the text built from the type name.
std::string NoSuchEventType::asString() const
{
    return message.empty() ? "Unrecognized event type: " + eventType : message;
}

// Carries the bare type name whether or not a message is set, so that a client need not pick it
// out of the text.
std::string NoSuchEventType::asJson() const
{
    return json_error ("badEventType", "eventType", eventType);
}

//==============================================================================
ScheduledEvent ScheduledEvent::make (Type type, double time, double repeat, std::uint64_t group) noexcept
{
    // The factories and the JSON readers all start from this zeroed state, so a payload field that
    // a kind leaves unset reads as 0.
    ScheduledEvent event;
    std::memset (&event, 0, sizeof (event));   // padding and unused payload bytes too
    event.time = time;
    event.repeat = repeat;
    event.group = group;
    event.type = type;
    return event;
}

// Stores the pointer alone. The text must outlive the event, its copies and its repeats, and
// release never frees it.
ScheduledEvent ScheduledEvent::ConstantString (double time, double repeat, std::uint64_t group, const char* text) noexcept
{
    auto event = make (Type::ConstantString, time, repeat, group);
    event.text = text;
    return event;
}

namespace
{
    /** At most maxBytes of the text, shortened so that no UTF-8 sequence is cut. */
    std::size_t utf8PrefixLength (const char* text, std::size_t length, std::size_t maxBytes) noexcept
    {
        // Past this test the length exceeds maxBytes, so reading text[maxBytes] below stays inside
        // the text.
        if (length <= maxBytes)
            return length;
        // A byte of the form 10xxxxxx continues a sequence, so a cut just before one would split a
        // character. Take "abcdef" followed by a two-byte character, 8 bytes, with a limit of 7:
        // text[7] is a continuation byte, end drops to 6, text[6] is the lead byte, and 6 bytes
        // are kept.
        std::size_t end = maxBytes;
        while (end > 0 && (static_cast<unsigned char> (text[end]) & 0xc0) == 0x80)
            --end;
        return end;
    }
}

ScheduledEvent ScheduledEvent::ShortString (double time, double repeat, std::uint64_t group, const char* text) noexcept
{
    auto event = make (Type::ShortString, time, repeat, group);
    // A null text leaves the buffer zeroed, which reads as an empty string.
    if (text != nullptr)
    {
        // strnlen: the text need not be terminated within the first bytes we look at.
        const auto length = utf8PrefixLength (text, strnlen (text, shortTextCapacity + 1), shortTextCapacity);
        // No terminator is copied; for a shorter text the zeros from make end it.
        std::memcpy (event.shortText, text, length);
    }
    return event;
}

// Text over the capacity is cut here without notice, whereas readShortString refuses it with an
// error.
ScheduledEvent ScheduledEvent::ShortString (double time, double repeat, std::uint64_t group, const std::string& text) noexcept
{
    auto event = make (Type::ShortString, time, repeat, group);
    std::memcpy (event.shortText, text.data(), utf8PrefixLength (text.data(), text.size(), shortTextCapacity));
    return event;
}

// Copies the text to the heap, so this is not for the audio thread. The repeat is fixed at 0: a
// repeated event would be a bitwise copy holding the same pointer, and the text would be freed
// more than once.
ScheduledEvent ScheduledEvent::OwnedString (double time, std::uint64_t group, const std::string& text)
{
    auto event = make (Type::OwnedString, time, 0, group);
    event.ownedText = new std::string (text);
    return event;
}

// Owns a heap copy of the parameters under the same terms as OwnedString: no repeat, and one
// release for all bitwise copies together.
ScheduledEvent ScheduledEvent::ReverbSettings (double time, std::uint64_t group, const juce::Reverb::Parameters& parameters)
{
    auto event = make (Type::ReverbSettings, time, 0, group);
    event.reverbParameters = new juce::Reverb::Parameters (parameters);
    return event;
}

// For the controls that carry a number. The switch and the band type have overloads of their own,
// because eqShownValue reads those two from other fields than value.
ScheduledEvent ScheduledEvent::EQBandValue (double time, std::uint64_t group, std::uint8_t slot, std::uint8_t band,
                                            EQBandValue::Control control, float value) noexcept
{
    auto event = make (Type::EQBandValue, time, 0, group);
    event.setting.slot = slot;
    event.setting.band = band;
    event.setting.control = static_cast<std::uint8_t> (control);
    event.setting.value = value;
    return event;
}

// Sets the control itself, so that it cannot disagree with the field that was filled, here
// enabled.
ScheduledEvent ScheduledEvent::EQBandValue (double time, std::uint64_t group, std::uint8_t slot, std::uint8_t band, bool enabled) noexcept
{
    auto event = make (Type::EQBandValue, time, 0, group);
    event.setting.slot = slot;
    event.setting.band = band;
    event.setting.control = static_cast<std::uint8_t> (EQBandValue::Control::Enabled);
    event.setting.enabled = enabled;
    return event;
}

// Like the overload for the switch, but the setting goes into bandType.
ScheduledEvent ScheduledEvent::EQBandValue (double time, std::uint64_t group, std::uint8_t slot, std::uint8_t band,
                                            EQBandType bandType) noexcept
{
    auto event = make (Type::EQBandValue, time, 0, group);
    event.setting.slot = slot;
    event.setting.band = band;
    event.setting.control = static_cast<std::uint8_t> (EQBandValue::Control::Type);
    event.setting.bandType = bandType;
    return event;
}

// The value is stored unchecked. The range check sits in readControl on the JSON path, so code
// that builds the event directly has to keep to the control's range itself.
ScheduledEvent ScheduledEvent::CompressorValue (double time, std::uint64_t group, std::uint8_t slot,
                                                CompressorValue::Control control, float value) noexcept
{
    auto event = make (Type::CompressorValue, time, 0, group);
    event.setting.slot = slot;
    event.setting.control = static_cast<std::uint8_t> (control);
    event.setting.value = value;
    return event;
}

// Both effect and control are plain indices: the effect's position in the list given to fromJson,
// and the control's position in that effect's table. Neither is checked here.
ScheduledEvent ScheduledEvent::EffectValue (double time, std::uint64_t group, std::uint8_t slot, std::uint8_t effect,
                                            std::uint8_t control, float value) noexcept
{
    auto event = make (Type::EffectValue, time, 0, group);
    event.setting.slot = slot;
    event.setting.effect = effect;
    event.setting.control = control;
    event.setting.value = value;
    return event;
}

//==============================================================================
//==============================================================================
namespace
{
    // Wraps around instead of clamping: 257 becomes 1, and -10 becomes 246, the same bits as a
    // signed byte of -10.
    std::uint8_t lowByte (long long value) noexcept { return static_cast<std::uint8_t> (value & 0xff); }

    // Only the low byte of the number is kept, so 258 reads as 2.
    std::uint8_t unsignedByte (const JsonValue& json, const char* name)
    {
        return lowByte (JSON::getUnsignedInteger (json, name));
    }

    /** "slot" of the playback events: a JSON integer truncated to 8 bits, anything else 0; a
        negative one is refused as every other event's slot is ("slot cannot be negative"). */
    std::uint8_t lenientSlot (const JsonValue& json)
    {
        const auto& slot = JsonObject (json)["slot"];
        if (slot.IsInt() && slot.GetInt() < 0)
            return unsignedByte (json, "slot");
        // IsInt is also false for a number written as 2.0 and for one too large for 32 bits, so
        // both of these select slot 0, while 258 selects slot 2.
        return slot.IsInt() ? lowByte (slot.GetInt()) : 0;
    }

    // Accepts the message as one packed integer or as an array of up to four bytes. With the
    // status in the lowest byte, 6569104 is 144 + 60 * 256 + 100 * 65536, the same note-on as
    // [144, 60, 100]. Either form must begin with a status byte.
    ExtendedMidiMessage midiData (const JsonObject& json)
    {
        const auto& data = json["data"];
        ExtendedMidiMessage message {};
        bool hasStatus = false;

        if (const auto packed = JSON::packedMidiMessage (data))
        {
            message = ExtendedMidiMessage::fromInteger (*packed);
            hasStatus = message.status >= 0x80;
        }
        else if (data.IsArray())
        {
            std::uint8_t bytes[4] {};
            const auto count = std::min<rapidjson::SizeType> (data.Size(), 4);
            // Elements that are missing or no integers stay 0, and those after the fourth are
            // ignored. A detune of -10 travels as byte 246.
            for (rapidjson::SizeType i = 0; i < count; ++i)
                if (data[i].IsInt())
                    bytes[i] = lowByte (data[i].GetInt());

            message = { bytes[0], bytes[1], bytes[2], bytes[3] };
            // An empty array or a first element that is no integer has no status, and neither has
            // a data byte such as 60.
            hasStatus = count > 0 && data[0].IsInt() && bytes[0] >= 0x80;
        }
        else
        {
            throw WrongParameterType ("data", debug (data, 1), "array or integer");
        }

        if (! hasStatus)
            throw BadData (debug (data, 1), "first MIDI byte must be >= 0x80");
        return message;
    }

    // Guards the kinds that own heap data. The readers call it before they allocate, so a refused
    // request leaves nothing to free.
    void refuseRepeat (double repeat, const char* why)
    {
        if (repeat != 0)
            throw BadParameter ("repeat", sixDecimals (repeat), why);
    }

    /** The first control of the table present in the object decides; the others are not read. */
    template <typename Controls>
    const auto* firstPresent (const JsonValue& json, const Controls& controls)
    {
        // The order of the table counts, not the order of the keys in the request. The result
        // points into the table, which must therefore outlive it; null means that none of the
        // controls is present.
        for (const auto& c : controls)
            if (has_object_key (json, requestKey (c)))
                return &c;
        return static_cast<const typename Controls::value_type*> (nullptr);
    }

    // The limits come from the parameter's table entry, and the check is made in double, before
    // the value is narrowed to float.
    float readControl (const JsonValue& json, const auto& parameter)
    {
        return static_cast<float> (JSON::getDoubleBetween (json, requestKey (parameter), parameter.minimum, parameter.maximum));
    }

    /** "<type> must have a, b or c": what an event of a table's controls says when it has none. */
    template <typename Controls>
    MissingParameter noControl (const std::string& type, const Controls& controls)
    {
        std::string names;
        // The separator goes before each name: none before the first, " or " before the last, a
        // comma otherwise. Two controls give "a or b", a single one just "a".
        for (std::size_t i = 0; i < controls.size(); ++i)
            names += (i == 0 ? "" : i + 1 == controls.size() ? " or " : ", ") + std::string (requestKey (controls[i]));
        // The first control is named as the missing one, so the table must not be empty.
        return MissingParameter (requestKey (controls[0]), type + " must have " + names);
    }

    std::uint8_t readSlot (const JsonValue& json) { return unsignedByte (json, "slot"); }

    //==============================================================================
    // One reader per JSON kind. `event` arrives with time, repeat and group read; a reader that
    // allocates does so last, after every check.
    using Type = ScheduledEvent::Type;

    ScheduledEvent readMidi (const JsonValue& json, ScheduledEvent event)
    {
        const JsonObject object (json);
        const auto& synth = object["synth"];
        // The low byte is taken as signed: 255 becomes -1. Anything but an integer selects synth
        // 0.
        event.midi.synth = synth.IsInt() ? static_cast<std::int8_t> (lowByte (synth.GetInt())) : 0;
        event.midi.message = midiData (object);
        return event;
    }

    ScheduledEvent readShortString (const JsonValue& json, ScheduledEvent event)
    {
        const auto text = JSON::getString (json, "string");
        // The limit counts bytes, not characters: four letters of two bytes each make 8 bytes and
        // are refused.
        if (text.size() > ScheduledEvent::shortTextCapacity)
            throw BadParameter ("string", quote (text), "a shortString cannot be longer than 7 bytes");
        std::memcpy (event.shortText, text.data(), text.size());
        return event;
    }

    ScheduledEvent readOwnedString (const JsonValue& json, ScheduledEvent event)
    {
        // OwnedString takes no repeat, so without this check a requested repeat would vanish
        // silently.
        refuseRepeat (event.repeat, "dynamic strings cannot repeat");
        return ScheduledEvent::OwnedString (event.time, event.group, JSON::getString (json, "string"));
    }

    ScheduledEvent readStartPlayback (const JsonValue& json, ScheduledEvent event)
    {
        const JsonObject object (json);
        event.setting.slot = lenientSlot (json);
        const auto& position = object["position"];
        // A position that is missing or no number means 0, and no range is checked here.
        event.setting.value = position.IsNumber() ? static_cast<float> (position.GetDouble()) : 0.0f;
        return event;
    }

    ScheduledEvent readStopPlayback (const JsonValue& json, ScheduledEvent event)
    {
        event.setting.slot = lenientSlot (json);
        return event;
    }

    // With the limits as template arguments, each instance keeps the plain signature that the
    // table's reader column needs, and gain, pan and reverb send can share this one body.
    template <int minimum, int maximum>
    ScheduledEvent readSlotValue (const JsonValue& json, ScheduledEvent event)
    {
        event.setting.slot = readSlot (json);
        event.setting.value = static_cast<float> (JSON::getDoubleBetween (json, "value", minimum, maximum));
        return event;
    }

    ScheduledEvent readReverbSettings (const JsonValue& json, ScheduledEvent event)
    {
        refuseRepeat (event.repeat, "reverb settings cannot repeat");
        // A negative value leaves that parameter unchanged when the event is applied.
        const auto level = [&json] (const char* key) { return static_cast<float> (JSON::getDoubleBetween (json, key, 0.0, 1.0, -1.0)); };
        juce::Reverb::Parameters p;
        // An absent key yields the default of -1, outside the 0 to 1 that a sent value must meet,
        // so that "unchanged" cannot be mistaken for a level.
        p.roomSize = level ("roomSize");
        p.damping = level ("damping");
        p.wetLevel = level ("wetLevel");
        p.dryLevel = level ("dryLevel");
        p.width = level ("width");
        p.freezeMode = 0.0f;
        // The heap copy is made here, after the last check that can throw. The event passed in is
        // dropped, which loses nothing, since it owns nothing.
        return ScheduledEvent::ReverbSettings (event.time, event.group, p);
    }

    ScheduledEvent readEQBandValue (const JsonValue& json, ScheduledEvent event)
    {
        event.setting.slot = readSlot (json);
        event.setting.band = unsignedByte (json, "band");

        // One event changes one control. Numeric controls win over enabled, and enabled over the
        // band type, so a request with both a frequency and enabled sets the frequency alone.
        if (const auto* c = firstPresent (json, EQParameters::numeric))
        {
            event.setting.control = static_cast<std::uint8_t> (c->control);
            event.setting.value = readControl (json, *c);
        }
        else if (has_object_key (json, EQParameters::enabled.key))
        {
            event.setting.control = static_cast<std::uint8_t> (EQBandValue::Control::Enabled);
            event.setting.enabled = JSON::getBool (json, EQParameters::enabled.key);
        }
        else if (has_object_key (json, EQParameters::type.key))
        {
            event.setting.control = static_cast<std::uint8_t> (EQBandValue::Control::Type);
            event.setting.bandType = eqBandTypeFromString (JSON::getString (json, EQParameters::type.key));
        }
        else
        {
            // This list of names is written by hand, unlike the one noControl builds, so it has to
            // follow when a control is added to the EQ tables.
            throw MissingParameter ("freq", "eqBandValue must have freq, gain, q, enabled or bandType");
        }
        return event;
    }

    ScheduledEvent readCompressorValue (const JsonValue& json, ScheduledEvent event)
    {
        event.setting.slot = readSlot (json);

        // A request with several compressor controls sets the one that stands first in the table.
        const auto* c = firstPresent (json, CompressorParameters::all);
        if (c == nullptr)
            throw noControl ("compressorValue", CompressorParameters::all);

        event.setting.control = static_cast<std::uint8_t> (c->control);
        event.setting.value = readControl (json, *c);
        return event;
    }

    /** The event of an effect of the chain, in the compressorValue event's form: the first of its
        controls present decides. */
    ScheduledEvent readEffectValue (const JsonValue& json, ScheduledEvent event, std::size_t effect, const EffectForm& form)
    {
        event.setting.slot = readSlot (json);
        event.setting.effect = static_cast<std::uint8_t> (effect);

        const auto* c = firstPresent (json, form.controls);
        if (c == nullptr)
            throw noControl (form.eventType(), form.controls);

        // c points into form.controls, so the difference is the control's index: the third control
        // is stored as 2. Reordering an effect's controls therefore changes what a stored number
        // means.
        event.setting.control = static_cast<std::uint8_t> (c - form.controls.data());
        event.setting.value = readControl (json, *c);
        return event;
    }

    ScheduledEvent readGroupMute (const JsonValue& json, ScheduledEvent event)
    {
        // The flag is stored inverted, so a zeroed event mutes. Only a JSON true mutes; false, a
        // number, a string or a missing key unmutes.
        event.setting.unmute = JsonObject (json)["mute"].IsTrue() ? 0 : 1;
        return event;
    }

    // For kinds that the shared fields describe completely; cancelGroup, for one, needs only its
    // group.
    ScheduledEvent readHeaderOnly (const JsonValue&, ScheduledEvent event) { return event; }

    //==============================================================================
    /** The event's control in its effect's table, or null for a number the table lacks. */
    template <typename Table>
    const auto* parameterOf (const ScheduledEvent& e, const Table& table)
    {
        using Control = decltype (table[0].control);
        // The event keeps its control as a bare byte, which is cast back to the enum of the table
        // that is searched. The caller must pass the table that belongs to the event's kind.
        return findParameter (table, static_cast<Control> (e.setting.control));
    }

    // Accepts the null that parameterOf gives for an unknown control, so a description can be made
    // even then.
    template <typename Parameter>
    juce::String shownName (const Parameter* parameter) { return parameter != nullptr ? parameter->shownName : ""; }

    template <typename Parameter>
    juce::String shownNumber (const Parameter& parameter, float value)
    {
        // The space belongs to the unit, so a parameter without one ends right after its number.
        return juce::String (parameter.prefix) + juce::String (value) + (*parameter.unit != 0 ? " " + juce::String (parameter.unit) : "");
    }

    juce::String eqShownValue (const ScheduledEvent& e)
    {
        // The type and the switch carry no number.
        const auto control = static_cast<EQBandValue::Control> (e.setting.control);
        // The type and the switch are settled before the number lookup, because their settings
        // were stored in bandType and enabled, not in value.
        if (control == EQParameters::type.control)
            return eqBandTypeToString (e.setting.bandType);
        if (control == EQParameters::enabled.control)
            return e.setting.enabled ? "true" : "false";
        const auto* parameter = parameterOf (e, EQParameters::all);
        // A control number the table lacks still shows its raw value, whereas compressorShownValue
        // shows nothing for one.
        return parameter != nullptr ? shownNumber (*parameter, e.setting.value) : juce::String (e.setting.value);
    }

    juce::String compressorShownValue (const ScheduledEvent& e)
    {
        const auto* parameter = parameterOf (e, CompressorParameters::all);
        return parameter != nullptr ? shownNumber (*parameter, e.setting.value) : juce::String();
    }

    juce::String slotNumber (const ScheduledEvent& e) { return juce::String ((int) e.setting.slot); }

    // The label is a template argument, so that each instance is a plain function that fits the
    // table's describe column.
    template <const char* what>
    juce::String describeSlotValue (const ScheduledEvent& e) { return juce::String (what) + slotNumber (e) + ": " + juce::String (e.setting.value); }

    template <const char* text>
    juce::String describeFixed (const ScheduledEvent&) { return text; }

    juce::String describeMidi (const ScheduledEvent& e)
    {
        // The detune is appended for every message, also for those that ignore it.
        return e.midi.message.toMidiMessage().getDescription() + "(" + juce::String ((int) e.midi.message.detuneCents) + ")";
    }

    juce::String describeGroupMute (const ScheduledEvent& e)
    {
        // The stored flag is inverted: 0 means mute.
        return (e.setting.unmute == 0 ? "Mute group " : "Unmute group ") + juce::String (e.group);
    }

    juce::String describeCancelGroup (const ScheduledEvent& e) { return "Cancel group " + juce::String (e.group); }

    juce::String describeStartPlayback (const ScheduledEvent& e)
    {
        return "Start playback of slot " + slotNumber (e) + " at " + juce::String (e.setting.value);
    }

    juce::String describeStopPlayback (const ScheduledEvent& e) { return "Stop playback of slot " + slotNumber (e); }

    juce::String describeEQBandValue (const ScheduledEvent& e)
    {
        return "Set EQ " + shownName (parameterOf (e, EQParameters::all)) + " of slot " + slotNumber (e)
             + ", band " + juce::String ((int) e.setting.band) + " to " + eqShownValue (e);
    }

    juce::String describeCompressorValue (const ScheduledEvent& e)
    {
        return "Set compressor " + shownName (parameterOf (e, CompressorParameters::all)) + " of slot " + slotNumber (e)
             + " to " + compressorShownValue (e);
    }

    // Shows numbers instead of names, because the list of effects is known only to fromJson and
    // the event keeps nothing but indices.
    juce::String describeEffectValue (const ScheduledEvent& e)
    {
        return "Set effect " + juce::String ((int) e.setting.effect) + " control " + juce::String ((int) e.setting.control)
             + " of slot " + slotNumber (e) + " to " + juce::String (e.setting.value);
    }

    juce::String describeConstantString (const ScheduledEvent& e)
    {
        // Reads through the stored pointer, so the caller's text must still exist when a
        // description is made.
        return e.text != nullptr ? juce::String::fromUTF8 (e.text) : juce::String();
    }

    juce::String describeShortString (const ScheduledEvent& e)
    {
        // The search stops at the end of the buffer, so a text that fills it without a terminator
        // is not read past.
        return juce::String::fromUTF8 (e.shortText, (int) strnlen (e.shortText, sizeof (e.shortText)));
    }

    // Named arrays, because a string literal cannot be a template argument; describeFixed and
    // describeSlotValue need objects with static storage.
    constexpr char noneText[] = "None", startRecordingText[] = "Start recording", stopRecordingText[] = "Stop recording",
                   audioGainText[] = "Audio gain of slot ", audioPanText[] = "Audio pan of slot ",
                   reverbSendText[] = "Reverb send of slot ", allSoundOffText[] = "All sound off",
                   reverbSettingsText[] = "Reverb settings", ownedStringText[] = "Owned string",
                   functionCallText[] = "Function call", resetSchedulerText[] = "Reset scheduler";


    //==============================================================================
    // What releasing an event of a kind frees; null for kinds that carry nothing of their own.
    void freeOwnedText (ScheduledEvent& e) noexcept { delete e.ownedText; e.ownedText = nullptr; }
    // The pointer is cleared in this event alone; bitwise copies keep the old address and must not
    // be released as well.
    void freeReverbParameters (ScheduledEvent& e) noexcept { delete e.reverbParameters; e.reverbParameters = nullptr; }

    //==============================================================================
    struct KindRow
    {
        // Repeats the row's index, so that rowsInTypeOrder can compare the two.
        Type type;
        ScheduledEvent::Kind kind;
        juce::String (*describe) (const ScheduledEvent&);
        ScheduledEvent (*read) (const JsonValue&, ScheduledEvent);   // null: no JSON form
        void (*release) (ScheduledEvent&) noexcept;                  // null: nothing to free
    };

    // The audio thread's and the outgoing thread's part of each kind are the overloads of their
    // visitors (EventApplier's Actions, OutgoingMessageThread's EventActions); "out" marks the
    // kinds that always go on to the outgoing thread once applied.
    //                 type                    JSON name          muted  repeat heap   out    description                              reader             release
    constexpr KindRow kindRows[] {
        { Type::None,            { "none",            false, true,  false, false }, describeFixed<noneText>,           readHeaderOnly,    nullptr },
        { Type::Midi,            { "midi",            true,  true,  false, false }, describeMidi,                      readMidi,          nullptr },
        { Type::GroupMute,       { "groupMute",       false, true,  false, false }, describeGroupMute,                 readGroupMute,     nullptr },
        { Type::CancelGroup,     { "cancelGroup",     false, true,  false, false }, describeCancelGroup,               readHeaderOnly,    nullptr },
        { Type::StartRecording,  { "startRecording",  true,  true,  false, false }, describeFixed<startRecordingText>, readHeaderOnly,    nullptr },
        { Type::StopRecording,   { "stopRecording",   true,  true,  false, false }, describeFixed<stopRecordingText>,  readHeaderOnly,    nullptr },
        { Type::StartPlayback,   { "startPlayback",   true,  true,  false, false }, describeStartPlayback,             readStartPlayback, nullptr },
        { Type::StopPlayback,    { "stopPlayback",    true,  true,  false, false }, describeStopPlayback,              readStopPlayback,  nullptr },
        { Type::AudioGain,       { "gain",            true,  true,  false, false }, describeSlotValue<audioGainText>,  readSlotValue<SlotParameters::minimumGain, SlotParameters::maximumGain>, nullptr },
        { Type::AudioPan,        { "pan",             true,  true,  false, false }, describeSlotValue<audioPanText>,   readSlotValue<SlotParameters::minimumPan, SlotParameters::maximumPan>, nullptr },
        { Type::ReverbSend,      { "reverb",          true,  true,  false, false }, describeSlotValue<reverbSendText>, readSlotValue<0, 1>, nullptr },
        { Type::AllSoundOff,     { "allSoundOff",     true,  true,  false, false }, describeFixed<allSoundOffText>,    readHeaderOnly,    nullptr },
        { Type::EQBandValue,     { "eqBandValue",     true,  true,  false, false }, describeEQBandValue,               readEQBandValue,   nullptr },
        { Type::CompressorValue, { "compressorValue", true,  true,  false, false }, describeCompressorValue,           readCompressorValue, nullptr },
        { Type::ReverbSettings,  { "reverbSettings",  true,  false, true,  true  }, describeFixed<reverbSettingsText>, readReverbSettings, freeReverbParameters },
        { Type::ConstantString,  { nullptr,           true,  true,  false, true  }, describeConstantString,            nullptr,           nullptr },
        { Type::ShortString,     { "shortString",     true,  true,  false, true  }, describeShortString,               readShortString,   nullptr },
        { Type::OwnedString,     { "string",          false, false, true,  true  }, describeFixed<ownedStringText>,    readOwnedString,   freeOwnedText },
        { Type::FunctionCall,    { nullptr,           false, false, true,  true  }, describeFixed<functionCallText>,   nullptr,           nullptr },
        { Type::ResetScheduler,  { nullptr,           false, true,  false, false }, describeFixed<resetSchedulerText>, nullptr,           nullptr },
        { Type::EffectValue,     { nullptr,           true,  true,  false, false }, describeEffectValue,               nullptr,           nullptr },
    };

    constexpr auto numKinds = std::size (kindRows);

    // Evaluated at compile time. rowOf indexes the table by type without searching, so two swapped
    // rows would read, describe and free events as the wrong kind.
    constexpr bool rowsInTypeOrder()
    {
        for (std::size_t i = 0; i < numKinds; ++i)
            if (static_cast<std::size_t> (kindRows[i].type) != i)
                return false;
        return true;
    }
    static_assert (rowsInTypeOrder(), "row i describes the kind with value i");
    static_assert (numKinds == ScheduledEvent::numKinds, "one row per kind");

    const KindRow& rowOf (Type type) noexcept
    {
        const auto index = static_cast<std::size_t> (type);
        // A type value outside the table gets the row for None, which has nothing to free and
        // describes itself as "None".
        return index < numKinds ? kindRows[index] : kindRows[0];
    }

    // Built on the first call and shared from then on. That first call allocates, and the language
    // makes it safe when threads arrive together. The pointers stay valid because kindRows has
    // static storage.
    const std::unordered_map<std::string, const KindRow*>& kindsByJsonName()
    {
        static const auto table = []
        {
            std::unordered_map<std::string, const KindRow*> byName;
            // Rows without a JSON name are left out, so a request cannot name constant strings,
            // function calls or a scheduler reset. Effect values are left out too, and fromJson
            // reaches them through the effects' own names.
            for (const auto& row : kindRows)
                if (row.kind.jsonName != nullptr)
                    byName.emplace (row.kind.jsonName, &row);
            return byName;
        }();
        return table;
    }
}

// The reference points into the static table, so it stays valid however long the caller keeps it.
const ScheduledEvent::Kind& ScheduledEvent::kindOf (Type type) noexcept
{
    return rowOf (type).kind;
}

// Frees the payload and turns the event into None, so releasing this same event again does
// nothing. The former type is returned because the event no longer shows it. The callback of a
// function call is not run here; disposeUndelivered sees to that.
ScheduledEvent::Type ScheduledEvent::release() noexcept
{
    const auto previous = type;
    // The row is looked up while type still names the kind; once it is None, the owned pointer
    // could no longer be matched to its release function.
    if (const auto free = rowOf (type).release)
        free (*this);
    type = Type::None;
    return previous;
}

// The end of an event that will not be carried out. A function call is told so, since whoever
// scheduled it may be waiting or may have handed over its context; every other kind is just
// released.
void ScheduledEvent::disposeUndelivered()
{
    if (type == Type::FunctionCall)
    {
        // The callback and its context are copied out first, so the call below no longer depends
        // on the event.
        const auto pending = call;
        type = Type::None;      // before the call, so that a throwing callback is never called twice
        // False tells the callback that its call will not run.
        if (pending.callback != nullptr)
            pending.callback (pending.context, false);
        return;
    }
    release();
}

juce::String ScheduledEvent::getDescription() const
{
    // Works for a released event as well, which describes itself as "None".
    return rowOf (type).describe (*this);
}

ScheduledEvent ScheduledEvent::fromJson (const JsonValue& json, std::span<const EffectForm> effects)
{
    // Checked first, because the reads below look up members, which only an object has.
    if (! json.IsObject())
        throw RequestError (debug (json, 1) + " is not an object");

    // The type is the one header field without a default; a missing group, time or repeat counts
    // as 0. Negative values do not pass the unsigned reads.
    const auto typeName = JSON::getString (json, "type");
    const auto group = JSON::getUnsignedInteger (json, "group", 0);
    const auto time = JSON::getUnsignedDouble (json, "time", 0.0);
    const auto repeat = JSON::getUnsignedDouble (json, "repeat", 0.0);

    // A tiny period would make one scheduler pass insert copies of the event without end.
    if (repeat > 0 && repeat < ScheduledEvent::minimumRepeat)
        throw BadParameter ("repeat", sixDecimals (repeat), "repeat must be 0 or at least 1 ms");

    const auto& byName = kindsByJsonName();
    // The table is searched before the effects, so an effect whose event type equals a built-in
    // name is never reached.
    if (const auto found = byName.find (typeName); found != byName.end())
    {
        const auto& row = *found->second;
        // The reader is called without a null test, which holds as long as each row with a JSON
        // name also has a reader. It gets a fresh event by value, so when it throws, no
        // half-filled event is left behind.
        return row.read (json, make (row.type, time, repeat, group));
    }

    // The event records the effect's position i in this span, not its name. The code that applies
    // the event must therefore number its effects in the same order.
    for (std::size_t i = 0; i < effects.size(); ++i)
        if (typeName == effects[i].eventType())
            return readEffectValue (json, make (Type::EffectValue, time, repeat, group), i, effects[i]);

    // Reached only when neither the table nor the effects know the name. It is logged here as well
    // as thrown, so the log has it whatever the caller does with the exception.
    writeRawToLog ("Unknown event type " + juce::String (typeName));
    throw NoSuchEventType (typeName);
}

} // namespace vantorel
