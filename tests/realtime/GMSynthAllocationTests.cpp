// The "dls" synth on the audio thread: notes with and without detune, controllers, programs,
// pitch bends, the drum-mode messages, master tuning changes and all-sound-off go through the
// General MIDI device without a heap call.
#include "AllocationCounter.h"
#include "synths/DLSAudioSource.h"
#include "synths/OpenMpRegions.h"

#include <gtest/gtest.h>

using namespace vantorel;

namespace
{
    constexpr int blockSize = 256;

    /** The MIDI of one block: a few notes (every other one detuned) and what else a host sends. */
    void fillBlock (TimedMidiBuffer& midi, int block)
    {
        midi.clearQuick();
        const int channel = block % 16;
        const auto key = (std::uint8_t) (36 + (block * 7) % 60);
        midi.add ({ { (std::uint8_t) (0x90 | channel), key, 90, (std::uint8_t) (block % 2 == 0 ? 37 : 0) }, (block * 13) % blockSize });
        midi.add ({ { (std::uint8_t) (0x80 | ((block + 15) % 16)), (std::uint8_t) (36 + ((block - 1) * 7) % 60), 0, 0 }, (block * 29) % blockSize });
        midi.add ({ { (std::uint8_t) (0xb0 | channel), 7, (std::uint8_t) (block % 128), 0 }, 17 });
        midi.add ({ { (std::uint8_t) (0xe0 | channel), 0, (std::uint8_t) (block % 128), 0 }, 101 });
        if (block % 50 == 0)
            midi.add ({ { (std::uint8_t) (0xc0 | channel), (std::uint8_t) (block % 128), 0, 0 }, 200 });
        if (block % 400 == 399)
            midi.add ({ { 0xb5, 120, 0, 0 }, 255 });
    }
}

TEST (GMSynthOnTheAudioThread, NotesControllersAndTuningNeitherAllocateNorFree)
{
    DLSAudioSource synth (GeneralMidiDevice::open ({ juce::File ("/usr/share/sounds/sf2/TimGM6mb.sf2") }));
    ASSERT_TRUE (synth.hasDevice());
    synth.setDrumChannels ({ 3, 10 });
    synth.prepareToPlay (blockSize, 48000.0);
    juce::AudioBuffer<float> block (2, blockSize);
    const juce::AudioSourceChannelInfo info (&block, 0, blockSize);
    TimedMidiBuffer midi;
    midi.ensureStorageAllocated (16);

    const auto renderBlocks = [&] (int from, int count)
    {
        for (int i = from; i < from + count; ++i)
        {
            fillBlock (midi, i);
            if (i % 300 == 0)
                synth.setMasterTuning (i % 600 == 0 ? 442.0f : 438.5f);
            if (i % 100 == 50)
                synth.setChannelMode ((unsigned char) (i / 100 % 16), i % 200 == 50);
            synth.processNextAudioBlock (info, midi);
        }
    };

    ASSERT_TRUE (OpenMpRegions::areRunInline()) << "FluidSynth's effects regions reach the engine's runner";
    renderBlocks (0, 400);   // warm-up: first use of every code path
    AllocationCounter::reset();
    const auto regionsBefore = OpenMpRegions::runOnThisThread();
    {
        AllocationCounter::Scope counting;
        renderBlocks (400, 2000);
    }
    const auto regions = OpenMpRegions::runOnThisThread() - regionsBefore;
    const auto counts = AllocationCounter::get();
    EXPECT_EQ (counts.allocations, 0u);
    EXPECT_EQ (counts.frees, 0u);
    EXPECT_GT (regions, 0u) << "the device's effects ran on this thread";
    EXPECT_GT (block.getMagnitude (0, blockSize), 0.0f) << "it played";
}
