#pragma once
// The MIDI devices the engine offers: JUCE's own (the ALSA sequencer's, where the machine has
// one) followed, while the engine plays on a JACK server, by the MIDI output ports of the other
// JACK clients. Inputs are switched on and off here whatever their kind: JUCE's through the
// device manager (their messages reach the MIDI input callback), JACK's by connecting them to the
// engine's JACK MIDI port. A JACK input stays enabled across a reopened device: the wish is kept
// here and applied to each new device. Every JUCE input switched off is named to onInputStopped;
// a JACK input that stops is told to the MIDI receiver of the JACK device type instead.
// Message thread throughout.

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

namespace vantorel
{

class MidiDevices
{
public:
    /** JUCE's device list for inputs (true) or outputs (false). */
    using PlatformDeviceList = std::function<juce::Array<juce::MidiDeviceInfo> (bool isInput)>;

    explicit MidiDevices (juce::AudioDeviceManager& deviceManager);

    juce::Array<juce::MidiDeviceInfo> getAvailableDevices (bool isInput) const;
    void setInputEnabled (const juce::String& identifier, bool enabled);
    /** Whether the input is switched on: a JACK one is while its port is connected to the
        engine's (or waits for its port to come back); JUCE's as the device manager has it. */
    bool isInputEnabled (const juce::String& identifier) const;
    /** An input gone from the list. A JUCE one is switched off; a JACK one is left alone: its
        device told the MIDI receiver when the port went, and the port may come back. */
    void inputUnplugged (const juce::String& identifier);

    /** After every device change: the JACK inputs enabled before are enabled on the device now open. */
    void followAudioDevice();

    /** Where JUCE's lists come from: juce::MidiInput/MidiOutput unless a test sets its own. */
    void setPlatformDeviceList (PlatformDeviceList list) { platformList = std::move (list); }

    /** Called with the identifier of every JUCE input switched off (enabled or not before). */
    std::function<void (const juce::String& identifier)> onInputStopped;

private:
    juce::AudioDeviceManager& deviceManager;
    juce::StringArray enabledJackInputs;
    PlatformDeviceList platformList;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiDevices)
};

} // namespace vantorel
