#include "synths/OpenMpRegions.h"

#include "util/Log.h"

#include <dlfcn.h>
#include <fluidsynth.h>

namespace vantorel
{

namespace
{
    using Parallel = void (*) (void (*) (void*), void*, unsigned, unsigned);

    thread_local std::uint64_t regionsRun = 0;

    Parallel findRuntimeParallel() noexcept
    {
        if (auto* versioned = dlvsym (RTLD_NEXT, "GOMP_parallel", "GOMP_4.0"))
            return reinterpret_cast<Parallel> (versioned);
        return reinterpret_cast<Parallel> (dlsym (RTLD_NEXT, "GOMP_parallel"));
    }

    // Looked up at start-up, never on the audio thread.
    const Parallel runtimeParallel = findRuntimeParallel();
}

// Called by code compiled with OpenMP for "#pragma omp parallel". Outside any team, a thread
// running the region alone sees exactly what a one-thread team's master sees: thread 0 of 1,
// barriers that return at once, single and task constructs run in place.
extern "C" void GOMP_parallel (void (*function) (void*), void* data, unsigned numThreads, unsigned flags)
{
    if (numThreads == 1)
    {
        ++regionsRun;
        function (data);
        return;
    }
    if (runtimeParallel != nullptr)
        runtimeParallel (function, data, numThreads, flags);
    else
        function (data);
}

namespace OpenMpRegions
{
    bool areRunInline() noexcept
    {
        return dlsym (RTLD_DEFAULT, "GOMP_parallel") == reinterpret_cast<void*> (&GOMP_parallel);
    }

    std::uint64_t runOnThisThread() noexcept { return regionsRun; }

    void keepFluidSynthOnOneThread (fluid_settings_t* settings)
    {
        fluid_settings_setint (settings, "synth.cpu-cores", 1);
        fluid_settings_setint (settings, "synth.effects-groups", 1);
        if (! areRunInline())
            writeToLog ("FluidSynth's effects go to the OpenMP runtime, which allocates on the audio thread", logWarning);
    }
}

} // namespace vantorel
