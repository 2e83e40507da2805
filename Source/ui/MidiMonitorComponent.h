#pragma once
// The MIDI monitor: a text log of the messages the MIDI inputs delivered, and the four switches
// of the MIDI input router as toggle buttons. Message thread only: the router's pending messages
// reach add through the main component's async update. The window hides on close and keeps its
// text for the next opening.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>

namespace vantorel
{

class MidiMonitorComponent : public juce::Component
{
public:
    /** The flags the toggles write; each starts on, as the toggles do. Play is switched through
        a call: switched off, it also lets go of what the inputs hold. */
    struct Switches
    {
        std::atomic<bool>& publish;
        std::function<void (bool)> setPlay;
        std::atomic<bool>& display;
        std::atomic<bool>& ignoreClock;
    };

    explicit MidiMonitorComponent (Switches switches);

    /** One line per message at the end of the text. */
    void add (juce::Array<juce::MidiMessage>& messages);
    void clear();

    /** "12 250  Note on C3 Velocity 100 Channel 1": whole seconds, milliseconds without
        padding, two spaces, the message's description. */
    static juce::String lineFor (const juce::MidiMessage& message);

    void resized() override;

    const juce::TextEditor& getText() const noexcept { return messages; }

private:
    void addToggle (juce::ToggleButton& button, std::atomic<bool>& flag);

    juce::Label title { {}, "Incoming MIDI Messages" };
    juce::ToggleButton publishButton { "Publish" }, playButton { "Play" }, displayButton { "Display" },
                       ignoreClockButton { "Ignore MIDI Clock" };
    juce::TextButton clearButton { "Clear" }, copyButton { "Copy" };
    juce::TextEditor messages { "MIDI Messages " };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiMonitorComponent)
};

class MidiMonitorWindow : public juce::DocumentWindow
{
public:
    /** Placed on the desktop only when there is a display. */
    MidiMonitorWindow (MidiMonitorComponent::Switches switches, bool withPeer);

    /** Hides the window: the next opening shows this same one, its text kept. */
    void closeButtonPressed() override;

    MidiMonitorComponent& getMonitor() noexcept { return *component; }

private:
    MidiMonitorComponent* component;   // owned as the window's content

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiMonitorWindow)
};

} // namespace vantorel
