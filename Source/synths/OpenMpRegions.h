#pragma once
// Replaces libgomp's parallel entry point (GOMP_parallel) for the whole process, not only for
// FluidSynth. FluidSynth runs its reverb and chorus inside an OpenMP parallel region on every render call,
// and GCC's OpenMP runtime builds and frees a thread team for each region, even one of a single
// thread: two heap calls per render on the audio thread. The engine's own GOMP_parallel takes
// those calls (the executable's definition comes before the runtime's) and runs a one-thread
// region on the calling thread, which is all such a team does; regions of more threads go to
// the runtime. So every FluidSynth synth must keep one render thread ("synth.cpu-cores" 1)
// and one effects group ("synth.effects-groups" 1): then all of its regions are one-thread.

#include <cstdint>

struct _fluid_hashtable_t;

namespace vantorel
{

namespace OpenMpRegions
{
    /** Settings of a FluidSynth synth about to be made: one render thread and one effects group,
        and a warning in the log when the regions would reach the runtime all the same. Not the
        audio thread. */
    void keepFluidSynthOnOneThread (_fluid_hashtable_t* settings);

    /** Whether FluidSynth's regions reach the engine's runner (false would mean a heap call per
        render). Any thread. */
    bool areRunInline() noexcept;

    /** One-thread regions the calling thread has run; for tests and diagnostics. */
    std::uint64_t runOnThisThread() noexcept;
}

} // namespace vantorel
