#pragma once
// The engine clock as the audio thread keeps it: the samples rendered since the device was
// last prepared, and where each event falls in the block being rendered. Audio thread (the
// thread that prepares, while no block renders); other threads read the time from atomics.

#include "events/ScheduledEvent.h"
#include "events/TimeSource.h"

#include <atomic>
#include <cstdint>

namespace vantorel
{

class BlockClock final : public TimeSource
{
public:
    /** While no block renders: the clock starts again at 0 for blocks of the size at the rate. */
    void restart (double newSampleRate, int newBlockSize) noexcept;
    /** While no block renders: no device; the clock stands still where it is, nothing falls due. */
    void stop() noexcept { sampleRate = 0.0; blockSize = 0; }

    /** Audio thread, at the end of each block. */
    void advance (int numSamples) noexcept;

    bool isRunning() const noexcept { return sampleRate > 0.0; }
    double getSampleRate() const noexcept { return sampleRate; }
    int getBlockSize() const noexcept { return blockSize; }

    /** The sample an engine time falls on. */
    std::int64_t samplePositionOf (double time) const noexcept { return samplePositionAt (time, sampleRate); }
    /** Where in the current block the event falls (0 when immediate; negative when late). */
    int sampleOffsetOf (const ScheduledEvent& event, bool immediate) const noexcept;
    /** The engine time an event stands for: its own, or the block's start when immediate. */
    double timeOf (const ScheduledEvent& event, bool immediate) const noexcept;

    // Any thread.
    std::int64_t getTimeInSamples() const override { return samplesRendered.load(); }
    double getTimeInMilliseconds() const override { return currentTime.load(); }

private:
    std::atomic<std::int64_t> samplesRendered { 0 };
    std::atomic<double> currentTime { 0.0 };
    double sampleRate = 0.0;
    int blockSize = 0;
};

} // namespace vantorel
