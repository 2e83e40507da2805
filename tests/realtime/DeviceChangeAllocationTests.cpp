// The audio thread as devices really call it: a 34-channel interface, a JACK server whose buffer
// size grows from 256 to 1024 and back (blocks of the new size before the device is restarted,
// then the restart), and one block that brings 2000 MIDI events, on each synth type with slots
// streaming beside it. No heap call and no free inside any block, and a note sounds after each
// change.
#include "AllocationCounter.h"
#include "AudioTraffic.h"
#include "MidiEvents.h"
#include "SoundFonts.h"
#include "TestAudioDevice.h"
#include "audio/MainAudioSource.h"
#include "devices/EngineAudioPath.h"
#include "events/Scheduler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace vantorel;

using namespace TestEngine;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int channels = 34;

    Configuration synthAndSlots (SynthType type)
    {
        auto config = soundfontSynths (1);
        config.synths.getReference (0).type = type;
        config.numPlaybackSlots = AudioTraffic::numSlots;
        return config;
    }

    struct Rig
    {
        explicit Rig (SynthType type)
            : source (synthAndSlots (type), [] (const std::string&, double, std::uint64_t, const char*, std::uint64_t, std::string_view) {}),
              scheduler (source.getScheduledEventQueue(), 10, 80),
              device (&path)
        {
            scheduler.timeSource = &source;
            path.setSource (&source);
        }

        ~Rig()
        {
            device.close();
            path.detach();
        }

        /** Opens every channel at the buffer size and starts: the engine's path prepares the source. */
        void startAt (int bufferSize)
        {
            device.close();
            juce::BigInteger all;
            all.setRange (0, channels, true);
            ASSERT_EQ (device.open (all, all, rate, bufferSize), juce::String());
            device.start (&path);
        }

        /** Renders blocks of the given length on a thread of its own, a scheduler pass before
            each; counts heap calls inside the blocks only. Returns the blocks with sound. */
        int render (int blocks, int length, AllocationCounter::Counts& counts)
        {
            int audible = 0;
            std::thread audio ([&]
            {
                AllocationCounter::reset();
                for (int i = 0; i < blocks; ++i)
                {
                    scheduler.processBlock (source.getTimeInMilliseconds());
                    {
                        AllocationCounter::Scope counting;
                        ASSERT_TRUE (device.renderBlock (length));
                    }
                    if (juce::FloatVectorOperations::findMaximum (device.lastOutput (0), length) > 0.01f)
                        ++audible;
                }
                counts = AllocationCounter::get();
                AllocationCounter::reset();
            });
            audio.join();
            return audible;
        }

        /** A held note soon, released later, and a second of slot traffic. */
        void playSoon (int round)
        {
            const double now = source.getTimeInMilliseconds();
            scheduler.schedule (midiEvent (now + 20.0, noteOn (60 + round, 100)));
            scheduler.schedule (midiEvent (now + 400.0, noteOff (60 + round)));
            AudioTraffic::scheduleSlotSecond (scheduler, now + 30.0, round);
        }

        MainAudioSource source;
        Scheduler scheduler;
        EngineAudioPath path;
        TestAudioDevice device;
    };

    struct ChannelLayout
    {
        ChannelLayout() { TestAudioDevice::setChannelCounts (channels, channels); }
        ~ChannelLayout() { TestAudioDevice::setChannelCounts (4, 2); }
    };
}

class DeviceChanges : public testing::TestWithParam<SynthType> {};

TEST_P (DeviceChanges, ManyChannelsBufferSizeChangesAndABusyBlockNeitherAllocateNorFree)
{
    // The dls synth's General MIDI bank: the small one, fast to load.
    setenv ("VANTOREL_GM_BANK", timGM.getFullPathName().toRawUTF8(), 1);
    const ChannelLayout layout;
    Rig rig (GetParam());
    AudioTraffic::SlotFiles files (rate);
    rig.startAt (256);
    files.loadInto (rig.source);

    AllocationCounter::Counts counts;
    rig.playSoon (0);
    rig.render (200, 256, counts);   // warm-up: first use of every path

    struct Step { const char* what; int bufferSize; int blockLength; };
    const Step steps[] {
        { "256-sample blocks", 256, 256 },
        { "1024-sample blocks before the restart", 256, 1024 },
        { "restarted at 1024", 1024, 1024 },
        { "back at 256", 256, 256 },
    };
    int round = 1;
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        if (rig.device.getCurrentBufferSizeSamples() != step.bufferSize)
        {
            rig.startAt (step.bufferSize);
            rig.render (20, step.blockLength, counts);   // warm-up of the new size
        }
        rig.playSoon (round++);
        const int audible = rig.render (50 * 256 / step.blockLength, step.blockLength, counts);
        EXPECT_EQ (counts.allocations, 0u);
        EXPECT_EQ (counts.frees, 0u);
        EXPECT_GT (audible, 0) << "the note started after the change sounds";
    }

    // 2000 MIDI events due in one block, all for the one synth.
    const double due = rig.source.getTimeInMilliseconds() + 30.0;
    for (int i = 0; i < 1000; ++i)
    {
        rig.scheduler.schedule (midiEvent (due, noteOn ((std::uint8_t) (24 + i % 80), 60, 0, (std::uint8_t) (i % 16))));
        rig.scheduler.schedule (midiEvent (due, noteOff ((std::uint8_t) (24 + i % 80), (std::uint8_t) (i % 16))));
    }
    rig.render (40, 256, counts);
    EXPECT_EQ (counts.allocations, 0u);
    EXPECT_EQ (counts.frees, 0u);
}

INSTANTIATE_TEST_SUITE_P (AudioThread, DeviceChanges, testing::Values (SynthType::dls, SynthType::soundfont),
                          [] (const testing::TestParamInfo<SynthType>& info) { return info.param == SynthType::dls ? "Dls" : "SoundFont"; });
