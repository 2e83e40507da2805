#include "slots/CompressorAudioSource.h"

#include <cmath>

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
    envelopes[0] = envelopes[1] = 0.0f;
    previousGain = outputGain;
}

float CompressorAudioSource::timeConstant (float milliseconds) const noexcept
{
    const double expFactor = -2.0 * juce::MathConstants<double>::pi * 1000.0 / sampleRate;
    return milliseconds < 1.0e-3f ? 0.0f : (float) std::exp (expFactor / milliseconds);
}

void CompressorAudioSource::setThreshold (float decibels) noexcept
{
    thresholdDecibels = decibels;
    threshold = juce::Decibels::decibelsToGain (thresholdDecibels, -200.0f);
    thresholdInverse = 1.0f / threshold;
}

void CompressorAudioSource::setRatio (float newRatio) noexcept
{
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

void CompressorAudioSource::compress (float* samples, int numSamples, float& envelope) const noexcept
{
    // A peak follower with separate attack and release, then the gain above the threshold.
    float y = envelope;
    const float exponent = ratioInverse - 1.0f;
    for (int i = 0; i < numSamples; ++i)
    {
        const float input = samples[i];
        const float level = std::abs (input);
        const float constant = level > y ? attackConstant : releaseConstant;
        y = level + constant * (y - level);
        const float gain = y < threshold ? 1.0f : std::pow (y * thresholdInverse, exponent);
        samples[i] = gain * input;
    }
    envelope = y;
}

void CompressorAudioSource::setMakeUpGain (float decibels) noexcept
{
    outputGain = decibels <= -100.0f ? 0.0f : std::pow (10.0f, decibels * 0.05f);
}

void CompressorAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (bypassed.load (std::memory_order_relaxed))
        return;

    auto& buffer = *info.buffer;
    buffer.setNotClear();
    const int numChannels = std::min (2, buffer.getNumChannels());

    for (int channel = 0; channel < numChannels; ++channel)
        compress (buffer.getWritePointer (channel, info.startSample), info.numSamples, envelopes[channel]);

    if (outputGain != previousGain)
    {
        for (int channel = 0; channel < numChannels; ++channel)
            buffer.applyGainRamp (channel, info.startSample, info.numSamples, previousGain, outputGain);
        previousGain = outputGain;
    }
    else if (outputGain != 1.0f)
    {
        for (int channel = 0; channel < numChannels; ++channel)
            buffer.applyGain (channel, info.startSample, info.numSamples, outputGain);
    }
}
