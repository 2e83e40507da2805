#pragma once
// The settings dialog's "Active MIDI inputs": every MIDI input the engine offers, JACK's among
// them (JUCE's own selector lists only the platform's devices, so a JACK MIDI input that plays
// would not be there), each with a tick that switches it. Message thread; it follows the device
// manager's changes while it exists.

#include "devices/MidiDevices.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace vantorel
{

class MidiInputList final : public juce::Component, private juce::ListBoxModel, private juce::ChangeListener
{
public:
    MidiInputList (juce::AudioDeviceManager& manager, MidiDevices& midiDevices);
    ~MidiInputList() override;

    /** The inputs as listed now: name and whether it is enabled. */
    int getNumRows() override { return inputs.size(); }
    juce::String rowName (int row) const { return inputs[row].name; }
    bool isRowEnabled (int row) const;
    /** As a click on the row's tick does. */
    void toggleRow (int row);

    void resized() override;

private:
    void refresh();
    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override;
    void listBoxItemClicked (int row, const juce::MouseEvent&) override { toggleRow (row); }
    void changeListenerCallback (juce::ChangeBroadcaster*) override { refresh(); }

    juce::AudioDeviceManager& deviceManager;
    MidiDevices& midi;
    juce::Array<juce::MidiDeviceInfo> inputs;
    juce::Label title { {}, "Active MIDI inputs:" };
    juce::ListBox list { "Active MIDI inputs", this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiInputList)
};

} // namespace vantorel
