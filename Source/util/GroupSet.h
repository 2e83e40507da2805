#pragma once
// A fixed-capacity set of group ids for the audio thread: open addressing with linear
// probing and backward-shift deletion, all storage allocated at construction, so that
// insert, erase and lookup never allocate. Single-threaded.

#include <cstdint>
#include <vector>

namespace vantorel
{

class GroupSet
{
public:
    explicit GroupSet (std::size_t capacityPowerOfTwo = 4096) : slots (capacityPowerOfTwo, empty), mask (capacityPowerOfTwo - 1) {}

    /** False when the set is full (then the id is not added) or the id is 0 (never stored). */
    bool insert (std::uint64_t id) noexcept
    {
        if (id == empty)
            return false;
        std::size_t i = indexFor (id);
        for (std::size_t probes = 0; probes < slots.size(); ++probes, i = (i + 1) & mask)
        {
            if (slots[i] == id)
                return true;
            if (slots[i] == empty)
            {
                if (count + 1 >= slots.size())   // keep one hole so that every probe ends
                    return false;
                slots[i] = id;
                ++count;
                return true;
            }
        }
        return false;
    }

    bool contains (std::uint64_t id) const noexcept
    {
        if (id == empty)
            return false;
        for (std::size_t i = indexFor (id);; i = (i + 1) & mask)
        {
            if (slots[i] == id)
                return true;
            if (slots[i] == empty)
                return false;
        }
    }

    void erase (std::uint64_t id) noexcept
    {
        if (id == empty)
            return;
        std::size_t i = indexFor (id);
        for (;; i = (i + 1) & mask)
        {
            if (slots[i] == empty)
                return;
            if (slots[i] == id)
                break;
        }

        // Move later members of the probe run back so that no lookup stops early at the hole.
        std::size_t hole = i;
        for (std::size_t j = (hole + 1) & mask; slots[j] != empty; j = (j + 1) & mask)
        {
            const std::size_t home = indexFor (slots[j]);
            const bool homeOutsideRun = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (homeOutsideRun)
            {
                slots[hole] = slots[j];
                hole = j;
            }
        }
        slots[hole] = empty;
        --count;
    }

    void clear() noexcept
    {
        std::fill (slots.begin(), slots.end(), empty);
        count = 0;
    }

    std::size_t size() const noexcept { return count; }

private:
    static constexpr std::uint64_t empty = 0;

    std::size_t indexFor (std::uint64_t id) const noexcept
    {
        // Fibonacci hashing spreads consecutive ids, which hosts tend to use.
        return static_cast<std::size_t> ((id * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    }

    std::vector<std::uint64_t> slots;
    std::size_t mask;
    std::size_t count = 0;
};

} // namespace vantorel
