// The settings dialog's list of active MIDI inputs on the engine's JACK device (the suite's
// JACK server): a JACK MIDI source that plays is listed, ticked, and switched by its tick.
#include "app/MainComponent.h"
#include "ChildProcess.h"
#include "FreePortConfiguration.h"
#include "Polling.h"
#include "ui/MidiInputList.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace vantorel;

TEST (MidiInputList, ListsTheJackMidiInputThatPlaysAsActiveAndSwitchesIt)
{
    const Polling::MessageLoop messageLoop;
    MainComponent component (onFreePorts(), {}, [] (juce::OwnedArray<juce::AudioIODeviceType>& types, juce::AudioIODeviceCallback& path,
                                                    JackAudioDevices::MidiReceiver* jackMidi)
                             {
                                 types.add (JackAudioDevices::createType (jackMidi, &path).release());
                             });
    ASSERT_NE (component.getDeviceManager().getCurrentAudioDevice(), nullptr) << "the suite's JACK server (JACK_DEFAULT_SERVER)";

    const auto name = "vantorel-list-" + std::to_string (getpid());
    ChildProcess::Options options;
    options.arguments = { "jack_midiseq", name, "24000", "0", "69", "4800" };
    const int sequencer = ChildProcess::spawn (options);
    ASSERT_GT (sequencer, 0);

    MidiInputList list (component.getDeviceManager(), component.getMidiDevices());
    const auto rowOf = [&]
    {
        for (int row = 0; row < list.getNumRows(); ++row)
            if (list.rowName (row) == "out")
                return row;
        return -1;
    };
    // Plugged in: listed, and ticked (every input present is enabled).
    ASSERT_TRUE (Polling::eventually ([&] { return rowOf() >= 0 && list.isRowEnabled (rowOf()); }, messageLoop));
    const auto source = juce::String (name) + ":out";
    EXPECT_TRUE (component.getMidiDevices().isInputEnabled (source));

    list.toggleRow (rowOf());
    EXPECT_FALSE (list.isRowEnabled (rowOf()));
    EXPECT_FALSE (component.getMidiDevices().isInputEnabled (source));
    list.toggleRow (rowOf());
    EXPECT_TRUE (list.isRowEnabled (rowOf()));

    ChildProcess::stop (sequencer, std::chrono::seconds (5));
    EXPECT_TRUE (Polling::eventually ([&] { return rowOf() < 0; }, messageLoop));
}
