#pragma once
// Measurements on rendered audio for tests: onsets, levels and pitch.

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>

namespace AudioAnalysis
{
    /** Index of the first sample whose magnitude exceeds the threshold, in any channel. */
    std::optional<int> firstSampleAbove (const juce::AudioBuffer<float>& buffer, float threshold, int from = 0);

    float peak (const juce::AudioBuffer<float>& buffer, int start, int numSamples);

    /** Period in samples of the signal's fundamental near the expected period, measured over
        many periods of channel 0 by autocorrelation with parabolic refinement. */
    double measurePeriod (const juce::AudioBuffer<float>& buffer, int start, int numSamples, double expectedPeriod);

    /** The median of the periods measured in consecutive windows: a captured signal may have a
        dropout or two, which spoil the windows they fall in but not the median. */
    double medianPeriod (const juce::AudioBuffer<float>& buffer, int start, int numSamples, double expectedPeriod, int windowLength = 4800);

    /** Pitch difference in cents of a signal with the first period against one with the second. */
    double centsBetween (double referencePeriod, double period);
}
