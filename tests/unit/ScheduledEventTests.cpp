#include "LogCapture.h"
#include "MidiEvents.h"
#include "TestNames.h"
#include "util/JsonReading.h"
#include "slots/EQAudioSource.h"
#include "events/ScheduledEvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace vantorel;

using Type = ScheduledEvent::Type;
using TestEngine::groupMute;

namespace
{
    // Parses text and reads its root as one event. The parsed document dies on return, so the
    // event may keep nothing that points into it. A caller that reads a string or reverbSettings
    // event must release it. The check is an EXPECT because the fatal ASSERT macros need a
    // function returning void.
    ScheduledEvent read (const std::string& text)
    {
        ParsedJson parsed (text);
        EXPECT_TRUE (parsed.isValid()) << text;
        return ScheduledEvent::fromJson (parsed.root());
    }

    // Defaults time, repeat and group to zero, the values a record gets when its JSON leaves those
    // keys out.
    ScheduledEvent make (Type type, double time = 0, double repeat = 0, std::uint64_t group = 0)
    {
        return ScheduledEvent::make (type, time, repeat, group);
    }

    // Fills in the message and the synth on top of make(), so the rest of the record stays as
    // make() left it and byte comparison works.
    ScheduledEvent midi (ExtendedMidiMessage message, std::int8_t synth = 0, double time = 0, double repeat = 0, std::uint64_t group = 0)
    {
        auto e = make (Type::Midi, time, repeat, group);
        e.midi.message = message;
        e.midi.synth = synth;
        return e;
    }

    // Sets slot and value only. The expected records of playback, gain, pan and reverb events rely
    // on the other setting fields staying as make() left them.
    ScheduledEvent setting (Type type, std::uint8_t slot, float value)
    {
        auto e = make (type);
        e.setting.slot = slot;
        e.setting.value = value;
        return e;
    }


    ScheduledEvent shortString (const char* text)
    {
        return ScheduledEvent::ShortString (0, 0, 0, text);
    }

    // Compares the whole object, including bytes the kind does not use, so both records must have
    // been filled the same way there. Heap data is compared by pointer: two separate owned strings
    // with equal text would differ, which is why the tables of accepted JSON hold no such kinds.
    bool sameBytes (const ScheduledEvent& a, const ScheduledEvent& b)
    {
        return std::memcmp (&a, &b, sizeof (ScheduledEvent)) == 0;
    }

}

//==============================================================================
struct AcceptedCase
{
    // Also the source of the test name, through TestNames::byField.
    const char* json;
    ScheduledEvent expected;
};

class ScheduledEventReader : public ::testing::TestWithParam<AcceptedCase> {};

// A mismatch prints both descriptions. These can look the same when the difference lies in a field
// the description leaves out, such as time.
TEST_P (ScheduledEventReader, ReadsTheRecordBitForBit)
{
    const auto& c = GetParam();
    const auto event = read (c.json);
    EXPECT_TRUE (sameBytes (event, c.expected)) << c.json << "\n  read:     " << event.getDescription()
                                                << "\n  expected: " << c.expected.getDescription();
}

using EQ = EQBandValue::Control;
using Comp = CompressorValue::Control;
using BandType = EQAudioSource::Band::Type;

INSTANTIATE_TEST_SUITE_P (Kinds, ScheduledEventReader, ::testing::Values (
    AcceptedCase { R"({"type":"none"})", make (Type::None) },
    AcceptedCase { R"({"type":"startRecording","time":250})", make (Type::StartRecording, 250) },
    AcceptedCase { R"({"type":"stopRecording","time":12.5})", make (Type::StopRecording, 12.5) },
    AcceptedCase { R"({"type":"allSoundOff","group":3})", make (Type::AllSoundOff, 0, 0, 3) },
    AcceptedCase { R"({"type":"cancelGroup","group":4})", make (Type::CancelGroup, 0, 0, 4) },
    AcceptedCase { R"({"type":"groupMute","mute":true,"group":5})", groupMute (0, 5, true) },
    AcceptedCase { R"({"type":"groupMute","mute":false})", groupMute (0, 0, false) },
    AcceptedCase { R"({"type":"groupMute"})", groupMute (0, 0, false) },
    AcceptedCase { R"({"type":"groupMute","mute":1})", groupMute (0, 0, false) },
    AcceptedCase { R"({"type":"startPlayback","slot":3,"position":1500.5})", setting (Type::StartPlayback, 3, 1500.5f) },
    AcceptedCase { R"({"type":"startPlayback","slot":259,"position":20})", setting (Type::StartPlayback, 3, 20.0f) },
    AcceptedCase { R"({"type":"startPlayback","slot":"3","position":"x"})", setting (Type::StartPlayback, 0, 0.0f) },
    AcceptedCase { R"({"type":"startPlayback"})", setting (Type::StartPlayback, 0, 0.0f) },
    AcceptedCase { R"({"type":"stopPlayback","slot":2})", setting (Type::StopPlayback, 2, 0.0f) },
    AcceptedCase { R"({"type":"stopPlayback","slot":1.5})", setting (Type::StopPlayback, 0, 0.0f) },
    AcceptedCase { R"({"type":"gain","slot":1,"value":2.5})", setting (Type::AudioGain, 1, 2.5f) },
    AcceptedCase { R"({"type":"gain","slot":257,"value":5})", setting (Type::AudioGain, 1, 5.0f) },
    AcceptedCase { R"({"type":"pan","slot":0,"value":-1})", setting (Type::AudioPan, 0, -1.0f) },
    AcceptedCase { R"({"type":"reverb","slot":7,"value":0.25})", setting (Type::ReverbSend, 7, 0.25f) },
    AcceptedCase { R"({"type":"shortString","string":"1234567"})", shortString ("1234567") },
    AcceptedCase { R"({"type":"shortString","string":"\u00e4\u00f6\u00fcx"})", shortString ("\xc3\xa4\xc3\xb6\xc3\xbcx") },
    AcceptedCase { R"({"type":"shortString","string":"","repeat":1,"time":2,"group":3})", ScheduledEvent::ShortString (2, 1, 3, "") },
    AcceptedCase { R"({"type":"eqBandValue","slot":1,"band":2,"freq":1000})", ScheduledEvent::EQBandValue (0, 0, 1, 2, EQ::Frequency, 1000.0f) },
    AcceptedCase { R"({"type":"eqBandValue","slot":1,"band":2,"gain":-6})", ScheduledEvent::EQBandValue (0, 0, 1, 2, EQ::Gain, -6.0f) },
    AcceptedCase { R"({"type":"eqBandValue","slot":1,"band":2,"q":0.7})", ScheduledEvent::EQBandValue (0, 0, 1, 2, EQ::Q, 0.7f) },
    AcceptedCase { R"({"type":"eqBandValue","slot":1,"band":2,"enabled":false})", ScheduledEvent::EQBandValue (0, 0, 1, 2, false) },
    AcceptedCase { R"({"type":"eqBandValue","slot":1,"band":2,"bandType":"highShelf"})", ScheduledEvent::EQBandValue (0, 0, 1, 2, BandType::highShelf) },
    AcceptedCase { R"({"type":"compressorValue","slot":4,"threshold":-20})", ScheduledEvent::CompressorValue (0, 0, 4, Comp::Threshold, -20.0f) },
    AcceptedCase { R"({"type":"compressorValue","slot":4,"ratio":4})", ScheduledEvent::CompressorValue (0, 0, 4, Comp::Ratio, 4.0f) },
    AcceptedCase { R"({"type":"compressorValue","slot":4,"attack":0.001})", ScheduledEvent::CompressorValue (0, 0, 4, Comp::Attack, 0.001f) },
    AcceptedCase { R"({"type":"compressorValue","slot":4,"release":1000})", ScheduledEvent::CompressorValue (0, 0, 4, Comp::Release, 1000.0f) },
    AcceptedCase { R"({"type":"compressorValue","slot":4,"gain":-12})", ScheduledEvent::CompressorValue (0, 0, 4, Comp::Gain, -12.0f) }),
    TestNames::byField<&AcceptedCase::json>);

// The reader tries the control keys in a fixed order of its own, not in the order of the JSON:
// freq beats an earlier gain, and threshold or attack beats an earlier gain of the compressor.
// Keys after the winning one are not even checked, so "gain":"bad" beside a valid freq, or an
// unknown bandType beside q or enabled, raises no error.
INSTANTIATE_TEST_SUITE_P (FirstControlKeyWins, ScheduledEventReader, ::testing::Values (
    AcceptedCase { R"({"type":"eqBandValue","slot":0,"band":0,"gain":3,"freq":200})", ScheduledEvent::EQBandValue (0, 0, 0, 0, EQ::Frequency, 200.0f) },
    AcceptedCase { R"({"type":"eqBandValue","slot":0,"band":0,"bandType":"x","q":2,"enabled":true})", ScheduledEvent::EQBandValue (0, 0, 0, 0, EQ::Q, 2.0f) },
    AcceptedCase { R"({"type":"eqBandValue","slot":0,"band":0,"bandType":"nonsense","enabled":true})", ScheduledEvent::EQBandValue (0, 0, 0, 0, true) },
    AcceptedCase { R"({"type":"eqBandValue","slot":0,"band":3,"freq":100,"gain":"bad"})", ScheduledEvent::EQBandValue (0, 0, 0, 3, EQ::Frequency, 100.0f) },
    AcceptedCase { R"({"type":"compressorValue","slot":0,"gain":1,"threshold":-10})", ScheduledEvent::CompressorValue (0, 0, 0, Comp::Threshold, -10.0f) },
    AcceptedCase { R"({"type":"compressorValue","slot":0,"gain":1,"attack":20})", ScheduledEvent::CompressorValue (0, 0, 0, Comp::Attack, 20.0f) },
    AcceptedCase { R"({"type":"compressorValue","slot":0,"release":5,"gain":"bad"})", ScheduledEvent::CompressorValue (0, 0, 0, Comp::Release, 5.0f) }),
    TestNames::byField<&AcceptedCase::json>);

// An array gives up to four bytes; missing ones are 0 and a fifth is ignored. Elements keep their
// low eight bits, so 400 becomes 0x90 and 300 becomes 44, while anything that is not an integer
// becomes 0. A single integer is unpacked from its lowest byte up: 8392848 is 0x801090 and gives
// 90, 10, 80, 0 in hex. -161203056 and 4133764240 are the same 32 bits, 0xf6643c90, hence the same
// message. The synth is a signed byte, so -1 survives and 300 becomes 44.
INSTANTIATE_TEST_SUITE_P (MidiData, ScheduledEventReader, ::testing::Values (
    AcceptedCase { R"({"type":"midi","data":[144,60]})", midi ({ 0x90, 60, 0, 0 }) },
    AcceptedCase { R"({"type":"midi","data":[144,60,100,2,9]})", midi ({ 0x90, 60, 100, 2 }) },
    AcceptedCase { R"({"type":"midi","data":[400,"a",1.5,300]})", midi ({ 0x90, 0, 0, 44 }) },
    AcceptedCase { R"({"type":"midi","data":8392848})", midi ({ 0x90, 0x10, 0x80, 0 }) },
    AcceptedCase { R"({"type":"midi","data":-161203056})", midi ({ 0x90, 60, 100, 0xf6 }) },
    AcceptedCase { R"({"type":"midi","data":4133764240})", midi ({ 0x90, 60, 100, 0xf6 }) },
    AcceptedCase { R"({"type":"midi","data":[144,60,100],"synth":-1})", midi ({ 0x90, 60, 100, 0 }, -1) },
    AcceptedCase { R"({"type":"midi","data":[144,60,100],"synth":300})", midi ({ 0x90, 60, 100, 0 }, 44) },
    AcceptedCase { R"({"type":"midi","data":[144,60,100],"synth":"2"})", midi ({ 0x90, 60, 100, 0 }, 0) },
    AcceptedCase { R"({"type":"midi","data":[176,7,90],"time":12.5,"repeat":1,"group":7})", midi ({ 0xb0, 7, 90, 0 }, 0, 12.5, 1, 7) },
    AcceptedCase { R"({"type":"midi","data":[144,60,100],"repeat":0})", midi ({ 0x90, 60, 100, 0 }) }),
    TestNames::byField<&AcceptedCase::json>);

//==============================================================================
struct RefusedCase
{
    const char* json;
    const char* text;     // asString
    const char* reply;    // asJson
};

// Parameterized over input that fromJson must refuse; the test below checks both forms of the
// error.
class ScheduledEventReaderErrors : public ::testing::TestWithParam<RefusedCase> {};

TEST_P (ScheduledEventReaderErrors, GiveExactTextAndReply)
{
    const auto& c = GetParam();
    ParsedJson parsed (c.json);
    // Malformed JSON in a table would make the test meaningless, so it stops here before the root
    // is indexed.
    ASSERT_TRUE (parsed.isValid()) << c.json;
    // Event lists arrive as arrays: read element 0 of a one-element list.
    const JsonValue& value = parsed.root()[0];

    try
    {
        auto event = ScheduledEvent::fromJson (value);
        // Only reached when the input was wrongly accepted. It gives up heap data the event may
        // hold, and has to come first because FAIL() returns from the test.
        event.disposeUndelivered();
        FAIL() << "accepted " << c.json;
    }
    catch (const RequestError& e)
    {
        // Caught by reference to the base class, so errors of derived types such as
        // MissingParameter keep their own text and reply.
        EXPECT_EQ (e.asString(), c.text) << c.json;
        EXPECT_EQ (e.asJson(), c.reply) << c.json;
    }
}

// These checks apply to any type, which is why "none" serves for most of them. The offending value
// is quoted back: nested arrays are shortened to "[...]", the time -1 is printed as a
// floating-point number with six decimals, and the group -3 stays an integer. Type names are
// case-sensitive, so "Midi" is unknown.
INSTANTIATE_TEST_SUITE_P (Envelope, ScheduledEventReaderErrors, ::testing::Values (
    RefusedCase { R"([5])", "5 is not an object", R"({"result": "error", "error":"5 is not an object"})" },
    RefusedCase { R"([[1,[2]]])", R"([1,"[...]"] is not an object)", R"({"result": "error", "error":"[1,\"[...]\"] is not an object"})" },
    RefusedCase { R"(["x"])", R"("x" is not an object)", R"({"result": "error", "error":"\"x\" is not an object"})" },
    RefusedCase { R"([{}])", "Parameter type is missing", R"({"result": "error", "error":"missingParam","param":"type"})" },
    RefusedCase { R"([{"type":5}])", "type is not a string",
        R"({"result": "error", "error":"badParam", "param":"type","value":5,"details":"type is not a string"})" },
    RefusedCase { R"([{"type":"none","time":-1}])", "time must not be negative",
        R"({"result": "error", "error":"badParam", "param":"time","value":-1.000000,"details":"time must not be negative"})" },
    RefusedCase { R"([{"type":"none","group":-3}])", "group cannot be negative",
        R"({"result": "error", "error":"badParam", "param":"group","value":-3,"details":"group cannot be negative"})" },
    RefusedCase { R"([{"type":"none","repeat":"1"}])", "repeat is not a number",
        R"({"result": "error", "error":"badParam", "param":"repeat","value":"1","details":"repeat is not a number"})" },
    RefusedCase { R"([{"type":"Midi"}])", "Unrecognized event type: Midi",
        R"({"result": "error", "error":"badEventType","eventType":"Midi"})" }),
    TestNames::byField<&RefusedCase::text>);

// The limit applies to the number itself and not to its printed form: 0.9999999 is refused
// although the reply shows 1.000000, and 1e-9 is refused although it shows 0.000000. The last case
// is a dynamic string, which may not repeat at all, and still gets this error, so this check comes
// first. Named by the JSON because the three texts are equal.
INSTANTIATE_TEST_SUITE_P (SubMillisecondRepeat, ScheduledEventReaderErrors, ::testing::Values (
    RefusedCase { R"([{"type":"midi","data":[144,60,100],"repeat":0.5}])", "repeat must be 0 or at least 1 ms",
        R"({"result": "error", "error":"badParam", "param":"repeat","value":0.500000,"details":"repeat must be 0 or at least 1 ms"})" },
    RefusedCase { R"([{"type":"none","repeat":0.9999999}])", "repeat must be 0 or at least 1 ms",
        R"({"result": "error", "error":"badParam", "param":"repeat","value":1.000000,"details":"repeat must be 0 or at least 1 ms"})" },
    RefusedCase { R"([{"type":"string","string":"s","repeat":1e-9}])", "repeat must be 0 or at least 1 ms",
        R"({"result": "error", "error":"badParam", "param":"repeat","value":0.000000,"details":"repeat must be 0 or at least 1 ms"})" }),
    TestNames::byField<&RefusedCase::json>);

// The status byte is checked after conversion. An empty array, "x" and 144.0 all give 0 as the
// first byte, and 32828 is 0x803c with the low byte 0x3c, so each is below 0x80. 4294967296 is
// 2^32, one more than 32 bits can hold, and therefore no acceptable integer. A missing data key is
// reported as a bad null value, not as a missing parameter.
INSTANTIATE_TEST_SUITE_P (Midi, ScheduledEventReaderErrors, ::testing::Values (
    RefusedCase { R"([{"type":"midi","data":[]}])", "first MIDI byte must be >= 0x80",
        R"({"result": "error", "error":"first MIDI byte must be >= 0x80","data":"[]"})" },
    RefusedCase { R"([{"type":"midi","data":[60,1]}])", "first MIDI byte must be >= 0x80",
        R"({"result": "error", "error":"first MIDI byte must be >= 0x80","data":"[60,1]"})" },
    RefusedCase { R"([{"type":"midi","data":["x",1]}])", "first MIDI byte must be >= 0x80",
        R"({"result": "error", "error":"first MIDI byte must be >= 0x80","data":"[\"x\",1]"})" },
    RefusedCase { R"([{"type":"midi","data":[144.0,[1]]}])", "first MIDI byte must be >= 0x80",
        R"({"result": "error", "error":"first MIDI byte must be >= 0x80","data":"[144.000000,\"[...]\"]"})" },
    RefusedCase { R"([{"type":"midi","data":32828}])", "first MIDI byte must be >= 0x80",
        R"({"result": "error", "error":"first MIDI byte must be >= 0x80","data":"32828"})" },
    RefusedCase { R"([{"type":"midi","data":"x"}])", "data is not an array or integer",
        R"({"result": "error", "error":"badParam", "param":"data","value":"x","details":"data is not an array or integer"})" },
    RefusedCase { R"([{"type":"midi"}])", "data is not an array or integer",
        R"({"result": "error", "error":"badParam", "param":"data","value":null,"details":"data is not an array or integer"})" },
    RefusedCase { R"([{"type":"midi","data":4294967296}])", "data is not an array or integer",
        R"({"result": "error", "error":"badParam", "param":"data","value":4294967296.000000,"details":"data is not an array or integer"})" }),
    TestNames::byField<&RefusedCase::json>);

// The limit of 7 counts UTF-8 bytes: the four characters of the second case take two bytes each, 8
// in all, and are refused. Dynamic strings have no such limit but must not repeat.
INSTANTIATE_TEST_SUITE_P (Strings, ScheduledEventReaderErrors, ::testing::Values (
    RefusedCase { R"([{"type":"shortString","string":"12345678"}])", "a shortString cannot be longer than 7 bytes",
        R"({"result": "error", "error":"badParam", "param":"string","value":"12345678","details":"a shortString cannot be longer than 7 bytes"})" },
    RefusedCase { R"([{"type":"shortString","string":"\u00e4\u00f6\u00fc\u00df"}])", "a shortString cannot be longer than 7 bytes",
        "{\"result\": \"error\", \"error\":\"badParam\", \"param\":\"string\",\"value\":\"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\",\"details\":\"a shortString cannot be longer than 7 bytes\"}" },
    RefusedCase { R"([{"type":"shortString"}])", "Parameter string is missing",
        R"({"result": "error", "error":"missingParam","param":"string"})" },
    RefusedCase { R"([{"type":"string","string":"hello","repeat":2}])", "dynamic strings cannot repeat",
        R"({"result": "error", "error":"badParam", "param":"repeat","value":2.000000,"details":"dynamic strings cannot repeat"})" },
    RefusedCase { R"([{"type":"string","string":7}])", "string is not a string",
        R"({"result": "error", "error":"badParam", "param":"string","value":7,"details":"string is not a string"})" }),
    TestNames::byField<&RefusedCase::json>);

// When no control key is present, the text lists all the choices, while the JSON reply names only
// the first one, freq or threshold. A missing slot is an error here, unlike in playback events. In
// the last case ratio is looked at before release, so its bad value is reported although release
// is valid. Range errors of reverbSettings begin with the number where the others begin with the
// key.
INSTANTIATE_TEST_SUITE_P (Settings, ScheduledEventReaderErrors, ::testing::Values (
    RefusedCase { R"([{"type":"reverbSettings","wetLevel":0.5,"repeat":10}])", "reverb settings cannot repeat",
        R"({"result": "error", "error":"badParam", "param":"repeat","value":10.000000,"details":"reverb settings cannot repeat"})" },
    RefusedCase { R"([{"type":"reverbSettings","roomSize":0.5,"width":2}])", "2.000000 is too big, must be <= 1.000000",
        R"({"result": "error", "error":"badParam", "param":"width","value":2.000000,"details":"2.000000 is too big, must be <= 1.000000"})" },
    RefusedCase { R"([{"type":"gain","slot":1,"value":6}])", "value is too big, must be <= 5.000000",
        R"({"result": "error", "error":"badParam", "param":"value","value":6.000000,"details":"value is too big, must be <= 5.000000"})" },
    RefusedCase { R"([{"type":"pan","slot":1}])", "Parameter value is missing",
        R"({"result": "error", "error":"missingParam","param":"value"})" },
    RefusedCase { R"([{"type":"reverb","slot":-1,"value":0.5}])", "slot cannot be negative",
        R"({"result": "error", "error":"badParam", "param":"slot","value":-1,"details":"slot cannot be negative"})" },
    RefusedCase { R"([{"type":"eqBandValue","slot":0,"band":1}])", "eqBandValue must have freq, gain, q, enabled or bandType",
        R"({"result": "error", "error":"missingParam","param":"freq"})" },
    RefusedCase { R"([{"type":"eqBandValue","band":1,"freq":100}])", "Parameter slot is missing",
        R"({"result": "error", "error":"missingParam","param":"slot"})" },
    RefusedCase { R"([{"type":"eqBandValue","slot":0,"band":1,"freq":5}])", "freq is too small, must be >= 10.000000",
        R"({"result": "error", "error":"badParam", "param":"freq","value":5.000000,"details":"freq is too small, must be >= 10.000000"})" },
    RefusedCase { R"([{"type":"eqBandValue","slot":0,"band":1,"enabled":"yes"}])", "enabled is not a bool",
        R"({"result": "error", "error":"badParam", "param":"enabled","value":"yes","details":"enabled is not a bool"})" },
    RefusedCase { R"([{"type":"eqBandValue","slot":0,"band":1,"bandType":"Peak"}])", "Unknown band type Peak",
        R"({"result": "error", "error":"Unknown band type Peak"})" },
    RefusedCase { R"([{"type":"compressorValue","slot":0}])", "compressorValue must have threshold, ratio, attack, release or gain",
        R"({"result": "error", "error":"missingParam","param":"threshold"})" },
    RefusedCase { R"([{"type":"compressorValue","slot":0,"release":5,"ratio":0.5}])", "ratio is too small, must be >= 1.000000",
        R"({"result": "error", "error":"badParam", "param":"ratio","value":0.500000,"details":"ratio is too small, must be >= 1.000000"})" }),
    TestNames::byField<&RefusedCase::json>);

TEST (ScheduledEvent, UnknownTypeIsLoggedWhateverTheLevel)
{
    LogCapture log;
    EXPECT_THROW (read (R"({"type":"midi "})"), NoSuchEventType);
    EXPECT_EQ (log.texts(), juce::StringArray ({ "Unknown event type midi " }));
}

// The quote inside the name stays as it is in getEventType() and asString(), and is escaped in
// asJson() only, which keeps the reply valid JSON.
TEST (ScheduledEvent, NoSuchEventTypePrefersItsMessage)
{
    NoSuchEventType error ("x\"y");
    EXPECT_EQ (error.getEventType(), "x\"y");
    EXPECT_EQ (error.asString(), "Unrecognized event type: x\"y");
    EXPECT_EQ (error.asJson(), R"({"result": "error", "error":"badEventType","eventType":"x\"y"})");
}

//==============================================================================
TEST (ScheduledEvent, StringEventOwnsACopyOfItsText)
{
    // In the raw literal the \n is a JSON escape, and the stored text must hold the decoded
    // newline.
    auto event = read (R"({"type":"string","string":"a longer text\n","time":3,"group":9})");
    // Fatal on a mismatch, because the next line follows a pointer that only this kind sets.
    ASSERT_EQ (event.type, Type::OwnedString);
    EXPECT_EQ (*event.ownedText, "a longer text\n");
    EXPECT_EQ (event.time, 3.0);
    EXPECT_EQ (event.repeat, 0.0);
    EXPECT_EQ (event.group, 9u);
    // release() returns the kind the event had, then leaves it as None with a null pointer, so the
    // record no longer refers to the text.
    EXPECT_EQ (event.release(), Type::OwnedString);
    EXPECT_EQ (event.type, Type::None);
    EXPECT_EQ (event.ownedText, nullptr);
}

// A key missing from the JSON is stored as -1, which lies outside the range of a real setting, so
// the receiver can tell "leave as it is" from 0. freezeMode is the exception and reads 0.
TEST (ScheduledEvent, ReverbSettingsMarkAbsentKeysUnchanged)
{
    auto event = read (R"({"type":"reverbSettings","wetLevel":0.25,"time":7})");
    ASSERT_EQ (event.type, Type::ReverbSettings);
    // Refers into the heap data of the event, so it must not be used after release() below.
    const auto& p = *event.reverbParameters;
    EXPECT_EQ (p.roomSize, -1.0f);
    EXPECT_EQ (p.damping, -1.0f);
    EXPECT_EQ (p.wetLevel, 0.25f);
    EXPECT_EQ (p.dryLevel, -1.0f);
    EXPECT_EQ (p.width, -1.0f);
    EXPECT_EQ (p.freezeMode, 0.0f);
    EXPECT_EQ (event.time, 7.0);
    EXPECT_EQ (event.release(), Type::ReverbSettings);
    EXPECT_EQ (event.reverbParameters, nullptr);
}

// Exact comparison is intended: a parsed 0.1 has to become the same float as the literal 0.1f.
TEST (ScheduledEvent, ReverbSettingsReadEveryKey)
{
    auto event = read (R"({"type":"reverbSettings","roomSize":0.1,"damping":0.2,"wetLevel":0.3,"dryLevel":0.4,"width":1})");
    const auto& p = *event.reverbParameters;
    EXPECT_EQ (p.roomSize, 0.1f);
    EXPECT_EQ (p.damping, 0.2f);
    EXPECT_EQ (p.wetLevel, 0.3f);
    EXPECT_EQ (p.dryLevel, 0.4f);
    EXPECT_EQ (p.width, 1.0f);
    // Comes last because p refers to the data that is released here.
    event.release();
}

// The longest text that fits must still be terminated, or the comparison as a C string would run
// past it.
TEST (ScheduledEvent, ShortStringOfSevenBytesReadsBackUnchanged)
{
    const auto event = read (R"({"type":"shortString","string":"7 bytes"})");
    EXPECT_STREQ (event.shortText, "7 bytes");
    EXPECT_EQ (event.getDescription(), "7 bytes");
}

//==============================================================================
TEST (ScheduledEvent, ShortStringConstructorKeepsSevenBytesOfWholeCharacters)
{
    // Unlike the JSON reader, which refuses a longer text, the constructor shortens it, and it
    // never splits a character. "abcdef" plus a two-byte character is 8 bytes, so the whole
    // character goes and 6 bytes remain. "ab" plus two three-byte characters is also 8 bytes, and
    // 2 + 3 = 5 remain.
    const struct { const char* text; const char* kept; } cases[] {
        { "", "" },
        { "abcdefg", "abcdefg" },
        { "abcdefghij", "abcdefg" },
        { "abcde\xc3\xa4", "abcde\xc3\xa4" },     // 7 bytes, ends with a whole two-byte character
        { "abcdef\xc3\xa4", "abcdef" },           // the character would be cut
        { "ab\xe2\x82\xac\xe2\x82\xac", "ab\xe2\x82\xac" },
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ (ScheduledEvent::ShortString (0, 0, 0, c.text).shortText, c.kept) << c.text;
        // The std::string overload has to shorten in the same way as the one for const char*.
        EXPECT_STREQ (ScheduledEvent::ShortString (0, 0, 0, std::string (c.text)).shortText, c.kept) << c.text;
    }
    // The cast selects the const char* overload, where null must give an empty text.
    EXPECT_STREQ (ScheduledEvent::ShortString (0, 0, 0, (const char*) nullptr).shortText, "");
}

TEST (ScheduledEvent, NamedConstructorsFillOnlyTheirFields)
{
    const auto s = ScheduledEvent::ShortString (1.5, 2, 3, "hi");
    EXPECT_EQ (s.time, 1.5);
    EXPECT_EQ (s.repeat, 2.0);
    EXPECT_EQ (s.group, 3u);

    // Static because the event stores the pointer and makes no copy; the text has to outlive each
    // event that refers to it.
    static const char constantText[] = "constant";
    const auto c = ScheduledEvent::ConstantString (4, 5, 6, constantText);
    EXPECT_EQ (c.type, Type::ConstantString);
    // Compares addresses, not characters.
    EXPECT_EQ (c.text, constantText);
    EXPECT_EQ (c.repeat, 5.0);

    juce::Reverb::Parameters parameters;
    parameters.roomSize = 0.9f;
    // Takes time and group but no repeat, since reverb settings cannot repeat; the same holds for
    // OwnedString below.
    auto r = ScheduledEvent::ReverbSettings (8, 9, parameters);
    EXPECT_EQ (r.repeat, 0.0);
    EXPECT_EQ (r.group, 9u);
    // A different address with the same content shows that the event made its own copy, so the
    // local parameters may go away.
    EXPECT_NE (r.reverbParameters, &parameters);
    EXPECT_EQ (r.reverbParameters->roomSize, 0.9f);
    r.release();

    auto o = ScheduledEvent::OwnedString (10, 11, "owned");
    EXPECT_EQ (o.repeat, 0.0);
    EXPECT_EQ (*o.ownedText, "owned");
    o.release();

    // Built field by field to check the argument order: 1 is the time, 2 the group and 3 the slot,
    // while repeat stays 0. The byte comparison also catches fields the constructor should have
    // left alone.
    auto expected = ScheduledEvent::make (Type::CompressorValue, 1, 0, 2);
    expected.setting.slot = 3;
    expected.setting.control = static_cast<std::uint8_t> (Comp::Ratio);
    expected.setting.value = 4.0f;
    EXPECT_TRUE (sameBytes (ScheduledEvent::CompressorValue (1, 2, 3, Comp::Ratio, 4.0f), expected));
}

// Copying an event copies the pointer and not the text, so both records refer to the same string.
TEST (ScheduledEvent, CopiesShareHeapDataUntilOneHolderReleasesIt)
{
    auto original = ScheduledEvent::OwnedString (0, 0, "shared");
    ScheduledEvent copy;
    copy = original;
    EXPECT_TRUE (sameBytes (copy, original));
    EXPECT_EQ (copy.ownedText, original.ownedText);
    // Only one of the two may release. The pointer left in original is dangling from here on, so
    // original must be neither read through nor released.
    EXPECT_EQ (copy.release(), Type::OwnedString);
}

// Without heap data there is nothing to free: the type becomes None and the payload stays
// readable.
TEST (ScheduledEvent, ReleaseOfKindsWithoutHeapDataOnlyClearsTheType)
{
    auto event = ScheduledEvent::EQBandValue (0, 0, 1, 2, EQ::Gain, 3.0f);
    EXPECT_EQ (event.release(), Type::EQBandValue);
    EXPECT_EQ (event.type, Type::None);
    EXPECT_EQ (event.setting.value, 3.0f);
}

namespace
{
    struct CallLog
    {
        int calls = 0;
        // Starts as true so that a false afterwards can only have come from the callback.
        bool lastExecute = true;
    };

    // The callback type passes its context as a pointer to const. Casting that away is valid here
    // because the CallLog behind it is not a const object.
    void recordCall (const void* context, bool execute)
    {
        auto* log = static_cast<CallLog*> (const_cast<void*> (context));
        ++log->calls;
        log->lastExecute = execute;
    }
}

// Dropping an undelivered call still runs its callback, with execute set to false, so the other
// side learns that the call will not happen. The first disposal leaves the type None, which makes
// the second one do nothing.
TEST (ScheduledEvent, DisposingAFunctionCallTellsItsCallbackOnce)
{
    CallLog log;
    auto event = ScheduledEvent::make (Type::FunctionCall, 5);
    event.call.callback = recordCall;
    event.call.context = &log;

    event.disposeUndelivered();
    event.disposeUndelivered();

    EXPECT_EQ (log.calls, 1);
    EXPECT_FALSE (log.lastExecute);
    EXPECT_EQ (event.type, Type::None);
}

TEST (ScheduledEvent, DisposingFreesHeapKindsAndLeavesNone)
{
    // Two kinds with heap data, one without, and a function call whose null callback must be
    // skipped.
    ScheduledEvent events[] {
        ScheduledEvent::OwnedString (0, 0, "text"),
        ScheduledEvent::ReverbSettings (0, 0, {}),
        ScheduledEvent::ShortString (0, 0, 0, "abc"),
        ScheduledEvent::make (Type::FunctionCall),   // no callback: nothing to call
    };
    for (auto& e : events)
    {
        e.disposeUndelivered();
        EXPECT_EQ (e.type, Type::None);
    }
    EXPECT_EQ (events[0].ownedText, nullptr);
    EXPECT_EQ (events[1].reverbParameters, nullptr);
}

//==============================================================================
struct DescriptionCase
{
    // A factory and not a finished event, because gtest copies parameters and copies would share
    // one heap pointer. Each test builds its own event and releases it.
    std::function<ScheduledEvent()> event;
    const char* text;
    const char* name = nullptr;     // where the text does not tell the case apart
};

class ScheduledEventDescription : public ::testing::TestWithParam<DescriptionCase> {};

// The description is read before release(), which would turn the event into None.
TEST_P (ScheduledEventDescription, IsOneLine)
{
    auto event = GetParam().event();
    EXPECT_EQ (event.getDescription(), GetParam().text);
    event.release();
}

namespace
{
    // Forces a number into the type, including values that name no kind, to test the limits of the
    // lookup.
    ScheduledEvent withType (int type)
    {
        auto e = make (Type::None);
        e.type = static_cast<Type> (type);
        return e;
    }

    // Overwrites the control of a finished event with a number that need not belong to an
    // enumerator. The event comes in by value, so the caller's record is unchanged.
    ScheduledEvent withControl (ScheduledEvent e, std::uint8_t control)
    {
        e.setting.control = control;
        return e;
    }
}

INSTANTIATE_TEST_SUITE_P (EveryKind, ScheduledEventDescription, ::testing::Values (
    DescriptionCase { [] { return make (Type::None); }, "None" },
    DescriptionCase { [] { return withType ((int) ScheduledEvent::numKinds); }, "None", "TypeBeyondTheLast" },
    DescriptionCase { [] { return withType (-1); }, "None", "NegativeType" },
    DescriptionCase { [] { return midi ({ 0x90, 60, 100, 0xf6 }); }, "Note on C3 Velocity 100 Channel 1(-10)" },
    DescriptionCase { [] { return midi ({ 0xc3, 5, 0, 0 }); }, "Program change 5 Channel 4(0)" },
    DescriptionCase { [] { return midi ({ 0xb0, 7, 100, 3 }); }, "Controller Volume (coarse): 100 Channel 1(3)" },
    DescriptionCase { [] { return groupMute (0, 5, true); }, "Mute group 5" },
    DescriptionCase { [] { return groupMute (0, 5, false); }, "Unmute group 5" },
    DescriptionCase { [] { return make (Type::CancelGroup, 0, 0, 9); }, "Cancel group 9" },
    DescriptionCase { [] { return make (Type::StartRecording); }, "Start recording" },
    DescriptionCase { [] { return make (Type::StopRecording); }, "Stop recording" },
    DescriptionCase { [] { return setting (Type::StartPlayback, 2, 1500.5f); }, "Start playback of slot 2 at 1500.5" },
    DescriptionCase { [] { return setting (Type::StopPlayback, 2, 0); }, "Stop playback of slot 2" },
    DescriptionCase { [] { return setting (Type::AudioGain, 1, 0.5f); }, "Audio gain of slot 1: 0.5" },
    DescriptionCase { [] { return setting (Type::AudioPan, 1, -1.0f); }, "Audio pan of slot 1: -1" },
    DescriptionCase { [] { return setting (Type::ReverbSend, 3, 0.25f); }, "Reverb send of slot 3: 0.25" },
    DescriptionCase { [] { return make (Type::AllSoundOff); }, "All sound off" },
    DescriptionCase { [] { return ScheduledEvent::ReverbSettings (0, 0, {}); }, "Reverb settings" },
    DescriptionCase { [] { return ScheduledEvent::ConstantString (0, 0, 0, "constant text"); }, "constant text" },
    DescriptionCase { [] { return shortString ("abc"); }, "abc" },
    DescriptionCase { [] { return ScheduledEvent::OwnedString (0, 0, "anything"); }, "Owned string" },
    DescriptionCase { [] { return make (Type::FunctionCall); }, "Function call" },
    DescriptionCase { [] { return make (Type::ResetScheduler); }, "Reset scheduler" }),
    [] (const auto& info) { return TestNames::fromText (info.param.name != nullptr ? info.param.name : info.param.text); });

// The value is printed according to the control: a type name, a number, or true and false. Control
// 7 has no name, which leaves two spaces in the text, but its value is still printed as a number.
INSTANTIATE_TEST_SUITE_P (EQ, ScheduledEventDescription, ::testing::Values (
    DescriptionCase { [] { return ScheduledEvent::EQBandValue (0, 0, 1, 2, BandType::highShelf); }, "Set EQ type of slot 1, band 2 to highShelf" },
    DescriptionCase { [] { return ScheduledEvent::EQBandValue (0, 0, 1, 2, EQ::Frequency, 1000.0f); }, "Set EQ freq of slot 1, band 2 to 1000" },
    DescriptionCase { [] { return ScheduledEvent::EQBandValue (0, 0, 1, 2, EQ::Gain, -6.0f); }, "Set EQ gain of slot 1, band 2 to -6" },
    DescriptionCase { [] { return ScheduledEvent::EQBandValue (0, 0, 1, 2, EQ::Q, 0.7f); }, "Set EQ Q value of slot 1, band 2 to 0.7" },
    DescriptionCase { [] { return ScheduledEvent::EQBandValue (0, 0, 1, 2, true); }, "Set EQ enabled of slot 1, band 2 to true" },
    DescriptionCase { [] { return ScheduledEvent::EQBandValue (0, 0, 1, 2, false); }, "Set EQ enabled of slot 1, band 2 to false" },
    DescriptionCase { [] { return withControl (ScheduledEvent::EQBandValue (0, 0, 1, 2, EQ::Gain, 3.0f), 7); }, "Set EQ  of slot 1, band 2 to 3" }),
    [] (const auto& info) { return TestNames::fromText (info.param.name != nullptr ? info.param.name : info.param.text); });

INSTANTIATE_TEST_SUITE_P (Compressor, ScheduledEventDescription, ::testing::Values (
    DescriptionCase { [] { return ScheduledEvent::CompressorValue (0, 0, 0, Comp::Threshold, -20.0f); }, "Set compressor threshold of slot 0 to -20 dB" },
    DescriptionCase { [] { return ScheduledEvent::CompressorValue (0, 0, 0, Comp::Ratio, 4.0f); }, "Set compressor ratio of slot 0 to 1:4" },
    DescriptionCase { [] { return ScheduledEvent::CompressorValue (0, 0, 0, Comp::Attack, 10.0f); }, "Set compressor attack of slot 0 to 10 ms" },
    DescriptionCase { [] { return ScheduledEvent::CompressorValue (0, 0, 0, Comp::Release, 100.0f); }, "Set compressor release of slot 0 to 100 ms" },
    DescriptionCase { [] { return ScheduledEvent::CompressorValue (0, 0, 0, Comp::Gain, 3.0f); }, "Set compressor gain of slot 0 to 3 dB" },
    DescriptionCase { [] { return withControl (ScheduledEvent::CompressorValue (0, 0, 0, Comp::Gain, 3.0f), 9); }, "Set compressor  of slot 0 to " },
    DescriptionCase { [] { return ScheduledEvent::EffectValue (0, 0, 3, 1, 2, 0.5f); }, "Set effect 1 control 2 of slot 3 to 0.5" }),
    [] (const auto& info) { return TestNames::fromText (info.param.name != nullptr ? info.param.name : info.param.text); });

//==============================================================================
TEST (EQBandType, NamesRoundTripAndUnknownNamesThrow)
{
    // The order matters: the position of each name must equal the numeric value of its enumerator,
    // so index 3 has to be highShelf.
    const char* names[] { "lowPass", "highPass", "lowShelf", "highShelf", "bandPass", "allPass", "peak", "notch" };
    for (int i = 0; i < 8; ++i)
    {
        const auto type = static_cast<BandType> (i);
        EXPECT_STREQ (EQAudioSource::Band::typeToString (type), names[i]);
        EXPECT_EQ (EQAudioSource::Band::typeFromString (names[i]), type);
    }
    // One past the last type gives an empty string, not a null pointer or a read beyond the names.
    EXPECT_STREQ (EQAudioSource::Band::typeToString (static_cast<BandType> (8)), "");

    // Only exact names count: a capital letter, a trailing space, a trailing newline and the empty
    // string are all refused.
    for (const char* unknown : { "Peak", "", "peak ", "notch\n" })
    {
        try
        {
            EQAudioSource::Band::typeFromString (unknown);
            // Reached only if nothing was thrown. It records the failure without leaving the loop,
            // so the remaining names are still tried.
            ADD_FAILURE() << unknown;
        }
        catch (const RequestError& e)
        {
            // The rejected name is appended unchanged, so for the empty string the text ends with
            // the space.
            EXPECT_EQ (e.asString(), std::string ("Unknown band type ") + unknown);
        }
    }
}
