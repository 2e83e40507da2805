#pragma once
// The engine clock as other threads read it: the scheduler thread and the status timers
// hold the engine through this interface. Implementations answer from atomics, so any
// thread may call them without a lock.

#include <cmath>
#include <cstdint>

namespace vantorel
{

/** How close to a sample boundary an event time may be and still mean that sample: times are
    written with six decimals, and hosts add whole milliseconds to the times they read. */
constexpr double sampleBoundaryToleranceMs = 1.0e-6;

/** The sample an event time (milliseconds on the engine clock) takes effect at. */
inline std::int64_t samplePositionAt (double milliseconds, double sampleRate) noexcept
{
    return static_cast<std::int64_t> (std::floor ((milliseconds + sampleBoundaryToleranceMs) * sampleRate * 0.001));
}

class TimeSource
{
public:
    virtual ~TimeSource() = default;

    /** Samples rendered since the audio device was last prepared. */
    virtual std::int64_t getTimeInSamples() const = 0;

    /** The same clock in milliseconds: the time base of every event time. */
    virtual double getTimeInMilliseconds() const = 0;
};

} // namespace vantorel
