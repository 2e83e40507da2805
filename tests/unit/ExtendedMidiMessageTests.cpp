/*
 * Checks how a MIDI message with a detune in cents is packed into one 32-bit integer, unpacked,
 * and converted from and to JUCE's messages. The status is the lowest byte, followed by the two
 * data bytes, with the detune on top, so a flat detune makes the number negative when it is read
 * as signed. Three of the table-driven suites cover packing and conversion, a fourth decides which
 * messages start or end a note. Plain tests cover pitch bend, made messages and master tuning.
 */
#include "events/ExtendedMidiMessage.h"
#include "util/Misc.h"
#include "TestNames.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace vantorel;

namespace
{
    // Reads the same 32 bits as a signed number and writes it in decimal: 4133764240 becomes
    // 4133764240 - 4294967296 = -161203056.
    std::string wireText (std::uint32_t packed)
    {
        // The longest text, -2147483648, takes 11 characters and the terminator.
        char text[16];
        std::snprintf (text, sizeof (text), "%d", static_cast<std::int32_t> (packed));
        return text;
    }
}

// One message in three forms: its bytes, the packed integer and the decimal text of that integer.
// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct PackCase
{
    const char* name;
    // The last one is the detune as a raw byte, in two's complement: 0xf6 stands for -10 cents.
    std::uint8_t status, data1, data2, extra;
    std::uint32_t packed;
    const char* wire;
};

class ExtendedMidiMessagePacking : public ::testing::TestWithParam<PackCase> {};

TEST_P (ExtendedMidiMessagePacking, PacksToWireFormAndBack)
{
    const auto& c = GetParam();
    const ExtendedMidiMessage message (c.status, c.data1, c.data2, c.extra);

    EXPECT_EQ (message.toInteger(), c.packed);
    EXPECT_EQ (wireText (message.toInteger()), c.wire);

    // Unpacked from the integer in the table, not from the message's own result, so that the same
    // mistake in both directions cannot cancel out.
    const auto back = ExtendedMidiMessage::fromInteger (c.packed);
    EXPECT_EQ (back.status, c.status);
    EXPECT_EQ (back.data1, c.data1);
    EXPECT_EQ (back.data2, c.data2);
    // The detune is signed, so it is cast back to a byte before comparing; otherwise -10 would be
    // held against 246.
    EXPECT_EQ (static_cast<std::uint8_t> (back.detuneCents), c.extra);
}

// In the first case 0x90 + 60 * 256 + 100 * 65536 = 144 + 15360 + 6553600 = 6569104. The detune of
// 0xf6 then sets the top bit, which turns the same note negative.
INSTANTIATE_TEST_SUITE_P (ExtendedMidiMessage, ExtendedMidiMessagePacking, ::testing::Values (
    PackCase { "NoteOnInTune", 0x90, 60, 100, 0x00, 6569104u, "6569104" },
    PackCase { "NoteOn10CentsFlat", 0x90, 60, 100, 0xf6, 4133764240u, "-161203056" },
    PackCase { "NoteOffMostCentsFlat", 0x80, 64, 0, 0x80, 0x80004080u, "-2147467136" },
    PackCase { "EveryBitSet", 0xff, 0xff, 0xff, 0xff, 0xffffffffu, "-1" },
    PackCase { "OnlyMostCentsSharp", 0x00, 0x00, 0x00, 0x7f, 0x7f000000u, "2130706432" }),
    TestNames::byField<&PackCase::name>);

TEST (ExtendedMidiMessage, EveryByteValueSurvivesInEveryPosition)
{
    // The counter is an int because a byte would wrap from 255 to 0 and never end the loop.
    for (int value = 0; value < 256; ++value)
    {
        const auto b = static_cast<std::uint8_t> (value);
        const ExtendedMidiMessage messages[] { { b, 1, 2, 3 }, { 0x90, b, 2, 3 }, { 0x90, 1, b, 3 }, { 0x90, 1, 2, b } };
        for (const auto& m : messages)
            EXPECT_EQ (ExtendedMidiMessage::fromInteger (m.toInteger()), m) << "byte " << value;
    }
}

TEST (ExtendedMidiMessage, DetuneIsReadAsSignedCents)
{
    // 0x80 and 0x7f are the two ends of the range, and 0xf6 is 246 - 256 = -10.
    EXPECT_EQ (ExtendedMidiMessage (0x90, 60, 100, 0x80).detuneCents, -128);
    EXPECT_EQ (ExtendedMidiMessage (0x90, 60, 100, 0xf6).detuneCents, -10);
    EXPECT_EQ (ExtendedMidiMessage (0x90, 60, 100, 0x7f).detuneCents, 127);
}

// The converted length is given separately because an extended message stores two data bytes even
// for kinds that have one: a program change has to come back as 2 bytes, not 3.
struct JuceCase
{
    juce::MidiMessage juceMessage;
    ExtendedMidiMessage expected;
    int convertedLength;
};

class ExtendedMidiMessageFromJuce : public ::testing::TestWithParam<JuceCase> {};

TEST_P (ExtendedMidiMessageFromJuce, CopiesThreeBytesWithoutDetune)
{
    const auto& c = GetParam();
    const ExtendedMidiMessage message (c.juceMessage);
    EXPECT_EQ (message, c.expected);

    const auto back = message.toMidiMessage();
    // Stops the test on a wrong length, since the loop below reads that many bytes from both
    // messages.
    ASSERT_EQ (back.getRawDataSize(), c.convertedLength);
    for (int i = 0; i < c.convertedLength; ++i)
        EXPECT_EQ (back.getRawData()[i], c.juceMessage.getRawData()[i]) << "byte " << i;
    EXPECT_EQ (back.getTimeStamp(), 0.0);
}

// JUCE counts channels from 1, the status byte from 0: channel 3 gives 0x82 and channel 16 gives
// 0xdf. The centred pitch wheel, 0x2000, splits into 7 low bits of 0x00 and 7 high bits of 0x40.
INSTANTIATE_TEST_SUITE_P (ExtendedMidiMessage, ExtendedMidiMessageFromJuce, ::testing::Values (
    JuceCase { juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), { 0x90, 60, 100, 0 }, 3 },
    JuceCase { juce::MidiMessage::noteOff (3, 64, (juce::uint8) 0), { 0x82, 64, 0, 0 }, 3 },
    JuceCase { juce::MidiMessage::programChange (1, 5), { 0xc0, 5, 0, 0 }, 2 },
    JuceCase { juce::MidiMessage::channelPressureChange (16, 90), { 0xdf, 90, 0, 0 }, 2 },
    JuceCase { juce::MidiMessage::pitchWheel (1, 0x2000), { 0xe0, 0x00, 0x40, 0 }, 3 },
    JuceCase { juce::MidiMessage::controllerEvent (2, 7, 127), { 0xb1, 7, 127, 0 }, 3 }),
    [] (const auto& info) { return TestNames::fromText (info.param.juceMessage.getDescription().toStdString()); });

TEST (ExtendedMidiMessage, LongMessageKeepsItsFirstThreeBytes)
{
    // JUCE adds the 0xf0 in front and the 0xf7 behind, so the message has six bytes, of which
    // 0xf0, 0x41 and 0x10 are kept.
    const juce::uint8 sysex[] { 0x41, 0x10, 0x42, 0x12 };
    const ExtendedMidiMessage message (juce::MidiMessage::createSysExMessage (sysex, 4));
    EXPECT_EQ (message, (ExtendedMidiMessage { 0xf0, 0x41, 0x10, 0 }));
}

TEST (ExtendedMidiMessage, BytesPastAShortMessageAreZero)
{
    // The message is a single byte long, so the data bytes must be filled with zeros instead of
    // being read from behind its end.
    EXPECT_EQ (ExtendedMidiMessage (juce::MidiMessage (0xf8)), (ExtendedMidiMessage { 0xf8, 0, 0, 0 }));
    EXPECT_EQ (midiMessageToInteger (juce::MidiMessage (0xf8)), 0xf8u);
}

struct ToIntegerCase
{
    juce::MidiMessage message;
    std::uint32_t expected;
};

class MidiMessageToInteger : public ::testing::TestWithParam<ToIntegerCase> {};

TEST_P (MidiMessageToInteger, PacksTheFirstThreeBytes)
{
    EXPECT_EQ (midiMessageToInteger (GetParam().message), GetParam().expected);
}

// The first case is 0x80 + 64 * 256 = 16512. The program change has no third byte, which leaves
// 0x7f above 0xc9, and three bytes of 0xff fill only the lower 24 bits, as there is no detune.
INSTANTIATE_TEST_SUITE_P (ExtendedMidiMessage, MidiMessageToInteger, ::testing::Values (
    ToIntegerCase { juce::MidiMessage (0x80, 64, 0), 16512u },
    ToIntegerCase { juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 6569104u },
    ToIntegerCase { juce::MidiMessage::programChange (10, 127), 0x7fc9u },
    ToIntegerCase { juce::MidiMessage (0xff, 0xff, 0xff), 0xffffffu }),
    [] (const auto& info) { return TestNames::fromText (info.param.message.getDescription().toStdString()); });

struct NoteMeaningCase
{
    const char* name;
    ExtendedMidiMessage message;
    bool startsNote, endsNote;
};

class MidiNoteMeaning : public ::testing::TestWithParam<NoteMeaningCase> {};

// Every synth and the note bookkeeping decide with these two, so a velocity-0 note-on must end
// the note everywhere and start it nowhere.
TEST_P (MidiNoteMeaning, StartsOrEndsANoteAsMidiSays)
{
    const auto& param = GetParam();
    EXPECT_EQ (param.message.startsNote(), param.startsNote);
    EXPECT_EQ (param.message.endsNote(), param.endsNote);
}

// Velocity 1 is the least that starts a note. The statuses carry various channels, which must not
// matter, and the last three cases show that a message may do neither.
INSTANTIATE_TEST_SUITE_P (ExtendedMidiMessage, MidiNoteMeaning, ::testing::Values (
    NoteMeaningCase { "NoteOn", { 0x93, 60, 1, 0 }, true, false },
    NoteMeaningCase { "NoteOnWithVelocity0", { 0x9f, 60, 0, 0 }, false, true },
    NoteMeaningCase { "NoteOff", { 0x80, 60, 64, 0 }, false, true },
    NoteMeaningCase { "NoteOffWithVelocity0", { 0x8a, 0, 0, 0 }, false, true },
    NoteMeaningCase { "PolyPressure", { 0xa0, 60, 0, 0 }, false, false },
    NoteMeaningCase { "ControlChange", { 0xb0, 64, 127, 0 }, false, false },
    NoteMeaningCase { "SystemByte", { 0xf8, 0, 0, 0 }, false, false }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (ExtendedMidiMessage, PitchBendAssemblesFourteenBitsLeastSignificantFirst)
{
    // The first data byte holds the low 7 bits and the second the high 7: 0x40 * 128 = 8192 is the
    // centre, and 127 * 128 + 127 = 16383 the top.
    EXPECT_EQ ((ExtendedMidiMessage { 0xe0, 0x00, 0x40, 0 }).pitchBendValue(), 8192);
    EXPECT_EQ ((ExtendedMidiMessage { 0xe5, 0x7f, 0x7f, 0 }).pitchBendValue(), 16383);
    EXPECT_EQ ((ExtendedMidiMessage { 0xe5, 0x01, 0x00, 0 }).pitchBendValue(), 1);
    EXPECT_EQ ((ExtendedMidiMessage { 0xe5, 0x00, 0x01, 0 }).pitchBendValue(), 128);
}

TEST (ExtendedMidiMessage, MadeMessagesCarryTheirChannelAndKey)
{
    // Channels count from 0 here, so 15 is the last one and gives the status 0x8f.
    EXPECT_EQ (ExtendedMidiMessage::noteOffFor (15, 127), (ExtendedMidiMessage { 0x8f, 127, 0, 0 }));
    EXPECT_EQ (ExtendedMidiMessage::controlChangeFor (9, Midi::sustainPedal, 0), (ExtendedMidiMessage { 0xb9, 64, 0, 0 }));
    EXPECT_EQ ((ExtendedMidiMessage { 0xb9, 64, 0, 0 }).channel(), 9);
    EXPECT_EQ ((ExtendedMidiMessage { 0xb9, 64, 0, 0 }).kind(), Midi::controlChange);
}

TEST (ExtendedMidiMessage, MasterTuningInCentsFromTheStandardA)
{
    EXPECT_NEAR (Midi::centsFromStandardTuning (440.0), 0.0, 1e-9);
    EXPECT_NEAR (Midi::centsFromStandardTuning (880.0), 1200.0, 1e-9);
    EXPECT_NEAR (Midi::centsFromStandardTuning (220.0), -1200.0, 1e-9);
    // 1200 * log2 (442 / 440) is about 7.85 cents.
    EXPECT_NEAR (Midi::centsFromStandardTuning (442.0), 7.85, 0.01);
}
