// GoogleTest entry with JUCE's message manager and a quiet logger set up.
#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    // Components with an audio device manager must not start a JACK server of their own.
    setenv ("JACK_NO_START_SERVER", "1", 0);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
