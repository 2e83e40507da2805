#pragma once
// Watchdog thread: quits the application when the engine's parent process is no longer the one
// the host named. The end of that process is learnt at once through a process file descriptor
// (pidfd) where the system has them; the periodic getppid() check stays as the fallback and for
// a tracked process that is not the parent. Owned by the application object; its thread only
// waits, reads getppid() and posts the quit request.

#include <juce_events/juce_events.h>

namespace vantorel
{

class ParentChecker : public juce::Thread
{
public:
    ParentChecker (int processId, juce::JUCEApplicationBase& application);
    /** Stops the thread as stop() does. */
    ~ParentChecker() override;

    /** Wakes the thread and waits for it to end (promptly: it only waits). Any thread but its own. */
    void stop();

    void run() override;

private:
    /** Waits for the tracked process to end, for stop() or for the check interval; true when the
        process has ended. */
    bool waitForTheTrackedProcess (int processDescriptor);

    juce::JUCEApplicationBase& application;
    const int trackedProcessId;
    int wakeDescriptor = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ParentChecker)
};

} // namespace vantorel
