#include "slots/EQAudioSource.h"

#include "scheduling/EffectParameters.h"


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
    // One enabled band as the cascade sees it: coefficients b0 b1 b2 a1 a2 (a0 divided out),
    // and its memory, copied in and out around the block so that it stays in registers.
    struct Stage
    {
        float b0, b1, b2, a1, a2;
        bool identity;
        std::array<std::array<float, 2>, 2>* memory;
    };

    template <int numStages, int numChannels>
    void runStages (const Stage* stages, float* const* channels, int numSamples) noexcept
    {
        float s1[numStages][numChannels], s2[numStages][numChannels];
        for (int b = 0; b < numStages; ++b)
            for (int c = 0; c < numChannels; ++c)
            {
                s1[b][c] = (*stages[b].memory)[(size_t) c][0];
                s2[b][c] = (*stages[b].memory)[(size_t) c][1];
            }

        for (int i = 0; i < numSamples; ++i)
        {
            for (int c = 0; c < numChannels; ++c)
            {
                float x = channels[c][i];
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
        }

        for (int b = 0; b < numStages; ++b)
            for (int c = 0; c < numChannels; ++c)
            {
                juce::dsp::util::snapToZero (s1[b][c]);
                juce::dsp::util::snapToZero (s2[b][c]);
                (*stages[b].memory)[(size_t) c] = { s1[b][c], s2[b][c] };
            }
    }

    template <int numChannels>
    void runStages (const Stage* stages, int numStages, float* const* channels, int numSamples) noexcept
    {
        switch (numStages)
        {
            case 1:  runStages<1, numChannels> (stages, channels, numSamples); break;
            case 2:  runStages<2, numChannels> (stages, channels, numSamples); break;
            case 3:  runStages<3, numChannels> (stages, channels, numSamples); break;
            case 4:  runStages<4, numChannels> (stages, channels, numSamples); break;
            default: break;
        }
    }
}

void EQAudioSource::processCascade (float* const* channels, int numChannels, int numSamples) noexcept
{
    // Bands run four at a time over the block; one group after another gives the same cascade.
    constexpr int groupSize = 4;
    Stage group[groupSize];
    int count = 0;

    const auto runGroup = [&]
    {
        if (numChannels == 2)
            runStages<2> (group, count, channels, numSamples);
        else
            runStages<1> (group, count, channels, numSamples);
        count = 0;
    };

    for (auto* band : bands)
    {
        if (! band->enabled)
            continue;
        if (band->needsUpdate)
            band->updateCoefficients (sampleRate);

        const float* k = band->state->getRawCoefficients();
        group[count++] = { k[0], k[1], k[2], k[3], k[4], band->isIdentity(), &band->memory };
        if (count == groupSize)
            runGroup();
    }
    if (count > 0)
        runGroup();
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
