#pragma once
// The compressor of an audio slot, followed by its make-up gain. Everything here runs on
// the audio thread (settings arrive as scheduled events applied there); prepareToPlay
// allocates, getNextAudioBlock and the setters never do. Channels past the first two pass
// unprocessed.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>

class CompressorAudioSource : public juce::AudioSource
{
public:
    CompressorAudioSource();

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    void setThreshold (float decibels) { compressor.setThreshold (decibels); }
    void setRatio (float ratio) { compressor.setRatio (std::max (1.0f, ratio)); }
    void setAttack (float milliseconds) { compressor.setAttack (milliseconds); }
    void setRelease (float milliseconds) { compressor.setRelease (milliseconds); }
    /** Make-up gain in dB; -100 or less mutes. It glides to the new value over one block. */
    void setMakeUpGain (float decibels) noexcept;

    float getOutputGain() const noexcept { return outputGain; }
    std::atomic<bool> bypassed { false };

private:
    juce::dsp::Compressor<float> compressor;
    float previousGain = 1.0f;
    float outputGain = 1.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CompressorAudioSource)
};
