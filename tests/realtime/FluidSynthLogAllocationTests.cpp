// FluidSynth logs from the audio thread (a burst of notes fills its event ring and its voices):
// the engine's handler of those messages counts them without a heap call.
#include "AllocationCounter.h"
#include "synths/FluidSynthLog.h"
#include "LogCapture.h"
#include "synths/SoundfontAudioSource.h"

#include <gtest/gtest.h>

#include <fluidsynth.h>

using namespace vantorel;

TEST (FluidSynthLogOnTheAudioThread, ABurstOfIdenticalNotesLogsWithoutHeapCalls)
{
    LogCapture log;
    SoundfontAudioSource synth (juce::File ("/usr/share/sounds/sf2/TimGM6mb.sf2"), 256);
    constexpr int blockSize = 256;
    synth.prepareToPlay (blockSize, 48000.0);
    juce::AudioBuffer<float> block (2, blockSize);
    const juce::AudioSourceChannelInfo info (&block, 0, blockSize);

    TimedMidiBuffer burst;
    burst.ensureStorageAllocated (1000);
    for (int i = 0; i < 1000; ++i)
        burst.add ({ ExtendedMidiMessage (0x90, 60, 100, 0), 0 });

    // FluidSynth (and the C library's formatting under it) allocate once, on the first burst.
    synth.processNextAudioBlock (info, burst);
    synth.allSoundOff();
    synth.processNextAudioBlock (info, {});

    AllocationCounter::reset();
    {
        AllocationCounter::Scope counting;
        synth.processNextAudioBlock (info, burst);
        fluid_log (FLUID_WARN, "a text not seen before, number %d", 42);   // takes a fresh slot
    }
    const auto counts = AllocationCounter::get();
    EXPECT_EQ (counts.allocations, 0u);
    EXPECT_EQ (counts.frees, 0u);

    FluidSynthLog::acquire()->flush();
    EXPECT_FALSE (log.linesWith ("FluidSynth: Ringbuffer full, try increasing synth.polyphony! ... repeated ").empty())
        << log.snapshot().joinIntoString ("\n");
    EXPECT_EQ (log.linesWith ("FluidSynth: a text not seen before, number 42").size(), 1u);
}
