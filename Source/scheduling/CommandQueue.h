#pragma once
// The one way into the audio thread for what other threads change there: a bounded,
// preallocated ring of events (the engine's own object-carrying kinds, and master tuning)
// that any thread fills and the audio thread alone empties at the start of each block.
// Neither side allocates, frees or waits; a producer finds the ring full and says so.

#include "scheduling/ScheduledEvent.h"

#include <atomic>
#include <cstddef>
#include <memory>

class CommandQueue
{
public:
    /** Room for capacity events, rounded up to a power of two. */
    explicit CommandQueue (std::size_t capacity);

    /** Any thread: false when the ring is full (the event is then still the caller's). */
    bool tryPush (const ScheduledEvent& event) noexcept;
    /** The consumer alone: the oldest event, or false when there is none. */
    bool tryPop (ScheduledEvent& event) noexcept;

    std::size_t capacity() const noexcept { return mask + 1; }
    /** Any thread: how many wait, as it stood a moment ago. */
    std::size_t size() const noexcept
    {
        const auto popped = popPosition.load (std::memory_order_acquire);
        return pushPosition.load (std::memory_order_acquire) - popped;
    }

private:
    // Each cell's sequence says whose turn it is: equal to a producer's position, the cell is
    // free for it; one more, it holds that position's event for the consumer.
    struct Cell
    {
        std::atomic<std::size_t> sequence { 0 };
        ScheduledEvent event;
    };

    const std::size_t mask;
    const std::unique_ptr<Cell[]> cells;
    alignas (64) std::atomic<std::size_t> pushPosition { 0 };
    alignas (64) std::atomic<std::size_t> popPosition { 0 };
};
