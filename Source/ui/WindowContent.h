#pragma once
// What the main window shows and the window actions the host asks for. Message thread: the
// buttons, the status labels and the two live lists (refreshed by the status timer, reading
// the engine's state without locks), the layout, and the auxiliary windows it opens (scheduler
// monitor, latency tester; the MIDI monitor through a hook). Window actions arrive on the
// responder thread, run on the message thread while the caller waits, and give up when the
// engine shuts down. Without an X server no window has a peer: the actions then only log. With
// a display, a message-thread timer makes sure no X event is left unhandled in the client
// library's queue (see the .cpp).

#include "devices/AudioDevices.h"
#include "ui/EngineLists.h"

#include "util/MessageThreadGate.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>

namespace vantorel
{

class LatencyTesterWindow;
class SchedulerWindow;
class Vantorel;

class WindowContent
{
public:
    WindowContent (juce::Component& content, Vantorel& engine, AudioDevices& audioDevices);
    ~WindowContent();

    /** False on a machine without an X server. */
    static bool hasDisplay();

    // Any thread; each waits for the message thread.
    void bringToFront();
    void hide();
    void showSettings (bool showMidiInputs);
    /** Any thread, at once: the test tone into the running device. */
    void playTestSound();

    /** Message thread, at the start of the engine's destruction: pending actions stop waiting. */
    void shutDown();

    //==============================================================================
    // Message thread.
    void paint (juce::Graphics& g);
    void resized();

    /** The status timer's tick: CPU, dropout and recording labels, and both lists repainted. */
    void refreshStatus();
    /** The scheduler's change message: the pending count, and the monitor's rows when open. */
    void schedulerChanged();

    void showSchedulerWindow();
    void showMidiMonitorWindow();
    void showLatencyTester();

    /** Opens the MIDI monitor (its window belongs to the MIDI input side); unset, the button only logs. */
    std::function<void()> onShowMidiMonitor;

    SchedulerWindow* getSchedulerWindow() const noexcept { return schedulerWindow.get(); }
    LatencyTesterWindow* getLatencyTesterWindow() const noexcept { return latencyTesterWindow.get(); }

private:
    /** Runs the action on the message thread and waits for it; gives up when the engine shuts down. */
    bool doOnMessageThread (std::function<void()> action);
    /** A window action on the message thread, or only a log line when there is no display. */
    void doWindowAction (const char* name, std::function<void()> action);

    void addWidgets();
    void closeLatencyTester();

    juce::Component& content;
    Vantorel& engine;
    AudioDevices& audioDevices;
    MessageThreadGate messageThread;
    std::unique_ptr<juce::Timer> strandedEventWake;

    // Made only with a display: the first widget makes JUCE's Desktop, which starts a child
    // process to look for a theme.
    struct Widgets;
    std::unique_ptr<Widgets> widgets;
    std::unique_ptr<SchedulerWindow> schedulerWindow;
    std::unique_ptr<LatencyTesterWindow> latencyTesterWindow, retiredLatencyTester;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WindowContent)
};

} // namespace vantorel
