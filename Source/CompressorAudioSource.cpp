/*
 * Compresses up to two channels in place, sample by sample, and then applies a make-up gain. A
 * gain change is spread over one block by a ramp from previousGain, which prevents a click.
 */
#include "CompressorAudioSource.h"

#include <cmath>

CompressorAudioSource::CompressorAudioSource()
{
    // Ratio 1 at a 0 dB threshold leaves every sample as it is.
    compressor.setThreshold (0.0f);
    compressor.setRatio (1.0f);
    compressor.setAttack (1.0f);
    compressor.setRelease (100.0f);
}

void CompressorAudioSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    compressor.prepare ({ sampleRate, (juce::uint32) std::max (1, samplesPerBlockExpected), 2 });
    // Playback starts at the current gain, without a ramp from an old one.
    previousGain = outputGain;
}

void CompressorAudioSource::setMakeUpGain (float decibels) noexcept
{
    // Decibels become a factor of 10^(dB/20): 6 dB gives about 2.0 and -6 dB about 0.5. At -100 dB
    // and below the output is fully silent.
    outputGain = decibels <= -100.0f ? 0.0f : std::pow (10.0f, decibels * 0.05f);
}

void CompressorAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    // Bypassing leaves previousGain alone, so a gain changed meanwhile is ramped in by the first
    // block after it.
    if (bypassed.load (std::memory_order_relaxed))
        return;

    auto& buffer = *info.buffer;
    buffer.setNotClear();
    const int numChannels = std::min (2, buffer.getNumChannels());

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel, info.startSample);
        for (int i = 0; i < info.numSamples; ++i)
            samples[i] = compressor.processSample (channel, samples[i]);
    }

    if (outputGain != previousGain)
    {
        for (int channel = 0; channel < numChannels; ++channel)
            buffer.applyGainRamp (channel, info.startSample, info.numSamples, previousGain, outputGain);
        // Updated after the loop, so both channels get the same ramp.
        previousGain = outputGain;
    }
    else if (outputGain != 1.0f)
    {
        for (int channel = 0; channel < numChannels; ++channel)
            buffer.applyGain (channel, info.startSample, info.numSamples, outputGain);
    }
}
