// GoogleTest entry for the window tests: JUCE's message manager on this thread, connected to
// the test run's own Xvfb display (VANTOREL_XVFB_DISPLAY); the tests skip without one.
#include "ui/XServer.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace vantorel;

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    setenv ("JACK_NO_START_SERVER", "1", 0);
    if (const char* display = std::getenv ("VANTOREL_XVFB_DISPLAY"); display != nullptr && *display != 0)
        setenv ("DISPLAY", display, 1);
    else
        unsetenv ("DISPLAY");
    internWindowManagerAtoms();   // as the engine does before JUCE meets the X server
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
