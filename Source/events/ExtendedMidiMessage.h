#pragma once
// The engine's MIDI message: a three-byte channel message plus one extra byte that a
// note-on uses as its detune in cents. Four bytes, trivially copyable, so that it
// travels inside scheduled events and per-block MIDI buffers by plain copy; nothing
// here allocates except the conversion to juce::MidiMessage.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace vantorel
{

/** What the engine takes as given about MIDI, said once. */
namespace Midi
{
    constexpr int numChannels = 16;
    constexpr int numKeys = 128;
    constexpr int numNotes = numChannels * numKeys;     // one per channel and key

    /** The high nibble of a channel message's status byte. */
    enum Kind : std::uint8_t
    {
        noteOff = 0x80, noteOn = 0x90, polyPressure = 0xa0, controlChange = 0xb0,
        programChange = 0xc0, channelPressure = 0xd0, pitchBend = 0xe0
    };

    enum Controller : std::uint8_t
    {
        sustainPedal = 64, allSoundOff = 120, resetAllControllers = 121, allNotesOff = 123
    };

    constexpr int kindOf (std::uint8_t status) noexcept     { return status & 0xf0; }
    constexpr int channelOf (std::uint8_t status) noexcept  { return status & 0x0f; }

    /** A note-on with velocity 0 is a note-off: it ends the note and starts none. */
    constexpr bool startsNote (std::uint8_t status, std::uint8_t velocity) noexcept
    {
        return kindOf (status) == noteOn && velocity > 0;
    }

    constexpr bool endsNote (std::uint8_t status, std::uint8_t velocity) noexcept
    {
        return kindOf (status) == noteOff || (kindOf (status) == noteOn && velocity == 0);
    }

    /** The 14-bit wheel position, 8192 at rest, from the message's two data bytes. */
    constexpr int pitchBendValue (std::uint8_t leastSignificant, std::uint8_t mostSignificant) noexcept
    {
        return mostSignificant << 7 | leastSignificant;
    }

    /** How far a master tuning (the frequency of A above middle C, in Hz) moves every note from
        the standard 440 Hz, in cents. */
    inline double centsFromStandardTuning (double tuningHz) noexcept
    {
        return (std::log2 (tuningHz / 13.75) * 12.0 + 9.0 - 69.0) * 100.0;
    }
}

struct ExtendedMidiMessage
{
    ExtendedMidiMessage() noexcept = default;
    ExtendedMidiMessage (std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint8_t detuneCents) noexcept;

    /** The first three raw bytes (zero past the message's length); the detune is 0. */
    explicit ExtendedMidiMessage (const juce::MidiMessage& message) noexcept;

    /** The channel message without the extra byte, as long as its status byte says. Allocates nothing
        for short messages but is not meant for the audio thread. */
    juce::MidiMessage toMidiMessage() const;

    /** Status in bits 0-7, data 1 in 8-15, data 2 in 16-23, the detune in 24-31. On the wire this
        word is written as a signed decimal, so a negative detune gives a negative number. */
    std::uint32_t toInteger() const noexcept;
    static ExtendedMidiMessage fromInteger (std::uint32_t packed) noexcept;

    /** Message length implied by the status byte; 1 for bytes that start no short message. */
    int getLength() const noexcept;

    int kind() const noexcept                  { return Midi::kindOf (status); }
    int channel() const noexcept               { return Midi::channelOf (status); }
    bool startsNote() const noexcept           { return Midi::startsNote (status, data2); }
    bool endsNote() const noexcept             { return Midi::endsNote (status, data2); }
    int pitchBendValue() const noexcept        { return Midi::pitchBendValue (data1, data2); }

    static ExtendedMidiMessage noteOffFor (int channel, int key) noexcept;
    static ExtendedMidiMessage controlChangeFor (int channel, int controller, int value) noexcept;

    bool operator== (const ExtendedMidiMessage&) const noexcept = default;

    // No member initialisers: the message sits in the payload union of a scheduled event,
    // which must stay trivially constructible. Value-initialise ({}) for zeros.
    std::uint8_t status;
    std::uint8_t data1;
    std::uint8_t data2;
    std::int8_t detuneCents;    // for note-ons, ignored otherwise
};

static_assert (sizeof (ExtendedMidiMessage) == 4);

/** The first three bytes of a message as the published "midi" word packs them (no extra byte). */
std::uint32_t midiMessageToInteger (const juce::MidiMessage& message) noexcept;
static_assert (std::is_trivial_v<ExtendedMidiMessage>);

/** One MIDI message for a synthesizer's per-block buffer, at a sample offset inside the block. */
struct TimeStampedMidiMessage
{
    ExtendedMidiMessage message;
    std::int32_t sampleOffset = 0;      // 0 <= offset < block length
};

static_assert (sizeof (TimeStampedMidiMessage) == 8);
static_assert (std::is_trivially_copyable_v<TimeStampedMidiMessage>);

} // namespace vantorel
