/*
 * Filters the first two channels of a block in place through a chain of bands, each working on the
 * output of the one before. The type, frequency, gain and Q setters only store a sanitised value
 * and raise needsUpdate; getNextAudioBlock recomputes the coefficients just before the band next
 * runs, so several changes between two blocks cost one computation. prepareToPlay must come first,
 * since it supplies the sample rate and the filter state for each channel.
 */
#include "EQAudioSource.h"

#include "EffectParameters.h"


//==============================================================================
EQAudioSource::Band::Band()
{
    // Every kind is a biquad: room for its coefficients is made once, here, so that a
    // change of kind on the audio thread never allocates.
    *state = juce::dsp::IIR::ArrayCoefficients<float>::makePeakFilter (44100.0, 1000.0f, 1.0f, 1.0f);
}

// At 0 dB a peak or shelf has a gain factor of 1 and passes the signal unchanged. The other kinds
// ignore the gain and shape the sound at any setting, so they never count as identity.
bool EQAudioSource::Band::isIdentity() const noexcept
{
    return gainDecibels == 0.0f && (type == Type::peak || type == Type::lowShelf || type == Type::highShelf);
}

// Only the local hz is limited, to 21609 Hz at a rate of 44100 for example; the stored frequency
// stays as set and takes full effect again at a higher rate.
void EQAudioSource::Band::updateCoefficients (double rate) noexcept
{
    using Make = juce::dsp::IIR::ArrayCoefficients<float>;
    // Above Nyquist the formulas give unstable filters: keep the corner just below it.
    const float hz = juce::jlimit (10.0f, (float) (rate * 0.49), frequency);
    // JUCE's default floor turns -100 dB into a factor of exactly 0, and the peak formula divides
    // by its square root. With the floor at -1000, -100 dB gives 0.00001.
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

    // The filter memory is sized by the order, so it restarts only when that changes; otherwise it
    // carries on and a parameter can move without a break in the signal.
    if (state->getFilterOrder() != previousOrder)
        reset();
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
        // Two channels here must match the limit of two in getNextAudioBlock.
        band->prepare ({ rate, (juce::uint32) std::max (1, samplesPerBlockExpected), 2 });
        band->needsUpdate = true;
    }
}

void EQAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (bypassed.load (std::memory_order_relaxed))
        return;

    auto& buffer = *info.buffer;
    // The filters write through raw pointers; a buffer still flagged clear could be taken for
    // silence by later mixing calls.
    buffer.setNotClear();
    const int numChannels = std::min (2, buffer.getNumChannels());
    juce::dsp::AudioBlock<float> block (buffer.getArrayOfWritePointers(), (size_t) numChannels,
                                        (size_t) info.startSample, (size_t) info.numSamples);

    for (auto* band : bands)
    {
        // A skipped band keeps its needsUpdate flag, so changes made while it is disabled apply
        // once it runs again.
        if (! band->enabled)
            continue;
        if (band->needsUpdate)
            band->updateCoefficients (sampleRate);

        // A unity band still runs its filters, so that its state is current when its gain moves.
        juce::dsp::ProcessContextReplacing<float> context (block);
        context.isBypassed = band->isIdentity();
        band->process (context);
    }
}

void EQAudioSource::setBandType (std::size_t index, Band::Type type) noexcept
{
    if (auto* band = bandAt (index))
    {
        // The unsigned cast covers negative values too: -1 becomes 4294967295 and falls back to
        // peak.
        band->type = static_cast<std::uint32_t> (type) < 8 ? type : Band::Type::peak;
        band->needsUpdate = true;
    }
}

void EQAudioSource::setBandFrequency (std::size_t index, float hz) noexcept
{
    if (auto* band = bandAt (index))
    {
        // NaN fails both comparisons inside jlimit and would pass through into the coefficients,
        // hence the test for a finite value first.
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
        // The memory dates from when the band last ran and would sound as a burst of old signal.
        // Setting the same value again resets nothing.
        band->reset();
    }
}

static_assert (EQParameters::gain.minimum == EQAudioSource::Band::minimumGain
               && EQParameters::gain.maximum == EQAudioSource::Band::maximumGain,
               "commands, events and bands share one gain range in dB");
