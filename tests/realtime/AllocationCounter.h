#pragma once
// Counts heap calls (malloc family, operator new and delete) and read system calls (read,
// pread, readv and their variants: how files are read) made by the calling thread while it
// has counting switched on. The counters are per thread.

#include <cstdint>

namespace AllocationCounter
{
    struct Counts
    {
        std::uint64_t allocations = 0;
        std::uint64_t frees = 0;
        std::uint64_t openMpRegions = 0;   // filled by the renderers: OpenMpRegions::runOnThisThread
        std::uint64_t reads = 0;
    };

    void setCounting (bool on) noexcept;
    Counts get() noexcept;
    void reset() noexcept;

    /** Counts what the calling thread does while it lives. */
    struct Scope
    {
        Scope() noexcept { setCounting (true); }
        ~Scope() { setCounting (false); }
    };
}
