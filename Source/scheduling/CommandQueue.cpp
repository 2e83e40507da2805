/*
 * Passes events from many producers to one consumer through a ring of cells, without locks. Each
 * cell's sequence number decides who may touch it: tryPush claims a position and then fills its
 * cell, tryPop empties the cell and hands it on to the producer one lap later.
 */
#include "scheduling/CommandQueue.h"

#include <bit>

CommandQueue::CommandQueue (std::size_t capacity)
    : mask (std::bit_ceil (std::max<std::size_t> (capacity, 2)) - 1),
      cells (std::make_unique<Cell[]> (mask + 1))
{
    for (std::size_t i = 0; i <= mask; ++i)
        cells[i].sequence.store (i, std::memory_order_relaxed);
}

bool CommandQueue::tryPush (const ScheduledEvent& event) noexcept
{
    auto position = pushPosition.load (std::memory_order_relaxed);
    for (;;)
    {
        auto& cell = cells[position & mask];
        const auto sequence = cell.sequence.load (std::memory_order_acquire);
        const auto lead = static_cast<std::ptrdiff_t> (sequence - position);
        if (lead == 0)
        {
            if (pushPosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
            {
                // Winning the exchange makes the cell this producer's alone; the release store
                // comes last so that tryPop never sees a half-written event.
                cell.event = event;
                cell.sequence.store (position + 1, std::memory_order_release);
                return true;
            }
        }
        else if (lead < 0)
        {
            return false;   // the consumer has not emptied this cell yet: full
        }
        else
        {
            position = pushPosition.load (std::memory_order_relaxed);
        }
    }
}

bool CommandQueue::tryPop (ScheduledEvent& event) noexcept
{
    const auto position = popPosition.load (std::memory_order_relaxed);
    auto& cell = cells[position & mask];
    if (cell.sequence.load (std::memory_order_acquire) != position + 1)
        return false;
    event = cell.event;
    // With four cells, popping position 1 stores 5, which a producer at position 5 expects in the
    // same cell.
    cell.sequence.store (position + mask + 1, std::memory_order_release);
    popPosition.store (position + 1, std::memory_order_relaxed);
    return true;
}
