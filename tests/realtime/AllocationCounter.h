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
        std::uint64_t openMpRegions = 0;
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

/** FluidSynth hands its effects processing to OpenMP, whose runtime allocates a thread team on
    every render call, even for one thread. With inlining on, the calling thread runs those
    regions itself (what a one-thread team does), so that the rest of the render path can be
    checked on its own; with it off they go to the OpenMP runtime and are counted. */
namespace OpenMpRegions
{
    void runInline (bool on) noexcept;
}
