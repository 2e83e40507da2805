#include "audio/BlockClock.h"

namespace vantorel
{

void BlockClock::restart (double newSampleRate, int newBlockSize) noexcept
{
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
    samplesRendered = 0;
    currentTime = 0.0;
}

void BlockClock::advance (int numSamples) noexcept
{
    if (sampleRate <= 0.0)
        return;
    const auto rendered = samplesRendered.fetch_add (numSamples) + numSamples;
    currentTime = static_cast<double> (rendered) / sampleRate * 1000.0;
}

int BlockClock::sampleOffsetOf (const ScheduledEvent& event, bool immediate) const noexcept
{
    if (immediate)
        return 0;
    return static_cast<int> (samplePositionOf (event.time) - samplesRendered.load (std::memory_order_relaxed));
}

double BlockClock::timeOf (const ScheduledEvent& event, bool immediate) const noexcept
{
    // A late event keeps its own time: a slot it starts plays as if it had started then.
    return immediate ? currentTime.load (std::memory_order_relaxed) : event.time;
}

} // namespace vantorel
