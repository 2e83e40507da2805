#pragma once
// What the main window shows and the window actions the host asks for (bring to front, hide,
// the settings dialog, the test sound). Actions arrive on the responder thread, run on the
// message thread while the caller waits, and give up when the engine shuts down. Without an X
// server no window has a peer: the actions then only log. With a display, a message-thread
// timer makes sure no X event is left unhandled in the client library's queue (see the .cpp).

#include "MessageThreadGate.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>

class WindowContent
{
public:
    WindowContent (juce::Component& content, juce::AudioDeviceManager& deviceManager);
    ~WindowContent();

    /** False on a machine without an X server. */
    static bool hasDisplay();

    // Any thread; each waits for the message thread.
    void bringToFront();
    void hide();
    void showSettings (bool showMidiInputs);
    void playTestSound();

    /** Message thread, at the start of the engine's destruction: pending actions stop waiting. */
    void shutDown();

    void paint (juce::Graphics& g);

private:
    /** Runs the action on the message thread and waits for it; gives up when the engine shuts down. */
    bool doOnMessageThread (std::function<void()> action);
    /** A window action on the message thread, or only a log line when there is no display. */
    void doWindowAction (const char* name, std::function<void()> action);

    struct StrandedEventWake;

    juce::Component& content;
    juce::AudioDeviceManager& deviceManager;
    MessageThreadGate messageThread;
    std::unique_ptr<juce::Timer> strandedEventWake;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WindowContent)
};
