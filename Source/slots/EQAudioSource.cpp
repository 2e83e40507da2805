#include "slots/EQAudioSource.h"

#include "events/EffectParameters.h"

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace vantorel
{

//==============================================================================
EQAudioSource::Band::Band()
{
    // Every kind is a biquad: room for its coefficients is made once, here, so that a
    // change of kind on the audio thread never allocates.
    *state = juce::dsp::IIR::ArrayCoefficients<float>::makePeakFilter (44100.0, 1000.0f, 1.0f, 1.0f);
}

void EQAudioSource::Band::reset() noexcept
{
    ProcessorDuplicator::reset();
    memory = {};
}

bool EQAudioSource::Band::isIdentity() const noexcept
{
    return gainDecibels == 0.0f && (type == Type::peak || type == Type::lowShelf || type == Type::highShelf);
}

void EQAudioSource::Band::updateCoefficients (double rate) noexcept
{
    using Make = juce::dsp::IIR::ArrayCoefficients<float>;
    // Above Nyquist the formulas give unstable filters: keep the corner just below it.
    const float hz = juce::jlimit (10.0f, (float) (rate * 0.49), frequency);
    const float factor = juce::Decibels::decibelsToGain (gainDecibels, -1000.0f);
    const auto previousOrder = state->getFilterOrder();

    switch (type)
    {
        case Type::lowPass:   *state = Make::makeLowPass (rate, hz, q); break;
        case Type::highPass:  *state = Make::makeHighPass (rate, hz, q); break;
        case Type::lowShelf:  *state = Make::makeLowShelf (rate, hz, q, factor); break;
        case Type::highShelf: *state = Make::makeHighShelf (rate, hz, q, factor); break;
        case Type::bandPass:  *state = Make::makeBandPass (rate, hz, q); break;
        case Type::allPass:   *state = Make::makeAllPass (rate, hz, q); break;
        case Type::notch:     *state = Make::makeNotch (rate, hz, q); break;
        case Type::peak:
        default:              *state = Make::makePeakFilter (rate, hz, q, factor); break;
    }

    if (state->getFilterOrder() != previousOrder)
        reset();
    jassert (state->getFilterOrder() == 2);
    needsUpdate = false;
}

//==============================================================================
EQAudioSource::EQAudioSource (std::size_t count) : numBands (count)
{
    for (std::size_t i = 0; i < numBands; ++i)
        bands.add (new Band());
}

void EQAudioSource::prepareToPlay (int samplesPerBlockExpected, double rate)
{
    sampleRate = rate;
    for (auto* band : bands)
    {
        band->prepare ({ rate, (juce::uint32) std::max (1, samplesPerBlockExpected), 2 });
        // What the filters held belongs to the old rate and the old stream.
        band->reset();
        band->needsUpdate = true;
    }
}

void EQAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (bypassed.load (std::memory_order_relaxed))
        return;

    auto& buffer = *info.buffer;
    const int numChannels = std::min (2, buffer.getNumChannels());
    if (numChannels == 0 || info.numSamples <= 0)
        return;

    buffer.setNotClear();
    float* channels[2] = { buffer.getWritePointer (0, info.startSample),
                           numChannels > 1 ? buffer.getWritePointer (1, info.startSample) : nullptr };
    processCascade (channels, numChannels, info.numSamples);
}

namespace
{
    using Stage = EQAudioSource::Stage;
    constexpr int groupSize = 4;

   #if defined (__SSE2__)
    // The bands of a group sit side by side in the lanes of one register per channel, and the
    // samples move one lane up each step: lane b filters sample t - b while lane b + 1 takes
    // what lane b passed on the step before. Each step is one vector operation per formula
    // term instead of one per band, and the two channels' steps are independent of each other.
    struct Lanes
    {
        __m128 s1, s2, passed;
    };

    // The biquad step on four lanes at once (GCC's vector operators on SSE registers).
    struct LaneBiquad
    {
        __m128 b0, b1, b2, a1, a2;

        __m128 step (__m128 x, __m128& s1, __m128& s2) const noexcept
        {
            const __m128 output = (x * b0) + s1;
            s1 = (x * b1) - (output * a1) + s2;
            s2 = (x * b2) - (output * a2);
            return output;
        }
    };

    template <int numStages, bool anyIdentity>
    struct LaneCascade
    {
        LaneBiquad filter;
        __m128 identity;   // all bits set in the lanes of unity bands

        explicit LaneCascade (const Stage* stages) noexcept
        {
            alignas (16) float k[5][4] {}, unity[4] {};
            for (int b = 0; b < numStages; ++b)
            {
                const auto& stage = stages[b];
                k[0][b] = stage.b0; k[1][b] = stage.b1; k[2][b] = stage.b2; k[3][b] = stage.a1; k[4][b] = stage.a2;
                unity[b] = stage.identity ? 1.0f : 0.0f;
            }
            filter = { _mm_load_ps (k[0]), _mm_load_ps (k[1]), _mm_load_ps (k[2]), _mm_load_ps (k[3]), _mm_load_ps (k[4]) };
            identity = _mm_cmpneq_ps (_mm_load_ps (unity), _mm_setzero_ps());
        }

        // The input of every lane: the new sample in lane 0, the others' passed values one lane up.
        static __m128 inputs (__m128 passed, float sample) noexcept
        {
            return _mm_move_ss (_mm_castsi128_ps (_mm_slli_si128 (_mm_castps_si128 (passed), 4)), _mm_set_ss (sample));
        }

        static float last (__m128 v) noexcept
        {
            return _mm_cvtss_f32 (_mm_shuffle_ps (v, v, _MM_SHUFFLE (numStages - 1, numStages - 1, numStages - 1, numStages - 1)));
        }

        __m128 stepAll (Lanes& lanes, float sample) const noexcept
        {
            const __m128 x = inputs (lanes.passed, sample);
            const __m128 output = filter.step (x, lanes.s1, lanes.s2);
            // A unity band still runs, so that its memory is current when its gain moves.
            lanes.passed = anyIdentity ? _mm_or_ps (_mm_and_ps (identity, x), _mm_andnot_ps (identity, output)) : output;
            return lanes.passed;
        }

        // At the edges of the block only the lanes with a sample of this block move.
        void stepSome (Lanes& lanes, float sample, __m128 active) const noexcept
        {
            const Lanes before = lanes;
            stepAll (lanes, sample);
            lanes.s1 = _mm_or_ps (_mm_and_ps (active, lanes.s1), _mm_andnot_ps (active, before.s1));
            lanes.s2 = _mm_or_ps (_mm_and_ps (active, lanes.s2), _mm_andnot_ps (active, before.s2));
        }

        static __m128 activeLanes (int step, int numSamples) noexcept
        {
            // Lane b holds sample step - b: it moves when that sample lies in the block.
            const __m128i lane = _mm_set_epi32 (3, 2, 1, 0);
            const __m128i sampleIndex = _mm_sub_epi32 (_mm_set1_epi32 (step), lane);
            const __m128i notBefore = _mm_cmpgt_epi32 (sampleIndex, _mm_set1_epi32 (-1));
            const __m128i beforeEnd = _mm_cmplt_epi32 (sampleIndex, _mm_set1_epi32 (numSamples));
            return _mm_castsi128_ps (_mm_and_si128 (notBefore, beforeEnd));
        }

        // The input is taken and given back by value, so that what it holds stays in
        // registers: the block's stores could reach it in memory.
        template <int numChannels, typename Input>
        Input run (std::array<Lanes, 2>& lanes, float* const* channels, int numSamples, Input input) const noexcept
        {
            constexpr int delay = numStages - 1;
            const int steps = numSamples + delay;
            const auto edgeStep = [&] (int t)
            {
                const __m128 active = activeLanes (t, numSamples);
                for (int c = 0; c < numChannels; ++c)
                {
                    stepSome (lanes[(size_t) c], t < numSamples ? input (c, t) : 0.0f, active);
                    if (t >= delay)
                        channels[c][t - delay] = last (lanes[(size_t) c].passed);
                }
            };

            const int fullFrom = std::min (delay, numSamples), fullTo = numSamples;
            for (int t = 0; t < fullFrom; ++t)
                edgeStep (t);
            for (int t = fullFrom; t < fullTo; ++t)
                for (int c = 0; c < numChannels; ++c)
                    channels[c][t - delay] = last (stepAll (lanes[(size_t) c], input (c, t)));
            for (int t = std::max (fullFrom, fullTo); t < steps; ++t)
                edgeStep (t);
            return input;
        }
    };

    template <int numStages, int numChannels, typename Input>
    void runStages (const Stage* stages, float* const* channels, int numSamples, Input& input) noexcept
    {
        alignas (16) float s1[2][4] {}, s2[2][4] {};
        for (int b = 0; b < numStages; ++b)
            for (int c = 0; c < numChannels; ++c)
            {
                s1[c][b] = (*stages[b].memory)[(size_t) c][0];
                s2[c][b] = (*stages[b].memory)[(size_t) c][1];
            }

        std::array<Lanes, 2> lanes;
        for (int c = 0; c < 2; ++c)
            lanes[(size_t) c] = { _mm_load_ps (s1[c]), _mm_load_ps (s2[c]), _mm_setzero_ps() };

        bool anyIdentity = false;
        for (int b = 0; b < numStages; ++b)
            anyIdentity = anyIdentity || stages[b].identity;
        if (anyIdentity)
            input = LaneCascade<numStages, true> (stages).template run<numChannels> (lanes, channels, numSamples, input);
        else
            input = LaneCascade<numStages, false> (stages).template run<numChannels> (lanes, channels, numSamples, input);

        for (int c = 0; c < numChannels; ++c)
        {
            _mm_store_ps (s1[c], lanes[(size_t) c].s1);
            _mm_store_ps (s2[c], lanes[(size_t) c].s2);
            for (int b = 0; b < numStages; ++b)
            {
                juce::dsp::util::snapToZero (s1[c][b]);
                juce::dsp::util::snapToZero (s2[c][b]);
                (*stages[b].memory)[(size_t) c] = { s1[c][b], s2[c][b] };
            }
        }
    }
   #else
    // Without SSE the bands run one after another inside the sample loop; eight independent
    // biquads side by side still keep the processor busy instead of waiting.
    template <int numStages, int numChannels, typename Input>
    void runStages (const Stage* stages, float* const* channels, int numSamples, Input& input) noexcept
    {
        float s1[numStages][numChannels], s2[numStages][numChannels];
        for (int b = 0; b < numStages; ++b)
            for (int c = 0; c < numChannels; ++c)
            {
                s1[b][c] = (*stages[b].memory)[(size_t) c][0];
                s2[b][c] = (*stages[b].memory)[(size_t) c][1];
            }

        Input local = input;   // held here, where the block's stores cannot reach it
        for (int i = 0; i < numSamples; ++i)
            for (int c = 0; c < numChannels; ++c)
            {
                float x = local (c, i);
                for (int b = 0; b < numStages; ++b)
                {
                    const auto& stage = stages[b];
                    const float output = (x * stage.b0) + s1[b][c];
                    s1[b][c] = (x * stage.b1) - (output * stage.a1) + s2[b][c];
                    s2[b][c] = (x * stage.b2) - (output * stage.a2);
                    // A unity band still runs, so that its memory is current when its gain moves.
                    x = stage.identity ? x : output;
                }
                channels[c][i] = x;
            }
        input = local;

        for (int b = 0; b < numStages; ++b)
            for (int c = 0; c < numChannels; ++c)
            {
                juce::dsp::util::snapToZero (s1[b][c]);
                juce::dsp::util::snapToZero (s2[b][c]);
                (*stages[b].memory)[(size_t) c] = { s1[b][c], s2[b][c] };
            }
    }
   #endif

    template <int numChannels, typename Input>
    void runStages (const Stage* stages, int numStages, float* const* channels, int numSamples, Input& input) noexcept
    {
        switch (numStages)
        {
            case 1:  runStages<1, numChannels> (stages, channels, numSamples, input); break;
            case 2:  runStages<2, numChannels> (stages, channels, numSamples, input); break;
            case 3:  runStages<3, numChannels> (stages, channels, numSamples, input); break;
            case 4:  runStages<4, numChannels> (stages, channels, numSamples, input); break;
            default: break;
        }
    }

    // Where the cascade takes each sample from: the block itself, or the compressor that runs
    // in the same loop. Each sample of each channel is taken once, in order, channel 0 first.
    struct BlockInput
    {
        float* const* channels;
        float operator() (int c, int t) const noexcept { return channels[c][t]; }
    };

    struct CompressedInput
    {
        float* const* channels;
        CompressorAudioSource::BlockPass compressor;
        float operator() (int c, int t) noexcept { return compressor.next (c, channels[c][t]); }
    };

    template <typename Input>
    void runGroup (const Stage* stages, int numStages, float* const* channels, int numChannels, int numSamples, Input& input) noexcept
    {
        if (numChannels == 2)
            runStages<2> (stages, numStages, channels, numSamples, input);
        else
            runStages<1> (stages, numStages, channels, numSamples, input);
    }
}

EQAudioSource::Stage EQAudioSource::stageOf (Band& band) noexcept
{
    if (band.needsUpdate)
        band.updateCoefficients (sampleRate);
    const float* k = band.state->getRawCoefficients();
    return { k[0], k[1], k[2], k[3], k[4], band.isIdentity(), &band.memory };
}

void EQAudioSource::processCascade (float* const* channels, int numChannels, int numSamples) noexcept
{
    // Bands run four at a time over the block; one group after another gives the same cascade.
    Stage group[groupSize];
    int count = 0;
    BlockInput input { channels };
    for (auto* band : bands)
    {
        if (! band->enabled)
            continue;
        group[count++] = stageOf (*band);
        if (count == groupSize)
        {
            runGroup (group, count, channels, numChannels, numSamples, input);
            count = 0;
        }
    }
    if (count > 0)
        runGroup (group, count, channels, numChannels, numSamples, input);
}

void EQAudioSource::processAfter (CompressorAudioSource& compressor, const juce::AudioSourceChannelInfo& info)
{
    auto& buffer = *info.buffer;
    const int numChannels = std::min (2, buffer.getNumChannels());
    int numEnabled = 0;
    for (auto* band : bands)
        numEnabled += band->enabled ? 1 : 0;
    // One group of bands beside the compressor; anything else runs as two passes.
    if (bypassed.load (std::memory_order_relaxed) || compressor.bypassed.load (std::memory_order_relaxed)
        || numChannels == 0 || info.numSamples <= 0 || numEnabled == 0 || numEnabled > groupSize)
    {
        compressor.getNextAudioBlock (info);
        getNextAudioBlock (info);
        return;
    }

    buffer.setNotClear();
    float* channels[2] = { buffer.getWritePointer (0, info.startSample),
                           numChannels > 1 ? buffer.getWritePointer (1, info.startSample) : nullptr };
    Stage stages[groupSize];
    int count = 0;
    for (auto* band : bands)
        if (band->enabled)
            stages[count++] = stageOf (*band);
    CompressedInput input { channels, CompressorAudioSource::BlockPass (compressor, info.numSamples) };
    runGroup (stages, count, channels, numChannels, info.numSamples, input);
    input.compressor.finish (compressor);
}

void EQAudioSource::setBandType (std::size_t index, Band::Type type) noexcept
{
    if (auto* band = bandAt (index))
    {
        band->type = static_cast<std::uint32_t> (type) < 8 ? type : Band::Type::peak;
        band->needsUpdate = true;
    }
}

void EQAudioSource::setBandFrequency (std::size_t index, float hz) noexcept
{
    if (auto* band = bandAt (index))
    {
        band->frequency = std::isfinite (hz) ? juce::jlimit ((float) EQParameters::frequency.minimum, (float) EQParameters::frequency.maximum, hz) : 1000.0f;
        band->needsUpdate = true;
    }
}

void EQAudioSource::setBandGain (std::size_t index, float decibels) noexcept
{
    if (auto* band = bandAt (index))
    {
        band->gainDecibels = std::isfinite (decibels) ? juce::jlimit (Band::minimumGain, Band::maximumGain, decibels) : 0.0f;
        band->needsUpdate = true;
    }
}

void EQAudioSource::setBandQValue (std::size_t index, float q) noexcept
{
    if (auto* band = bandAt (index))
    {
        band->q = std::isfinite (q) ? juce::jlimit ((float) EQParameters::q.minimum, (float) EQParameters::q.maximum, q) : 1.0f;
        band->needsUpdate = true;
    }
}

void EQAudioSource::setBandEnabled (std::size_t index, bool enabled) noexcept
{
    if (auto* band = bandAt (index); band != nullptr && band->enabled != enabled)
    {
        band->enabled = enabled;
        band->reset();
    }
}

static_assert (EQParameters::gain.minimum == EQAudioSource::Band::minimumGain
               && EQParameters::gain.maximum == EQAudioSource::Band::maximumGain,
               "commands, events and bands share one gain range in dB");

} // namespace vantorel
