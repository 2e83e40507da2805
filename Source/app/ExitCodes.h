#pragma once
// Exit codes of the engine process; docs/operations.md lists them.

#include <juce_events/juce_events.h>

namespace vantorel
{

enum ExitCode
{
    exitNormally = 0,
    exitUnusableConfiguration = 2, // a bad configuration, a missing --config file, a SoundFont that cannot be loaded (logged)
    exitCannotBind = 3,            // a control socket could not be bound
    exitAnotherInstance = 4,       // another engine is running on this machine
    exitStartupFailure = 5         // start-up failed in an unforeseen way (a socket or device exception)
};

/** Sets the application's exit code and asks JUCE to quit; does nothing when there is no
    application (tests). Any thread. */
inline void quitWithExitCode (ExitCode code)
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
    {
        application->setApplicationReturnValue (code);
        juce::JUCEApplicationBase::quit();
    }
}

} // namespace vantorel
