#include "audio/MasterReverb.h"

#include <algorithm>
#include <cstring>

#if defined (__SSE2__)
 #include <xmmintrin.h>
#endif

namespace vantorel
{

namespace
{
    // Delay lengths at 44.1 kHz; the right channel's are longer by the stereo spread.
    constexpr short combTunings[MasterReverb::numCombs] { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 };
    constexpr short allPassTunings[MasterReverb::numAllPasses] { 556, 441, 341, 225 };
    constexpr int stereoSpread = 23;

    // What keeps a decaying feedback out of denormal numbers, as JUCE_UNDENORMALISE does it.
    inline float undenormalised (float x) noexcept
    {
        x += 0.1f;
        x -= 0.1f;
        return x;
    }

    /** The values a smoothed parameter takes at each of the next n samples. */
    void fillNext (juce::SmoothedValue<float>& value, float* destination, int n) noexcept
    {
        if (! value.isSmoothing())
            std::fill (destination, destination + n, value.getTargetValue());
        else
            for (int i = 0; i < n; ++i)
                destination[i] = value.getNextValue();
    }
}

//==============================================================================
void MasterReverb::DelayLine::read (float* destination, int n) const noexcept
{
    const int first = std::min (n, size() - index);
    std::memcpy (destination, buffer.data() + index, sizeof (float) * (size_t) first);
    std::memcpy (destination + first, buffer.data(), sizeof (float) * (size_t) (n - first));
}

void MasterReverb::DelayLine::write (const float* source, int n) noexcept
{
    const int first = std::min (n, size() - index);
    std::memcpy (buffer.data() + index, source, sizeof (float) * (size_t) first);
    std::memcpy (buffer.data(), source + first, sizeof (float) * (size_t) (n - first));
    index += n;
    if (index >= size())
        index -= size();
}

//==============================================================================
MasterReverb::MasterReverb()
{
    setParameters (Parameters());
    setSampleRate (44100.0);
}

void MasterReverb::setParameters (const Parameters& newParameters) noexcept
{
    const float wetScaleFactor = 3.0f, dryScaleFactor = 2.0f;
    const float wet = newParameters.wetLevel * wetScaleFactor;
    dryGain.setTargetValue (newParameters.dryLevel * dryScaleFactor);
    wetGain1.setTargetValue (0.5f * wet * (1.0f + newParameters.width));
    wetGain2.setTargetValue (0.5f * wet * (1.0f - newParameters.width));

    const bool frozen = newParameters.freezeMode >= 0.5f;
    gain = frozen ? 0.0f : 0.015f;
    parameters = newParameters;
    updateDamping();
}

void MasterReverb::updateDamping() noexcept
{
    const float roomScaleFactor = 0.28f, roomOffset = 0.7f, dampScaleFactor = 0.4f;
    const bool frozen = parameters.freezeMode >= 0.5f;
    damping.setTargetValue (frozen ? 0.0f : parameters.damping * dampScaleFactor);
    feedback.setTargetValue (frozen ? 1.0f : parameters.roomSize * roomScaleFactor + roomOffset);
}

void MasterReverb::setSampleRate (double sampleRate)
{
    jassert (sampleRate > 0);
    const int rate = (int) sampleRate;
    // A line of no samples would have nothing to delay by: below about 200 Hz every line keeps one.
    const auto sizeFor = [rate] (int tuning) { return std::max (1, (rate * tuning) / 44100); };
    const auto resize = [] (DelayLine& line, int size)
    {
        if (size != line.size())
        {
            line.buffer.assign ((size_t) size, 0.0f);
            line.index = 0;
        }
    };

    for (int channel = 0; channel < numChannels; ++channel)
    {
        for (int i = 0; i < numCombs; ++i)
            resize (combs[(size_t) (channel * numCombs + i)], sizeFor (combTunings[i] + channel * stereoSpread));
        for (int i = 0; i < numAllPasses; ++i)
            resize (allPasses[(size_t) (channel * numAllPasses + i)], sizeFor (allPassTunings[i] + channel * stereoSpread));
    }

    stretch = maxStretch;
    for (const auto& line : combs)
        stretch = std::min (stretch, line.size());
    for (const auto& line : allPasses)
        stretch = std::min (stretch, line.size());

    reset();

    const double smoothTime = 0.01;
    for (auto* value : { &damping, &feedback, &dryGain, &wetGain1, &wetGain2 })
        value->reset (sampleRate, smoothTime);
}

void MasterReverb::reset() noexcept
{
    for (auto& line : combs)
        std::fill (line.buffer.begin(), line.buffer.end(), 0.0f);
    for (auto& line : allPasses)
        std::fill (line.buffer.begin(), line.buffer.end(), 0.0f);
    combLast.fill (0.0f);
}

//==============================================================================
void MasterReverb::processStereo (float* left, float* right, int numSamples) noexcept
{
    for (int done = 0; done < numSamples;)
    {
        const int n = std::min (stretch, numSamples - done);
        renderStretch (left + done, right + done, n);
        done += n;
    }
}

void MasterReverb::nextParameterValues (int n) noexcept
{
    auto& w = *work;
    fillNext (damping, w.damp, n);
    fillNext (feedback, w.feedback, n);
    fillNext (dryGain, w.dry, n);
    fillNext (wetGain1, w.wet1, n);
    fillNext (wetGain2, w.wet2, n);
}

void MasterReverb::renderStretch (float* left, float* right, int n) noexcept
{
    auto& w = *work;
    nextParameterValues (n);
    for (int i = 0; i < n; ++i)
        w.input[i] = (left[i] + right[i]) * gain;

    for (size_t k = 0; k < combs.size(); ++k)
        combs[k].read (w.combRead[k], n);
    runCombs (n);
    for (size_t k = 0; k < combs.size(); ++k)
        combs[k].write (w.combWrite[k], n);

    // Each channel hears its combs' outputs summed in order, then its all-passes in series.
    for (int channel = 0; channel < numChannels; ++channel)
    {
        float* wet = w.wet[channel];
        std::fill (wet, wet + n, 0.0f);
        for (int c = 0; c < numCombs; ++c)
        {
            const float* read = w.combRead[channel * numCombs + c];
            for (int i = 0; i < n; ++i)
                wet[i] += read[i];
        }
        runAllPasses (channel, wet, n);
    }

    const float* wetLeft = w.wet[0];
    const float* wetRight = w.wet[1];
    for (int i = 0; i < n; ++i)
    {
        const float l = wetLeft[i] * w.wet1[i] + wetRight[i] * w.wet2[i] + left[i] * w.dry[i];
        const float r = wetRight[i] * w.wet1[i] + wetLeft[i] * w.wet2[i] + right[i] * w.dry[i];
        left[i] = l;
        right[i] = r;
    }
}

void MasterReverb::runAllPasses (int channel, float* samples, int n) noexcept
{
    float* held = work->allPassHeld;
    for (int j = 0; j < numAllPasses; ++j)
    {
        auto& line = allPasses[(size_t) (channel * numAllPasses + j)];
        line.read (held, n);
        for (int i = 0; i < n; ++i)
        {
            const float buffered = held[i];
            const float input = samples[i];
            held[i] = undenormalised (input + buffered * 0.5f);
            samples[i] = buffered - input;
        }
        line.write (held, n);
    }
}

#if defined (__SSE2__)
// Four combs share a register, one lane each, and the four registers step side by side: four
// independent feedback chains. Four samples of every comb's reads are turned into registers of
// one sample each, stepped, and turned back.
void MasterReverb::runCombs (int n) noexcept
{
    constexpr int numGroups = numChannels * numCombs / 4;
    auto& w = *work;
    const __m128 tenth = _mm_set1_ps (0.1f);
    __m128 last[numGroups];
    for (int g = 0; g < numGroups; ++g)
        last[g] = _mm_load_ps (combLast.data() + 4 * g);

    for (int i = 0; i < n; i += 4)
    {
        __m128 tile[numGroups][4];
        for (int g = 0; g < numGroups; ++g)
        {
            auto* t = tile[g];
            for (int c = 0; c < 4; ++c)
                t[c] = _mm_load_ps (w.combRead[4 * g + c] + i);
            _MM_TRANSPOSE4_PS (t[0], t[1], t[2], t[3]);
        }

        const int steps = std::min (4, n - i);
        for (int s = 0; s < steps; ++s)
        {
            const float damp = w.damp[i + s];
            const __m128 undamped = _mm_set1_ps (1.0f - damp), damped = _mm_set1_ps (damp);
            const __m128 input = _mm_set1_ps (w.input[i + s]), feedback = _mm_set1_ps (w.feedback[i + s]);
            for (int g = 0; g < numGroups; ++g)
            {
                last[g] = _mm_add_ps (_mm_mul_ps (tile[g][s], undamped), _mm_mul_ps (last[g], damped));
                last[g] = _mm_sub_ps (_mm_add_ps (last[g], tenth), tenth);
                const __m128 written = _mm_add_ps (input, _mm_mul_ps (last[g], feedback));
                tile[g][s] = _mm_sub_ps (_mm_add_ps (written, tenth), tenth);
            }
        }

        for (int g = 0; g < numGroups; ++g)
        {
            auto* t = tile[g];
            _MM_TRANSPOSE4_PS (t[0], t[1], t[2], t[3]);
            for (int c = 0; c < 4; ++c)
                _mm_store_ps (w.combWrite[4 * g + c] + i, t[c]);
        }
    }

    for (int g = 0; g < numGroups; ++g)
        _mm_store_ps (combLast.data() + 4 * g, last[g]);
}
#else
void MasterReverb::runCombs (int n) noexcept
{
    auto& w = *work;
    for (size_t k = 0; k < combs.size(); ++k)
    {
        float last = combLast[k];
        for (int i = 0; i < n; ++i)
        {
            const float damp = w.damp[i];
            last = undenormalised ((w.combRead[k][i] * (1.0f - damp)) + (last * damp));
            w.combWrite[k][i] = undenormalised (w.input[i] + (last * w.feedback[i]));
        }
        combLast[k] = last;
    }
}
#endif

void mergeReverbParameters (juce::Reverb::Parameters& current, const juce::Reverb::Parameters& update) noexcept
{
    const auto merge = [] (float& field, float value) { if (value >= 0.0f) field = value; };
    merge (current.roomSize, update.roomSize);
    merge (current.damping, update.damping);
    merge (current.wetLevel, update.wetLevel);
    merge (current.dryLevel, update.dryLevel);
    merge (current.width, update.width);
    merge (current.freezeMode, update.freezeMode);
}

} // namespace vantorel
