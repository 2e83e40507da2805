#include "AudioAnalysis.h"

#include <algorithm>
#include <vector>

#include <cmath>

namespace AudioAnalysis
{
    std::optional<int> firstSampleAbove (const juce::AudioBuffer<float>& buffer, float threshold, int from)
    {
        for (int i = from; i < buffer.getNumSamples(); ++i)
            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                if (std::abs (buffer.getSample (channel, i)) > threshold)
                    return i;
        return std::nullopt;
    }

    float peak (const juce::AudioBuffer<float>& buffer, int start, int numSamples)
    {
        float result = 0.0f;
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            result = std::max (result, buffer.getMagnitude (channel, start, numSamples));
        return result;
    }

    int delayAgainst (const juce::AudioBuffer<float>& audio, const juce::AudioBuffer<float>& reference, int maxDelay)
    {
        // The reference's first samples against the same length of the audio at each delay: a
        // fixed window, so that every delay is judged on the same part of the sound.
        const int window = std::min (reference.getNumSamples(), audio.getNumSamples() - maxDelay);
        if (window <= 0)
            return 0;
        const float* a = audio.getReadPointer (0);
        const float* r = reference.getReadPointer (0);
        int best = 0;
        double bestError = -1.0;
        for (int delay = 0; delay <= maxDelay; ++delay)
        {
            double error = 0.0;
            for (int i = 0; i < window; ++i)
            {
                const double difference = (double) a[i + delay] - r[i];
                error += difference * difference;
            }
            if (bestError < 0.0 || error < bestError)
            {
                bestError = error;
                best = delay;
            }
        }
        return best;
    }

    namespace
    {
        double correlation (const float* x, int length, int lag)
        {
            double sum = 0.0, energyA = 0.0, energyB = 0.0;
            for (int i = 0; i + lag < length; ++i)
            {
                sum += (double) x[i] * x[i + lag];
                energyA += (double) x[i] * x[i];
                energyB += (double) x[i + lag] * x[i + lag];
            }
            return sum / std::sqrt (energyA * energyB + 1e-30);
        }
    }

    /** The lag with the highest correlation within [low, high], refined between samples. */
    double bestLag (const float* x, int length, int low, int high)
    {
        low = std::max (low, 2);
        high = std::max (high, low);
        int best = low;
        double bestValue = -2.0;
        for (int lag = low; lag <= high; ++lag)
        {
            const double value = correlation (x, length, lag);
            if (value > bestValue)
            {
                bestValue = value;
                best = lag;
            }
        }
        const double before = correlation (x, length, best - 1);
        const double after = correlation (x, length, best + 1);
        // A parabola through the peak and its neighbours; no peak (a flat or falling edge of
        // the range) leaves the whole lag.
        const double denominator = before - 2.0 * bestValue + after;
        return best + (denominator < 0.0 ? std::clamp (0.5 * (before - after) / denominator, -0.5, 0.5) : 0.0);
    }

    double measurePeriod (const juce::AudioBuffer<float>& buffer, int start, int numSamples, double expectedPeriod)
    {
        const float* x = buffer.getReadPointer (0, start);

        // First the single period, where only one correlation peak is near; then lags of more
        // and more periods, each searched close to where the last estimate puts it, so that the
        // peak position's error is shared among many periods.
        double period = bestLag (x, numSamples, (int) std::floor (expectedPeriod * 0.97), (int) std::ceil (expectedPeriod * 1.03));
        for (int periods = 2; period > 1.0 && period * periods * 3 < numSamples; periods *= 2)
        {
            const double expectedLag = period * periods;
            period = bestLag (x, numSamples, (int) std::floor (expectedLag) - 3, (int) std::ceil (expectedLag) + 3) / periods;
        }
        return period;
    }

    double medianPeriod (const juce::AudioBuffer<float>& buffer, int start, int numSamples, double expectedPeriod, int windowLength)
    {
        std::vector<double> periods;
        for (int from = start; from + windowLength <= start + numSamples; from += windowLength)
            periods.push_back (measurePeriod (buffer, from, windowLength, expectedPeriod));
        if (periods.empty())
            return measurePeriod (buffer, start, numSamples, expectedPeriod);
        std::nth_element (periods.begin(), periods.begin() + (std::ptrdiff_t) (periods.size() / 2), periods.end());
        return periods[periods.size() / 2];
    }

    double centsBetween (double referencePeriod, double period)
    {
        return 1200.0 * std::log2 (referencePeriod / period);
    }
}
