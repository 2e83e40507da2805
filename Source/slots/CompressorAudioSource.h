#pragma once
// The compressor of an audio slot, followed by its make-up gain. Everything here runs on
// the audio thread (settings arrive as scheduled events applied there); prepareToPlay
// allocates, getNextAudioBlock and the setters never do. Channels past the first two pass
// unprocessed.

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

class CompressorAudioSource : public juce::AudioSource
{
public:
    CompressorAudioSource();

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    void setThreshold (float decibels) noexcept;
    void setRatio (float ratio) noexcept;
    void setAttack (float milliseconds) noexcept;
    void setRelease (float milliseconds) noexcept;
    /** Make-up gain in dB; -100 or less mutes. It glides to the new value over one block. */
    void setMakeUpGain (float decibels) noexcept;

    float getOutputGain() const noexcept { return outputGain; }
    std::atomic<bool> bypassed { false };

private:
    // juce::dsp::Compressor's arithmetic, sample for sample, in a loop of its own: the JUCE
    // class calls two functions out of line per sample and keeps its envelope in a vector.
    // Both channels go through one pass, with the make-up gain applied in the same pass.
    template <int numChannels, typename MakeUp>
    void compress (float* const* channels, int numSamples, MakeUp makeUp) noexcept;
    template <int numChannels>
    void compressAndApplyMakeUp (float* const* channels, int numSamples) noexcept;
    float timeConstant (float milliseconds) const noexcept;

    double sampleRate = 44100.0;
    float thresholdDecibels = 0.0f, ratio = 1.0f, attackMs = 1.0f, releaseMs = 100.0f;
    float threshold = 1.0f, thresholdInverse = 1.0f, ratioInverse = 1.0f;
    float attackConstant = 0.0f, releaseConstant = 0.0f;
    float envelopes[2] {};
    float previousGain = 1.0f;
    float outputGain = 1.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CompressorAudioSource)
};
