#pragma once
// Watchdog thread: quits the application when the engine's parent process is no
// longer the one the host named. Owned by the application object; its thread only
// sleeps, reads getppid() and posts the quit request.

#include <juce_events/juce_events.h>

class ParentChecker : public juce::Thread
{
public:
    ParentChecker (int processId, juce::JUCEApplicationBase& application);
    ~ParentChecker() override;

    void run() override;

private:
    juce::JUCEApplicationBase& application;
    const int trackedProcessId;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ParentChecker)
};
