#pragma once
// A bounded, preallocated ring that any thread fills and one consumer alone empties: the way
// the engine's commands reach the audio thread, which empties it at the start of each block.
// Neither side allocates, frees or waits; a producer finds the ring full and says so. Items are
// copied by value (the engine's commands travel as pointers).

#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace vantorel
{

template <typename Item>
class CommandQueue
{
    static_assert (std::is_trivially_copyable_v<Item>);

public:
    /** Room for capacity items, rounded up to a power of two. */
    explicit CommandQueue (std::size_t capacity)
        : mask (std::bit_ceil (capacity < 2 ? std::size_t (2) : capacity) - 1),
          cells (std::make_unique<Cell[]> (mask + 1))
    {
        for (std::size_t i = 0; i <= mask; ++i)
            cells[i].sequence.store (i, std::memory_order_relaxed);
    }

    /** Any thread: false when the ring is full (the item is then still the caller's). */
    bool tryPush (const Item& item) noexcept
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
                    cell.item = item;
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

    /** The consumer alone: the oldest item, or false when there is none. */
    bool tryPop (Item& item) noexcept
    {
        const auto position = popPosition.load (std::memory_order_relaxed);
        auto& cell = cells[position & mask];
        if (cell.sequence.load (std::memory_order_acquire) != position + 1)
            return false;
        item = cell.item;
        cell.sequence.store (position + mask + 1, std::memory_order_release);
        popPosition.store (position + 1, std::memory_order_relaxed);
        return true;
    }

    std::size_t capacity() const noexcept { return mask + 1; }
    /** Any thread: how many wait, as it stood a moment ago. */
    std::size_t size() const noexcept
    {
        const auto popped = popPosition.load (std::memory_order_acquire);
        return pushPosition.load (std::memory_order_acquire) - popped;
    }

private:
    // Each cell's sequence says whose turn it is: equal to a producer's position, the cell is
    // free for it; one more, it holds that position's item for the consumer.
    struct Cell
    {
        std::atomic<std::size_t> sequence { 0 };
        Item item {};
    };

    const std::size_t mask;
    const std::unique_ptr<Cell[]> cells;
    alignas (64) std::atomic<std::size_t> pushPosition { 0 };
    alignas (64) std::atomic<std::size_t> popPosition { 0 };
};

} // namespace vantorel
