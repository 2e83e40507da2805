/*
 * Converts a short MIDI message with a detune in cents between its four bytes, a 32-bit integer
 * and juce::MidiMessage. The integer keeps all four bytes, so fromInteger restores what toInteger
 * packed; the JUCE form has no place for the detune and loses it.
 */
#include "events/ExtendedMidiMessage.h"

namespace vantorel
{

ExtendedMidiMessage::ExtendedMidiMessage (std::uint8_t s, std::uint8_t d1, std::uint8_t d2, std::uint8_t x) noexcept
    : status (s), data1 (d1), data2 (d2), detuneCents (static_cast<std::int8_t> (x))
{
}

ExtendedMidiMessage::ExtendedMidiMessage (const juce::MidiMessage& message) noexcept
    : status (0), data1 (0), data2 (0), detuneCents (0)
{
    // Bytes past the message's size are not initialised inside juce::MidiMessage.
    const auto* raw = message.getRawData();
    const int size = message.getRawDataSize();
    // Bytes the message lacks stay zero, and those after the third are left out.
    if (size > 0) status = raw[0];
    if (size > 1) data1 = raw[1];
    if (size > 2) data2 = raw[2];
}

int ExtendedMidiMessage::getLength() const noexcept
{
    // JUCE's lookup expects a status byte with a fixed length, which data bytes, f0 and f7 are
    // not.
    if (status < 0x80 || status == 0xf0 || status == 0xf7)
        return 1;
    return juce::MidiMessage::getMessageLengthFromFirstByte (status);
}

juce::MidiMessage ExtendedMidiMessage::toMidiMessage() const
{
    const std::uint8_t bytes[] { status, data1, data2 };
    return juce::MidiMessage (bytes, getLength(), 0.0);
}

std::uint32_t ExtendedMidiMessage::toInteger() const noexcept
{
    // The status is the lowest byte: 90 3c 64 with detune -1 becomes 0xff643c90.
    return static_cast<std::uint32_t> (status)
         | static_cast<std::uint32_t> (data1) << 8
         | static_cast<std::uint32_t> (data2) << 16
         | static_cast<std::uint32_t> (static_cast<std::uint8_t> (detuneCents)) << 24;
}

ExtendedMidiMessage ExtendedMidiMessage::fromInteger (std::uint32_t packed) noexcept
{
    return { static_cast<std::uint8_t> (packed),
             static_cast<std::uint8_t> (packed >> 8),
             static_cast<std::uint8_t> (packed >> 16),
             static_cast<std::uint8_t> (packed >> 24) };
}

ExtendedMidiMessage ExtendedMidiMessage::noteOffFor (int channel, int key) noexcept
{
    // The masks keep a channel out of the status bits and a key below 128: channel 16 wraps to 0.
    return { static_cast<std::uint8_t> (Midi::noteOff | (channel & 0x0f)), static_cast<std::uint8_t> (key & 0x7f), 0, 0 };
}

ExtendedMidiMessage ExtendedMidiMessage::controlChangeFor (int channel, int controller, int value) noexcept
{
    return { static_cast<std::uint8_t> (Midi::controlChange | (channel & 0x0f)), static_cast<std::uint8_t> (controller & 0x7f),
             static_cast<std::uint8_t> (value & 0x7f), 0 };
}

std::uint32_t midiMessageToInteger (const juce::MidiMessage& message) noexcept
{
    // The detune is zero here, so the top byte is too.
    return ExtendedMidiMessage (message).toInteger();
}

} // namespace vantorel
