#pragma once
// The master reverb the slots send into: juce::Reverb's Freeverb design and arithmetic, sample
// for sample and bit for bit, rendered a stretch of samples at a time instead of one sample
// through every filter. Each comb and all-pass delay is at least as long as a stretch, so what
// a stretch reads from a delay line was all written before it: the reads are copied out
// first, the feedback of every comb runs four combs to a register, and the all-passes and the
// output mix run over whole stretches. No modulo per sample, no call per filter.
//
// setSampleRate allocates (prepare time); reset, setParameters and processStereo never do.

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <memory>
#include <vector>

namespace vantorel
{

class MasterReverb
{
public:
    using Parameters = juce::Reverb::Parameters;

    MasterReverb();

    const Parameters& getParameters() const noexcept { return parameters; }
    /** The new levels and damping glide over 10 ms, as juce::Reverb's do. */
    void setParameters (const Parameters& newParameters) noexcept;
    /** Sizes the delay lines for the rate and clears them. Allocates. */
    void setSampleRate (double sampleRate);
    /** Clears what the delay lines hold. */
    void reset() noexcept;

    void processStereo (float* left, float* right, int numSamples) noexcept;

    static constexpr int numCombs = 8, numAllPasses = 4, numChannels = 2;
    /** The most samples one stretch renders; shorter delay lines make it shorter. */
    static constexpr int maxStretch = 256;

private:
    struct DelayLine
    {
        std::vector<float> buffer;
        int index = 0;

        int size() const noexcept { return (int) buffer.size(); }
        /** Copies the next n samples out (n no longer than the line). */
        void read (float* destination, int n) const noexcept;
        /** Overwrites the n samples just read and moves on past them. */
        void write (const float* source, int n) noexcept;
    };

    void renderStretch (float* left, float* right, int n) noexcept;
    void nextParameterValues (int n) noexcept;
    void runCombs (int n) noexcept;
    void runAllPasses (int channel, float* samples, int n) noexcept;
    void updateDamping() noexcept;

    Parameters parameters;
    float gain = 0.015f;
    int stretch = 1;

    // Lines of the left channel first: comb c of channel ch is combs[ch * numCombs + c].
    std::array<DelayLine, numChannels * numCombs> combs;
    std::array<DelayLine, numChannels * numAllPasses> allPasses;
    alignas (16) std::array<float, numChannels * numCombs> combLast {};

    juce::SmoothedValue<float> damping, feedback, dryGain, wetGain1, wetGain2;

    // Per stretch: the parameters' values at each sample, the reverb's input, what every comb
    // read and then writes, and the two channels' wet signal.
    struct Stretch
    {
        alignas (16) float damp[maxStretch], feedback[maxStretch];
        alignas (16) float dry[maxStretch], wet1[maxStretch], wet2[maxStretch];
        alignas (16) float input[maxStretch];
        // The combs are stepped in tiles of four samples: room for the last tile's spare ones.
        alignas (16) float combRead[numChannels * numCombs][maxStretch + 4];
        alignas (16) float combWrite[numChannels * numCombs][maxStretch + 4];
        alignas (16) float wet[numChannels][maxStretch];
        alignas (16) float allPassHeld[maxStretch];
    };
    std::unique_ptr<Stretch> work { std::make_unique<Stretch>() };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MasterReverb)
};

/** Copies each field of the update that is 0 or more into the current set; negative fields
    leave theirs as they were. No allocation: the audio thread applies reverb settings with it. */
void mergeReverbParameters (juce::Reverb::Parameters& current, const juce::Reverb::Parameters& update) noexcept;

} // namespace vantorel
