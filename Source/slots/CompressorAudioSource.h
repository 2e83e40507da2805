#pragma once
// The compressor of an audio slot, followed by its make-up gain. Everything here runs on
// the audio thread (settings arrive as scheduled events applied there); prepareToPlay
// allocates, getNextAudioBlock and the setters never do. Channels past the first two pass
// unprocessed.

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cmath>

namespace vantorel
{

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

    /** One block of the compressor and its make-up gain, a sample at a time, for a loop that
        runs the next effect beside it: the slot's equalizer takes each compressed sample as it
        comes, so that the two effects' feedback chains overlap instead of running one after the
        other. juce::dsp::Compressor's arithmetic, sample for sample: a peak follower with
        separate attack and release, the gain above the threshold, then the make-up gain, held,
        gliding over the block from its previous value with JUCE's ramp, or muting (the
        followers go on listening). A value, so that the loop that runs it can hold it in
        registers; finish() hands the followers back to the compressor. */
    class BlockPass
    {
    public:
        BlockPass (const CompressorAudioSource& source, int numSamples) noexcept
            : attackConstant (source.attackConstant), releaseConstant (source.releaseConstant),
              threshold (source.threshold), thresholdInverse (source.thresholdInverse), exponent (source.ratioInverse - 1.0f),
              muted (source.outputGain == source.previousGain && source.outputGain == 0.0f),
              makeUp (source.previousGain),
              increment (source.outputGain != source.previousGain ? (source.outputGain - source.previousGain) / (float) numSamples : 0.0f),
              envelopes { source.envelopes[0], source.envelopes[1] }
        {
        }

        /** The end of the block: the followers go back to the compressor, the make-up gain has arrived. */
        void finish (CompressorAudioSource& source) const noexcept
        {
            source.envelopes[0] = envelopes[0];
            source.envelopes[1] = envelopes[1];
            source.previousGain = source.outputGain;
        }

        /** The next sample of a channel: at each sample, channel 0 first. */
        float next (int channel, float input) noexcept
        {
            if (channel == 0)
            {
                factor = makeUp;
                makeUp += increment;
            }
            const float level = std::abs (input);
            const float constant = level > envelopes[channel] ? attackConstant : releaseConstant;
            envelopes[channel] = level + constant * (envelopes[channel] - level);
            const float gain = envelopes[channel] < threshold ? 1.0f : std::pow (envelopes[channel] * thresholdInverse, exponent);
            return muted ? 0.0f : (gain * input) * factor;
        }

    private:
        float attackConstant, releaseConstant, threshold, thresholdInverse, exponent;
        bool muted;
        float makeUp, increment, factor = 1.0f;
        float envelopes[2];
    };

private:
    template <int numChannels>
    void compress (float* const* channels, int numSamples) noexcept;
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

} // namespace vantorel
