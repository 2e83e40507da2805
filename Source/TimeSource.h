#pragma once
// The engine clock as other threads read it: the scheduler thread and the status timers
// hold the engine through this interface. Implementations answer from atomics, so any
// thread may call them without a lock.

#include <cstdint>

class TimeSource
{
public:
    virtual ~TimeSource() = default;

    /** Samples rendered since the audio device was last prepared. */
    virtual std::int64_t getTimeInSamples() const = 0;

    /** The same clock in milliseconds: the time base of every event time. */
    virtual double getTimeInMilliseconds() const = 0;
};
