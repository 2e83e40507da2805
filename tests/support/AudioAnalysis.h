#pragma once
// Measurements on rendered audio for tests: onsets, levels and pitch.

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>

namespace AudioAnalysis
{
    /** Index of the first sample whose magnitude exceeds the threshold, in any channel. */
    std::optional<int> firstSampleAbove (const juce::AudioBuffer<float>& buffer, float threshold, int from = 0);

    float peak (const juce::AudioBuffer<float>& buffer, int start, int numSamples);

    /** How many samples later the same sound starts in the audio than in the reference, 0 to
        maxDelay: the delay at which the audio matches the reference's start best (least squares
        on channel 0, over the reference's first samples; the audio needs maxDelay samples more).
        Unlike a threshold, it does not depend on how a note's first samples rise. */
    int delayAgainst (const juce::AudioBuffer<float>& audio, const juce::AudioBuffer<float>& reference, int maxDelay);

    /** Period in samples of the signal's fundamental near the expected period, measured over
        many periods of channel 0 by autocorrelation with parabolic refinement. */
    double measurePeriod (const juce::AudioBuffer<float>& buffer, int start, int numSamples, double expectedPeriod);

    /** The median of the periods measured in consecutive windows: a captured signal may have a
        dropout or two, which spoil the windows they fall in but not the median. */
    double medianPeriod (const juce::AudioBuffer<float>& buffer, int start, int numSamples, double expectedPeriod, int windowLength = 4800);

    /** Pitch difference in cents of a signal with the first period against one with the second. */
    double centsBetween (double referencePeriod, double period);
}
