#include "app/ParentChecker.h"

#include "util/Misc.h"

#include <unistd.h>

namespace
{
    const char* const quitMessage = "juce::Process parent (%zu) seems to have terminated, quitting";
    constexpr int checkIntervalMs = 5000;
}

ParentChecker::ParentChecker (int processId, juce::JUCEApplicationBase& app)
    : juce::Thread ("ParentChecker"), application (app), trackedProcessId (processId)
{
}

ParentChecker::~ParentChecker()
{
    // Its wait ends at once when asked to stop; JUCE would kill it after a limit.
    stopThread (-1);
}

void ParentChecker::run()
{
    if (threadShouldExit())
        return;

    while (getppid() == trackedProcessId)
    {
        wait (checkIntervalMs);
        if (threadShouldExit())
            return;
    }

    writeToLog (juce::String (quitMessage).replace ("%zu", juce::String (trackedProcessId)), logInfo);
    application.quit();  // only posts the request to the message thread
}
