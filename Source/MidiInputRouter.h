#pragma once
// Routes MIDI from the enabled input devices to the engine and collects it for the MIDI monitor.
// handleIncomingMidiMessage runs on the MIDI input thread of each device; handOverToMonitor runs
// on the message thread when the main component's async update fires.

#include <juce_audio_devices/juce_audio_devices.h>

class Vantorel;

class MidiInputRouter
{
public:
    explicit MidiInputRouter (Vantorel& engine);

    /** MIDI input thread. */
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message);

    /** Message thread: gives the messages collected so far to the MIDI monitor. */
    void handOverToMonitor();

private:
    Vantorel& engine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiInputRouter)
};
