#pragma once
// The engine's MIDI message: a three-byte channel message plus one extra byte that a
// note-on uses as its detune in cents. Four bytes, trivially copyable, so that it
// travels inside scheduled events and per-block MIDI buffers by plain copy; nothing
// here allocates except the conversion to juce::MidiMessage.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <type_traits>

struct ExtendedMidiMessage
{
    ExtendedMidiMessage() noexcept = default;
    ExtendedMidiMessage (std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint8_t extra) noexcept;

    /** The first three raw bytes (zero past the message's length); extra is 0. */
    explicit ExtendedMidiMessage (juce::MidiMessage message) noexcept;

    /** The channel message without the extra byte, as long as its status byte says. Allocates nothing
        for short messages but is not meant for the audio thread. */
    juce::MidiMessage toMidiMessage() const;

    /** Status in bits 0-7, data 1 in 8-15, data 2 in 16-23, extra in 24-31. On the wire this
        word is written as a signed decimal, so a negative detune gives a negative number. */
    std::uint32_t toInteger() const noexcept;
    static ExtendedMidiMessage fromInteger (std::uint32_t packed) noexcept;

    /** Message length implied by the status byte; 1 for bytes that start no short message. */
    int getLength() const noexcept;

    bool operator== (const ExtendedMidiMessage&) const noexcept = default;

    // No member initialisers: the message sits in the payload union of a scheduled event,
    // which must stay trivially constructible. Value-initialise ({}) for zeros.
    std::uint8_t status;
    std::uint8_t data1;
    std::uint8_t data2;
    std::int8_t extra;          // detune in cents for note-ons, ignored otherwise
};

static_assert (sizeof (ExtendedMidiMessage) == 4);
static_assert (std::is_trivial_v<ExtendedMidiMessage>);

/** One MIDI message for a synthesizer's per-block buffer, at a sample offset inside the block. */
struct TimeStampedMidiMessage
{
    ExtendedMidiMessage message;
    std::int32_t sampleOffset = 0;      // 0 <= offset < block length
};

static_assert (sizeof (TimeStampedMidiMessage) == 8);
static_assert (std::is_trivially_copyable_v<TimeStampedMidiMessage>);
