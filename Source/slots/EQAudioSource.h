#pragma once
// The four-band equalizer of an audio slot. Settings arrive as scheduled events and are
// applied on the audio thread; a changed band recomputes its coefficients at the start of
// the next block, in place, without allocating. prepareToPlay allocates. Gains are in
// decibels throughout (commands, events and bands), and every setter keeps its value in a
// range that yields a stable filter. Channels past the first two pass unprocessed.
//
// The bands keep JUCE's shared biquad coefficients, but a block runs them as one cascade, all
// bands and both channels per sample, with the same arithmetic as JUCE's filter. With SSE the
// four bands of a channel share one register, each lane a sample behind the one below: one
// vector step filters a sample in every band. Switched-off bands are left out of the cascade.

#include "events/EQBandType.h"
#include "events/EffectParameters.h"
#include "slots/CompressorAudioSource.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace vantorel
{

class EQAudioSource : public juce::AudioSource
{
public:
    class Band : public juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>>
    {
    public:
        /** The filter kind of a band; the values travel inside scheduled events. */
        using Type = EQBandType;

        static const char* typeToString (Type type) noexcept { return eqBandTypeToString (type); }
        /** Throws RequestError for a text that names no kind. */
        static Type typeFromString (const std::string& name) { return eqBandTypeFromString (name); }

        /** The gain range of a band in dB, shared with the commands and the event reader. */
        static constexpr float minimumGain = -48.0f, maximumGain = 48.0f;

        Band();

        bool enabled = true;
        Type type = Type::peak;
        float frequency = 1000.0f;
        float gainDecibels = 0.0f;
        float q = 1.0f;
        bool needsUpdate = true;

        /** Recomputes the shared coefficients in place at the sample rate. Audio thread. */
        void updateCoefficients (double sampleRate) noexcept;
        /** A shelf or peak at 0 dB passes its input unchanged, bit for bit. */
        bool isIdentity() const noexcept;

        /** Clears the filter memory of both channels. */
        void reset() noexcept;

        /** Transposed direct form II memory of each channel, for the cascade. */
        std::array<std::array<float, 2>, 2> memory {};
    };

    explicit EQAudioSource (std::size_t numBands = numEQBands);

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    // Audio thread. A band index not below the band count is ignored.
    void setBandType (std::size_t band, Band::Type type) noexcept;
    void setBandFrequency (std::size_t band, float hz) noexcept;
    /** In dB, kept within the band's gain range. */
    void setBandGain (std::size_t band, float decibels) noexcept;
    void setBandQValue (std::size_t band, float q) noexcept;
    /** A band switched on again starts from zero filter state. */
    void setBandEnabled (std::size_t band, bool enabled) noexcept;

    std::size_t getNumBands() const noexcept { return numBands; }
    const Band& getBand (std::size_t band) const { return *bands.getUnchecked ((int) band); }

    std::atomic<bool> bypassed { false };

    /** Audio thread: the compressor's block and then this one, in one loop: each sample the
        compressor gives goes straight into the bands. The same samples as the compressor's
        getNextAudioBlock followed by this one's, in about the time of the longer of the two. */
    void processAfter (CompressorAudioSource& compressor, const juce::AudioSourceChannelInfo& info);

    /** One enabled band as the cascade sees it: coefficients b0 b1 b2 a1 a2 (a0 divided out),
        and its memory, copied in and out around the block so that it stays in registers. */
    struct Stage
    {
        float b0, b1, b2, a1, a2;
        bool identity;
        std::array<std::array<float, 2>, 2>* memory;
    };

private:
    /** A band as the cascade runs it, its coefficients brought up to date. */
    Stage stageOf (Band& band) noexcept;
    void processCascade (float* const* channels, int numChannels, int numSamples) noexcept;

    Band* bandAt (std::size_t band) const noexcept { return band < numBands ? bands.getUnchecked ((int) band) : nullptr; }

    const std::size_t numBands;
    juce::OwnedArray<Band> bands;
    double sampleRate = 44100.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EQAudioSource)
};

} // namespace vantorel
