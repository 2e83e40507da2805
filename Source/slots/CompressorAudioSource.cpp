/*
 * Lowers samples whose followed peak reaches the threshold, then applies make-up gain. The setters
 * keep derived values beside the settings; BlockPass copies them when a block starts, and finish
 * writes the followers back. The equalizer's combined loop uses the same BlockPass, so a change
 * there affects both paths.
 */
#include "slots/CompressorAudioSource.h"

#include <cmath>

namespace vantorel
{

CompressorAudioSource::CompressorAudioSource()
{
    // Ratio 1 at a 0 dB threshold leaves every sample as it is.
    setThreshold (0.0f);
    setRatio (1.0f);
}

void CompressorAudioSource::prepareToPlay (int, double newSampleRate)
{
    sampleRate = newSampleRate;
    attackConstant = timeConstant (attackMs);
    releaseConstant = timeConstant (releaseMs);
    // Silent followers and a make-up gain already at its target: the first block starts without a
    // glide.
    envelopes[0] = envelopes[1] = 0.0f;
    previousGain = outputGain;
}

float CompressorAudioSource::timeConstant (float milliseconds) const noexcept
{
    const double expFactor = -2.0 * juce::MathConstants<double>::pi * 1000.0 / sampleRate;
    // At 44100 Hz, 1 ms gives exp(-0.1425), about 0.867, the share of the old distance to the
    // level kept per sample. Near-zero times give 0, so the follower jumps straight to the level
    // and nothing is divided by zero.
    return milliseconds < 1.0e-3f ? 0.0f : (float) std::exp (expFactor / milliseconds);
}

void CompressorAudioSource::setThreshold (float decibels) noexcept
{
    thresholdDecibels = decibels;
    // The -200 dB floor maps to a gain of 0, whose inverse is infinite; any setting above it has a
    // finite inverse.
    threshold = juce::Decibels::decibelsToGain (thresholdDecibels, -200.0f);
    thresholdInverse = 1.0f / threshold;
}

void CompressorAudioSource::setRatio (float newRatio) noexcept
{
    // Below 1 the exponent 1/ratio - 1 would turn positive and boost loud samples; a ratio of 4
    // gives -0.75.
    ratio = std::max (1.0f, newRatio);
    ratioInverse = 1.0f / ratio;
}

void CompressorAudioSource::setAttack (float milliseconds) noexcept
{
    attackMs = milliseconds;
    attackConstant = timeConstant (attackMs);
}

void CompressorAudioSource::setRelease (float milliseconds) noexcept
{
    releaseMs = milliseconds;
    releaseConstant = timeConstant (releaseMs);
}

void CompressorAudioSource::setMakeUpGain (float decibels) noexcept
{
    outputGain = decibels <= -100.0f ? 0.0f : std::pow (10.0f, decibels * 0.05f);
}

template <int numChannels>
void CompressorAudioSource::compress (float* const* channels, int numSamples) noexcept
{
    // Both channels in one loop: their followers are independent chains that run side by side.
    BlockPass pass (*this, numSamples);
    float* samples[numChannels];   // held here, where the stores cannot reach them
    for (int c = 0; c < numChannels; ++c)
        samples[c] = channels[c];
    for (int i = 0; i < numSamples; ++i)
        for (int c = 0; c < numChannels; ++c)
            samples[c][i] = pass.next (c, samples[c][i]);
    pass.finish (*this);
}

void CompressorAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (bypassed.load (std::memory_order_relaxed))
        return;

    auto& buffer = *info.buffer;
    const int numChannels = std::min (2, buffer.getNumChannels());
    if (numChannels == 0 || info.numSamples <= 0)
    {
        // With no samples to glide over, the make-up gain counts as arrived.
        previousGain = outputGain;
        return;
    }

    buffer.setNotClear();
    float* channels[2] = { buffer.getWritePointer (0, info.startSample),
                           numChannels > 1 ? buffer.getWritePointer (1, info.startSample) : nullptr };
    if (numChannels == 2)
        compress<2> (channels, info.numSamples);
    else
        compress<1> (channels, info.numSamples);
}

} // namespace vantorel
