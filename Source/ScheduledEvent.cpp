/*
 * Turns JSON requests and typed arguments into events, describes them as text and frees what they
 * own. The factories start from make(), which zeroes the whole event, and then fill the payload
 * belonging to the type; the type tag tells later code which payload it may read. fromJson checks
 * a request and throws on bad input, so no half-built event leaves it. Owned strings and reverb
 * settings sit behind raw pointers, so such an event has to end in release() after delivery or in
 * disposeUndelivered() when it is dropped.
 */
#include "ScheduledEvent.h"

#include <algorithm>
#include <cstring>
#include <memory>

//==============================================================================
NoSuchEventType::NoSuchEventType (std::string name) : RequestError (""), eventType (std::move (name)) {}

// A message that has been filled in wins; otherwise the text is built from the type name, so "foo"
// gives "Unrecognized event type: foo".
std::string NoSuchEventType::asString() const
{
    return message.empty() ? "Unrecognized event type: " + eventType : message;
}

// Sends the type name as a field of its own, whatever message holds, so a client need not parse
// the text.
std::string NoSuchEventType::asJson() const
{
    return json_error ("badEventType", "eventType", eventType);
}

//==============================================================================
ScheduledEvent ScheduledEvent::make (Type type, double time, double repeat, std::uint64_t group) noexcept
{
    ScheduledEvent event;
    // Has to come before the fields are set. Later code counts on the zeros: the short string
    // factories copy no terminator, and RecordingCloser::of reads a null context from a
    // StopRecording event that has no closer attached.
    std::memset (&event, 0, sizeof (event));   // padding and unused payload bytes too
    event.time = time;
    event.repeat = repeat;
    event.group = group;
    event.type = type;
    return event;
}

ScheduledEvent ScheduledEvent::ConstantString (double time, double repeat, std::uint64_t group, const char* text) noexcept
{
    auto event = make (Type::ConstantString, time, repeat, group);
    // Only the pointer is kept, so the text must stay alive and unchanged until the event has been
    // handled; release() does not free it. Null is accepted and read as empty text.
    event.text = text;
    return event;
}

namespace
{
    /** At most maxBytes of the text, shortened so that no UTF-8 sequence is cut. */
    std::size_t utf8PrefixLength (const char* text, std::size_t length, std::size_t maxBytes) noexcept
    {
        // The limit counts bytes, not characters. Past this check text[maxBytes] exists, which the
        // loop below relies on.
        if (length <= maxBytes)
            return length;
        // text[end] is the first byte left out. If it is a continuation byte (10xxxxxx), the cut
        // lies inside a character, so end moves back to that character's lead byte, which is then
        // left out as well. With a limit of 7, "abcdef" plus a two-byte character is 8 bytes:
        // text[7] is a continuation byte, text[6] is the lead byte, and 6 is returned.
        std::size_t end = maxBytes;
        while (end > 0 && (static_cast<unsigned char> (text[end]) & 0xc0) == 0x80)
            --end;
        return end;
    }
}

ScheduledEvent ScheduledEvent::ShortString (double time, double repeat, std::uint64_t group, const char* text) noexcept
{
    auto event = make (Type::ShortString, time, repeat, group);
    // Null gives an empty text. The length is counted up to one byte past the capacity, which is
    // enough to tell a text that just fits from a longer one and covers the one extra byte
    // utf8PrefixLength inspects.
    if (text != nullptr)
    {
        // strnlen: the text need not be terminated within the first bytes we look at.
        const auto length = utf8PrefixLength (text, strnlen (text, shortTextCapacity + 1), shortTextCapacity);
        // No terminator is copied: the zeros from make() end the text, and readers also bound
        // their search by the size of the field.
        std::memcpy (event.shortText, text, length);
    }
    return event;
}

ScheduledEvent ScheduledEvent::ShortString (double time, double repeat, std::uint64_t group, const std::string& text) noexcept
{
    auto event = make (Type::ShortString, time, repeat, group);
    // A longer text is shortened silently here, while fromJson refuses it. The string's own size
    // counts, so an embedded zero byte is copied too, but readers stop at it.
    std::memcpy (event.shortText, text.data(), utf8PrefixLength (text.data(), text.size(), shortTextCapacity));
    return event;
}

ScheduledEvent ScheduledEvent::OwnedString (double time, std::uint64_t group, const std::string& text)
{
    // Repeat is fixed at 0 because the event owns a single heap string, which is gone once the
    // event has been released.
    auto event = make (Type::OwnedString, time, 0, group);
    // Owned by the event until release() deletes it. The allocation can throw, which is why this
    // factory is not noexcept.
    event.ownedText = new std::string (text);
    return event;
}

ScheduledEvent ScheduledEvent::ReverbSettings (double time, std::uint64_t group, const juce::Reverb::Parameters& parameters)
{
    // Same ownership as OwnedString: a private copy of the parameters, no repeat, deleted by
    // release().
    auto event = make (Type::ReverbSettings, time, 0, group);
    event.reverbParameters = new juce::Reverb::Parameters (parameters);
    return event;
}

// For the controls whose value is a number. Enabled and Type have overloads of their own because
// their readers look at enabled or bandType, not at value. No range is checked here; the limits
// for requests are applied in readEQBandValue.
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

ScheduledEvent ScheduledEvent::EQBandValue (double time, std::uint64_t group, std::uint8_t slot, std::uint8_t band, bool enabled) noexcept
{
    auto event = make (Type::EQBandValue, time, 0, group);
    event.setting.slot = slot;
    event.setting.band = band;
    // The control is implied by the bool argument. It has to match the field filled below, since
    // readers choose the field by this code.
    event.setting.control = static_cast<std::uint8_t> (EQBandValue::Control::Enabled);
    event.setting.enabled = enabled;
    return event;
}

ScheduledEvent ScheduledEvent::EQBandValue (double time, std::uint64_t group, std::uint8_t slot, std::uint8_t band,
                                            EQAudioSource::Band::Type bandType) noexcept
{
    auto event = make (Type::EQBandValue, time, 0, group);
    event.setting.slot = slot;
    event.setting.band = band;
    // As with Enabled, the code written here is what makes readers take bandType instead of value.
    event.setting.control = static_cast<std::uint8_t> (EQBandValue::Control::Type);
    event.setting.bandType = bandType;
    return event;
}

ScheduledEvent ScheduledEvent::CompressorValue (double time, std::uint64_t group, std::uint8_t slot,
                                                CompressorValue::Control control, float value) noexcept
{
    auto event = make (Type::CompressorValue, time, 0, group);
    event.setting.slot = slot;
    // One form is enough here, since the compressor controls all carry a float. The band field
    // stays 0 and is not shown in the description.
    event.setting.control = static_cast<std::uint8_t> (control);
    event.setting.value = value;
    return event;
}

//==============================================================================
ScheduledEvent::Type ScheduledEvent::release() noexcept
{
    // Kept for the return value, because the type is cleared below and the caller could not read
    // it afterwards.
    const auto previous = type;
    // Only these two types own memory. With the pointer and the type reset, a second release()
    // deletes nothing and returns None. A callback is not called from here; that is left to
    // delivery or to disposeUndelivered().
    if (type == Type::OwnedString)
    {
        delete ownedText;
        ownedText = nullptr;
    }
    else if (type == Type::ReverbSettings)
    {
        delete reverbParameters;
        reverbParameters = nullptr;
    }
    type = Type::None;
    return previous;
}

void ScheduledEvent::disposeUndelivered()
{
    // A function call must be answered exactly once: with true by the thread that delivers it, or
    // with false here, so that its context learns that the event was dropped.
    if (type == Type::FunctionCall)
    {
        // Copied out first, so the call below no longer depends on the event, which is already
        // marked None by then.
        const auto pending = call;
        type = Type::None;      // before the call, so that a throwing callback is never called twice
        if (pending.callback != nullptr)
            pending.callback (pending.context, false);
        return;
    }
    // The other types have nobody to notify, so freeing their payload is enough.
    release();
}

//==============================================================================
namespace
{
    const char* eqControlName (std::uint8_t control)
    {
        // Indexed by the number of the EQBandValue control, so the order must follow that enum. A
        // code of 5 or more gives an empty name instead of a read past the table.
        static const char* const names[] { "type", "freq", "gain", "Q value", "enabled" };
        return control < 5 ? names[control] : "";
    }

    const char* compressorControlName (std::uint8_t control)
    {
        // Follows the order of the CompressorValue controls, with the same bound as the EQ names;
        // a new control needs an entry here and a larger limit below.
        static const char* const names[] { "threshold", "ratio", "attack", "release", "gain" };
        return control < 5 ? names[control] : "";
    }

    juce::String eqShownValue (const ScheduledEvent& e)
    {
        // The control code says which field was filled when the event was built, so the value has
        // to be read through the same choice.
        switch (static_cast<EQBandValue::Control> (e.setting.control))
        {
            case EQBandValue::Control::Type:    return EQAudioSource::Band::typeToString (e.setting.bandType);
            case EQBandValue::Control::Enabled: return e.setting.enabled ? "true" : "false";
            default:                            return juce::String (e.setting.value);
        }
    }

    juce::String compressorShownValue (const ScheduledEvent& e)
    {
        // The unit depends on the control: a ratio of 2.5 is shown as "1:2.5", an attack of 2.5 as
        // "2.5 ms".
        switch (static_cast<CompressorValue::Control> (e.setting.control))
        {
            case CompressorValue::Control::Threshold:
            case CompressorValue::Control::Gain:    return juce::String (e.setting.value) + " dB";
            case CompressorValue::Control::Ratio:   return "1:" + juce::String (e.setting.value);
            case CompressorValue::Control::Attack:
            case CompressorValue::Control::Release: return juce::String (e.setting.value) + " ms";
            default:                                return {};
        }
    }

    juce::String slotValue (const char* what, const ScheduledEvent& e)
    {
        // Slot 3 with value 0.5 gives, for the gain, "Audio gain of slot 3: 0.5".
        return juce::String (what) + juce::String ((int) e.setting.slot) + ": " + juce::String (e.setting.value);
    }
}

juce::String ScheduledEvent::getDescription() const
{
    // Reads only the payload of the current type. After release() the type is None, so a freed
    // pointer is never looked at.
    switch (type)
    {
        case Type::Midi:
            return midi.message.toMidiMessage().getDescription() + "(" + juce::String ((int) midi.message.extra) + ")";
        // The payload stores the opposite of mute: 0 mutes the group, anything else unmutes it.
        case Type::GroupMute:       return (setting.unmute == 0 ? "Mute group " : "Unmute group ") + juce::String (group);
        case Type::CancelGroup:     return "Cancel group " + juce::String (group);
        case Type::StartRecording:  return "Start recording";
        case Type::StopRecording:   return "Stop recording";
        case Type::StartPlayback:   return "Start playback of slot " + juce::String ((int) setting.slot) + " at " + juce::String (setting.value);
        case Type::StopPlayback:    return "Stop playback of slot " + juce::String ((int) setting.slot);
        case Type::AudioGain:       return slotValue ("Audio gain of slot ", *this);
        case Type::AudioPan:        return slotValue ("Audio pan of slot ", *this);
        case Type::ReverbSend:      return slotValue ("Reverb send of slot ", *this);
        case Type::AllSoundOff:     return "All sound off";
        case Type::EQBandValue:
            return "Set EQ " + juce::String (eqControlName (setting.control)) + " of slot " + juce::String ((int) setting.slot)
                 + ", band " + juce::String ((int) setting.band) + " to " + eqShownValue (*this);
        case Type::CompressorValue:
            return "Set compressor " + juce::String (compressorControlName (setting.control)) + " of slot " + juce::String ((int) setting.slot)
                 + " to " + compressorShownValue (*this);
        case Type::ReverbSettings:  return "Reverb settings";
        case Type::ConstantString:  return text != nullptr ? juce::String::fromUTF8 (text) : juce::String();
        case Type::ShortString:     return juce::String::fromUTF8 (shortText, (int) strnlen (shortText, sizeof (shortText)));
        // The content is left out, unlike for the two other string types.
        case Type::OwnedString:     return "Owned string";
        case Type::FunctionCall:    return "Function call";
        case Type::ResetScheduler:  return "Reset scheduler";
        case Type::None:
        default:                    return "None";
    }
}

//==============================================================================
namespace
{
    // Keeps the low 8 bits, without a range check: 300 becomes 44 (300 - 256) and -1 becomes 255.
    std::uint8_t lowByte (long long value) noexcept { return static_cast<std::uint8_t> (value & 0xff); }

    std::uint8_t unsignedByte (const JsonValue& json, const char* name)
    {
        return lowByte (JSON::getUnsignedInteger (json, name));
    }

    /** "slot" of the playback events: a JSON integer truncated to 8 bits, anything else 0. */
    std::uint8_t lenientSlot (const JsonObject& json)
    {
        const auto& slot = json["slot"];
        // IsInt is true only for integers that fit 32 signed bits, so 2.0, "2" and 3000000000 all
        // give slot 0, while 257 gives slot 1.
        return slot.IsInt() ? lowByte (slot.GetInt()) : 0;
    }

    // Accepts a packed integer or an array of bytes. Both forms must bring their own status byte;
    // running status is not accepted.
    ExtendedMidiMessage midiData (const JsonObject& json)
    {
        const auto& data = json["data"];
        ExtendedMidiMessage message {};
        bool hasStatus = false;

        if (data.IsInt())
        {
            // A number beyond the signed 32-bit range does not count as IsInt and ends in the type
            // error below. The cast keeps the bit pattern of a negative number.
            message = ExtendedMidiMessage::fromInteger (static_cast<std::uint32_t> (data.GetInt()));
            hasStatus = message.status >= 0x80;
        }
        else if (data.IsArray())
        {
            // Up to four elements are used and further ones ignored. Missing or non-integer
            // elements stay 0, so [144, 60, 100] becomes 144, 60, 100, 0.
            std::uint8_t bytes[4] {};
            const auto count = std::min<rapidjson::SizeType> (data.Size(), 4);
            for (rapidjson::SizeType i = 0; i < count; ++i)
                if (data[i].IsInt())
                    bytes[i] = lowByte (data[i].GetInt());

            message = { bytes[0], bytes[1], bytes[2], bytes[3] };
            // The order matters: an empty array has no data[0] to look at. The first element must
            // be an integer itself, and the test uses its low byte, so [60, 100] is refused
            // because 60 is below 128.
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

    // Meant for the types that own heap memory. A repeat works with copies of the event, and two
    // copies would point to one object that release() deletes.
    void refuseRepeat (double repeat, const char* why)
    {
        if (repeat != 0)
            throw BadParameter ("repeat", sixDecimals (repeat), why);
    }

    /** A control read with getDoubleBetween: key, control value, bounds. */
    struct RangedControl
    {
        // The order of the entries in a table is also their priority, because firstPresent stops
        // at the first match.
        const char* key;
        std::uint8_t control;
        double min, max;
    };

    /** The first key of the table present in the object decides; the others are not read. */
    template <std::size_t size>
    const RangedControl* firstPresent (const JsonValue& json, const RangedControl (&controls)[size])
    {
        for (const auto& c : controls)
            if (has_object_key (json, c.key))
                return &c;
        // Null is not an error yet: the caller decides whether other keys may still follow.
        return nullptr;
    }

    void readEQBandValue (ScheduledEvent& event, const JsonValue& json)
    {
        // The bounds are inclusive limits of the request format, checked as doubles before the
        // value is narrowed to float.
        static const RangedControl controls[] {
            { "freq", (std::uint8_t) EQBandValue::Control::Frequency, 10.0, 48000.0 },
            { "gain", (std::uint8_t) EQBandValue::Control::Gain, -48.0, 48.0 },
            { "q",    (std::uint8_t) EQBandValue::Control::Q, 0.01, 100.0 },
        };

        event.setting.slot = unsignedByte (json, "slot");
        event.setting.band = unsignedByte (json, "band");

        // One event changes one control. A request with gain 3 and freq 1000 sets the frequency
        // and drops the gain; with freq 5 it is refused, even though the gain alone would be
        // valid.
        if (const auto* c = firstPresent (json, controls))
        {
            event.setting.control = c->control;
            event.setting.value = static_cast<float> (JSON::getDoubleBetween (json, c->key, c->min, c->max));
        }
        else if (has_object_key (json, "enabled"))
        {
            // enabled and bandType are not numbers with bounds, so they stay outside the table and
            // count only when none of its keys is present.
            event.setting.control = static_cast<std::uint8_t> (EQBandValue::Control::Enabled);
            event.setting.enabled = JSON::getBool (json, "enabled");
        }
        else if (has_object_key (json, "bandType"))
        {
            event.setting.control = static_cast<std::uint8_t> (EQBandValue::Control::Type);
            event.setting.bandType = EQAudioSource::Band::typeFromString (JSON::getString (json, "bandType"));
        }
        else
        {
            // Any of the five keys would do; the error names freq as the missing one and lists the
            // rest in its text.
            throw MissingParameter ("freq", "eqBandValue must have freq, gain, q, enabled or bandType");
        }
    }

    void readCompressorValue (ScheduledEvent& event, const JsonValue& json)
    {
        // Ratio starts at 1, which means no compression, and the two times start above 0. The gain
        // range is narrower than that of the EQ.
        static const RangedControl controls[] {
            { "threshold", (std::uint8_t) CompressorValue::Control::Threshold, -96.0, 0.0 },
            { "ratio",     (std::uint8_t) CompressorValue::Control::Ratio, 1.0, 24.0 },
            { "attack",    (std::uint8_t) CompressorValue::Control::Attack, 0.001, 500.0 },
            { "release",   (std::uint8_t) CompressorValue::Control::Release, 0.001, 1000.0 },
            { "gain",      (std::uint8_t) CompressorValue::Control::Gain, -12.0, 12.0 },
        };

        event.setting.slot = unsignedByte (json, "slot");

        const auto* c = firstPresent (json, controls);
        // Unlike the EQ there are no keys outside the table, so no match means that the request
        // has no control at all.
        if (c == nullptr)
            throw MissingParameter ("threshold", "compressorValue must have threshold, ratio, attack, release or gain");

        event.setting.control = c->control;
        event.setting.value = static_cast<float> (JSON::getDoubleBetween (json, c->key, c->min, c->max));
    }

    // Shared by gain, pan and reverb send, which differ only in the bounds the caller passes.
    void readSlotValue (ScheduledEvent& event, const JsonValue& json, double min, double max)
    {
        event.setting.slot = unsignedByte (json, "slot");
        event.setting.value = static_cast<float> (JSON::getDoubleBetween (json, "value", min, max));
    }
}

// Reads the fields common to all types first, then compares the type name exactly, including case.
// A bad time or repeat is therefore reported before an unknown type.
ScheduledEvent ScheduledEvent::fromJson (const JsonValue& json)
{
    if (! json.IsObject())
        throw RequestError (debug (json, 1) + " is not an object");

    const JsonObject object (json);
    const auto typeName = JSON::getString (json, "type");
    const auto group = JSON::getUnsignedInteger (json, "group", 0);
    const auto time = JSON::getUnsignedDouble (json, "time", 0.0);
    const auto repeat = JSON::getUnsignedDouble (json, "repeat", 0.0);

    // A tiny period would make one scheduler pass insert copies of the event without end.
    if (repeat > 0 && repeat < 1)
        throw BadParameter ("repeat", sixDecimals (repeat), "repeat must be 0 or at least 1 ms");

    // Carries the common fields into the branches below. Owned strings and reverb settings go
    // through their own factories instead, which take no repeat.
    auto event = [&] (Type type) { return make (type, time, repeat, group); };

    if (typeName == "midi")
    {
        auto e = event (Type::Midi);
        const auto& synth = object["synth"];
        // The low byte is read as signed, so -1 stays -1 and 255 becomes -1 as well. A missing or
        // non-integer synth means 0.
        e.midi.synth = synth.IsInt() ? static_cast<std::int8_t> (lowByte (synth.GetInt())) : 0;
        e.midi.message = midiData (object);
        return e;
    }
    if (typeName == "shortString")
    {
        const auto text = JSON::getString (json, "string");
        // Refused rather than shortened, so the client learns that its text would not arrive
        // whole. The size is in bytes: four two-byte characters are already too long.
        if (text.size() > shortTextCapacity)
            throw BadParameter ("string", quote (text), "a shortString cannot be longer than 7 bytes");
        auto e = event (Type::ShortString);
        std::memcpy (e.shortText, text.data(), text.size());
        return e;
    }
    if (typeName == "string")
    {
        // Refused openly, because OwnedString has no repeat argument and the value would otherwise
        // be lost without notice.
        refuseRepeat (repeat, "dynamic strings cannot repeat");
        const auto text = JSON::getString (json, "string");
        return OwnedString (time, group, text);   // the only allocation, after every check
    }
    if (typeName == "startRecording") return event (Type::StartRecording);
    if (typeName == "stopRecording")  return event (Type::StopRecording);
    if (typeName == "startPlayback")
    {
        auto e = event (Type::StartPlayback);
        e.setting.slot = lenientSlot (object);
        const auto& position = object["position"];
        // Integers and fractions both count as numbers; a missing or other value starts at 0. The
        // position is not checked against a range.
        e.setting.value = position.IsNumber() ? static_cast<float> (position.GetDouble()) : 0.0f;
        return e;
    }
    if (typeName == "stopPlayback")
    {
        auto e = event (Type::StopPlayback);
        e.setting.slot = lenientSlot (object);
        return e;
    }
    if (typeName == "gain")   { auto e = event (Type::AudioGain);  readSlotValue (e, json, 0.0, 5.0);  return e; }
    if (typeName == "pan")    { auto e = event (Type::AudioPan);   readSlotValue (e, json, -1.0, 1.0); return e; }
    if (typeName == "reverb") { auto e = event (Type::ReverbSend); readSlotValue (e, json, 0.0, 1.0);  return e; }
    if (typeName == "reverbSettings")
    {
        refuseRepeat (repeat, "reverb settings cannot repeat");
        // A negative value leaves that parameter unchanged when the event is applied.
        juce::Reverb::Parameters p;
        // The default of -1 lies outside the accepted range, so an absent key can be told from a
        // real 0. A request with only roomSize 0.5 yields 0.5 there and -1 for the other four.
        p.roomSize = static_cast<float> (JSON::getDoubleBetween (json, "roomSize", 0.0, 1.0, -1.0));
        p.damping = static_cast<float> (JSON::getDoubleBetween (json, "damping", 0.0, 1.0, -1.0));
        p.wetLevel = static_cast<float> (JSON::getDoubleBetween (json, "wetLevel", 0.0, 1.0, -1.0));
        p.dryLevel = static_cast<float> (JSON::getDoubleBetween (json, "dryLevel", 0.0, 1.0, -1.0));
        p.width = static_cast<float> (JSON::getDoubleBetween (json, "width", 0.0, 1.0, -1.0));
        // Not taken from the request. JUCE freezes the reverb from 0.5 upwards, so 0 is normal
        // mode.
        p.freezeMode = 0.0f;
        return ReverbSettings (time, group, p);   // the only allocation, after every check
    }
    if (typeName == "eqBandValue")     { auto e = event (Type::EQBandValue);     readEQBandValue (e, json);     return e; }
    if (typeName == "compressorValue") { auto e = event (Type::CompressorValue); readCompressorValue (e, json); return e; }
    if (typeName == "cancelGroup")     return event (Type::CancelGroup);
    if (typeName == "groupMute")
    {
        auto e = event (Type::GroupMute);
        // Only a JSON true mutes. false, 1 or a missing key all unmute the group.
        e.setting.unmute = object["mute"].IsTrue() ? 0 : 1;
        return e;
    }
    if (typeName == "allSoundOff") return event (Type::AllSoundOff);
    if (typeName == "none")        return event (Type::None);

    // Reached when no name matched, so no event exists that would have to be released before the
    // throw.
    writeRawToLog ("Unknown event type " + juce::String (typeName));
    throw NoSuchEventType (typeName);
}
