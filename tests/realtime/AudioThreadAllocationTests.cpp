// The audio thread in the steady state: no heap allocation and no free, with MIDI traffic as a
// host sends it (notes with note-offs and detunes, program changes, controllers, pitch bends),
// scheduled strings, group mutes and audio-file slots flowing through the real graph and
// scheduler, and FluidSynth rendering with its reverb and chorus on.
#include "AllocationCounter.h"
#include "AudioTraffic.h"
#include "audio/MainAudioSource.h"
#include "MidiEvents.h"
#include "synths/OpenMpRegions.h"
#include "events/Scheduler.h"
#include "SoundFonts.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <iostream>
#include <mutex>
#include <thread>

using namespace TestEngine;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;

    /** Schedules a second of the traffic starting at the given time, its notes on each synth and
        on every synth, most of them detuned by an amount that changes from note to note and from
        second to second, so that keys are retuned while others sound; with pitch bends after
        the group's mutes and a program change. */
    void scheduleSecond (Scheduler& scheduler, double start, int round)
    {
        AudioTraffic::scheduleSecondOfVoices (scheduler, start, [round] (int step)
        {
            const int detune = step % 5 == 0 ? 0 : ((step * 37 + round * 11) % 201) - 100;
            return AudioTraffic::Voice { detune, step % 4, (std::int8_t) (step % 3 - 1) };
        });
        for (int i = 0; i < 4; ++i)
            scheduler.schedule (midiEvent (start + i * 250.0 + 5.0, { 0xe1, 0x00, (std::uint8_t) (0x30 + 8 * i), 0 }, -1));
        scheduler.schedule (midiEvent (start + 100.0, { 0xc2, (std::uint8_t) (round % 24), 0, 0 }, -1));
    }

    /** Renders seconds of audio on a thread of its own, scheduling a second of traffic with
        scheduleSecondAt (time) a little ahead of each second; counts that thread's heap calls
        only inside getNextAudioBlock (beforeBlock and afterBlock run outside), and the OpenMP
        regions it ran. Counts are per call. */
    template <typename ScheduleSecond, typename BeforeBlock, typename AfterBlock>
    AllocationCounter::Counts renderCountingWith (MainAudioSource& source, Scheduler& scheduler, double seconds,
                                                  ScheduleSecond&& scheduleSecondAt, BeforeBlock&& beforeBlock, AfterBlock&& afterBlock)
    {
        AllocationCounter::Counts result;
        std::thread audio ([&]
        {
            const auto regionsBefore = OpenMpRegions::runOnThisThread();
            juce::AudioBuffer<float> block (2, blockSize);
            const int blocks = (int) (seconds * sampleRate / blockSize);
            double nextSecond = source.getTimeInMilliseconds();
            for (int i = 0; i < blocks; ++i)
            {
                const double now = source.getTimeInMilliseconds();
                if (now >= nextSecond)
                {
                    scheduleSecondAt (nextSecond);
                    nextSecond += 1000.0;
                }
                scheduler.processBlock (now);
                beforeBlock();
                {
                    AllocationCounter::Scope counting;
                    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
                }
                afterBlock (block);
            }
            result = AllocationCounter::get();
            result.openMpRegions = OpenMpRegions::runOnThisThread() - regionsBefore;
            AllocationCounter::reset();
        });
        audio.join();
        return result;
    }

    /** Blocks with sound in the last render. */
    std::atomic<int> audibleBlocks { 0 };

    void countAudible (const juce::AudioBuffer<float>& block)
    {
        if (block.getMagnitude (0, blockSize) > 0.01f)
            ++audibleBlocks;
    }

    AllocationCounter::Counts renderCounting (MainAudioSource& source, Scheduler& scheduler, double seconds, int& round)
    {
        audibleBlocks = 0;
        return renderCountingWith (source, scheduler, seconds,
                                   [&] (double second) { scheduleSecond (scheduler, second + 100.0, round++); },
                                   [] {}, countAudible);
    }

    std::atomic<int> published { 0 };
}

struct AudioThread : ::testing::Test
{
    AudioThread()
        : source (soundfontSynths (2), [] (const std::string&, double, std::uint64_t, const char*, std::uint64_t, std::string_view) { ++published; }),
          scheduler (source.getScheduledEventQueue(), 10, 80)
    {
        scheduler.timeSource = &source;
        source.prepareToPlay (blockSize, sampleRate);
        published = 0;
    }

    MainAudioSource source;
    Scheduler scheduler;
};

TEST_F (AudioThread, SteadyStateWithEffectsAndRetuningNeitherAllocatesNorFrees)
{
    ASSERT_TRUE (OpenMpRegions::areRunInline()) << "FluidSynth's effects regions reach the engine's runner";

    int round = 0;
    renderCounting (source, scheduler, 1.0, round);   // warm-up: first use of every code path
    const auto counts = renderCounting (source, scheduler, 10.0, round);

    EXPECT_EQ (counts.allocations, 0u);
    EXPECT_EQ (counts.frees, 0u);
    // Two synths render every block in 64-sample calls, each with its effects region.
    EXPECT_GE (counts.openMpRegions, 2u * (10u * 48000u / 64u) / 2u) << "the reverb and chorus ran on this thread";
    EXPECT_GT (audibleBlocks.load(), (int) (10.0 * sampleRate / blockSize) / 2) << "the synths played";
    EXPECT_GT (published.load(), 300) << "the strings went through";
}

TEST_F (AudioThread, LiveInputsStoppingWithNotesAndPedalsHeldNeitherAllocateNorFree)
{
    // Beside the host's traffic, four JACK inputs play held notes with the pedal down just before
    // each block (as JACK delivers them) and four JUCE inputs add notes of their own; every few
    // blocks one of the eight stops with all of that still held.
    int block = 0;
    const auto playAndStop = [&]
    {
        const int input = block % 4;
        const auto channel = (std::uint8_t) input;
        const int key = 48 + (block * 5) % 36;
        source.toAudioLiveMidi (input, { (std::uint8_t) (0xb0 | channel), 64, 127, 0 }, 0);
        source.toAudioLiveMidi (input, noteOn (key, 90, 0, channel), 10);
        source.toAudioFromLiveInput (4 + input, noteOn (key + 4, 90, 0, channel));
        if (block % 6 == 5)
            source.stopLiveInput ((block / 6) % 8);
        ++block;
    };
    int round = 0;
    const auto scheduleAt = [&] (double second) { scheduleSecond (scheduler, second + 100.0, round++); };
    renderCountingWith (source, scheduler, 1.0, scheduleAt, playAndStop, countAudible);   // warm-up
    audibleBlocks = 0;
    const auto counts = renderCountingWith (source, scheduler, 5.0, scheduleAt, playAndStop, countAudible);

    EXPECT_EQ (counts.allocations, 0u);
    EXPECT_EQ (counts.frees, 0u);
    EXPECT_GT (audibleBlocks.load(), (int) (5.0 * sampleRate / blockSize) / 2);
}

TEST (AudioThreadOpenMp, TheRuntimeAllocatesForAOneThreadRegionThatTheEngineRunsInPlace)
{
    // The counter's proof of life for the effects regions: a one-thread region handed to the
    // OpenMP runtime itself makes heap calls on the calling thread, and the same region through
    // the engine's runner makes none.
    using Parallel = void (*) (void (*) (void*), void*, unsigned, unsigned);
    const auto runtime = reinterpret_cast<Parallel> (dlvsym (RTLD_NEXT, "GOMP_parallel", "GOMP_4.0"));
    ASSERT_NE (runtime, nullptr) << "FluidSynth brings the OpenMP runtime";
    const auto engine = reinterpret_cast<Parallel> (dlsym (RTLD_DEFAULT, "GOMP_parallel"));

    int runs = 0;
    auto region = [] (void* count) { ++*static_cast<int*> (count); };
    AllocationCounter::Counts viaRuntime, viaEngine;
    std::thread audio ([&]
    {
        runtime (region, &runs, 1, 0);   // the runtime's per-thread state is made on first use
        engine (region, &runs, 1, 0);
        {
            AllocationCounter::Scope counting;
            runtime (region, &runs, 1, 0);
        }
        viaRuntime = AllocationCounter::get();
        AllocationCounter::reset();
        {
            AllocationCounter::Scope counting;
            engine (region, &runs, 1, 0);
        }
        viaEngine = AllocationCounter::get();
        AllocationCounter::reset();
    });
    audio.join();

    EXPECT_EQ (runs, 4);
    EXPECT_GE (viaRuntime.allocations, 1u);
    EXPECT_GE (viaRuntime.frees, 1u);
    EXPECT_EQ (viaEngine.allocations, 0u);
    EXPECT_EQ (viaEngine.frees, 0u);
}

TEST (AudioThreadHandOff, FullOutgoingQueueNeitherAllocatesNorRunsCallbacksOnTheAudioThread)
{
    // The publisher stalls for the whole render, so the outgoing queue fills and the audio
    // thread keeps the rest in its overflow: strings, heap-owning strings and callbacks.
    std::mutex gate;
    std::unique_lock<std::mutex> closed (gate);
    std::atomic<int> delivered { 0 };
    MainAudioSource source (soundfontSynths (2), [&] (const std::string&, double, std::uint64_t, const char*, std::uint64_t, std::string_view)
    {
        const std::lock_guard<std::mutex> wait (gate);
        ++delivered;
    });
    Scheduler scheduler (source.getScheduledEventQueue(), 10, 80);
    scheduler.timeSource = &source;
    source.prepareToPlay (blockSize, sampleRate);

    static std::atomic<int> calls { 0 };
    static std::atomic<std::thread::id> callbackThread {};
    calls = 0;

    const int strings = 1500, owned = 300, functionCalls = 200;
    for (int i = 0; i < strings; ++i)
        scheduler.schedule (ScheduledEvent::ShortString (1100.0 + i * 0.5, 0, 0, "burst"));
    for (int i = 0; i < owned; ++i)
        scheduler.schedule (ScheduledEvent::OwnedString (1200.0 + i, 0, "owned " + std::to_string (i)));
    for (int i = 0; i < functionCalls; ++i)
    {
        auto call = ScheduledEvent::make (ScheduledEvent::Type::FunctionCall, 1300.0 + i);
        call.call.callback = [] (const void*, bool execute) { if (execute) { ++calls; callbackThread = std::this_thread::get_id(); } };
        scheduler.schedule (call);
    }

    int round = 0;
    renderCounting (source, scheduler, 1.0, round);   // warm-up
    std::thread::id audioThread;
    AllocationCounter::Counts counts;
    {
        std::thread audio ([&]
        {
            audioThread = std::this_thread::get_id();
            juce::AudioBuffer<float> block (2, blockSize);
            for (int i = 0; i < (int) (3.0 * sampleRate / blockSize); ++i)
            {
                scheduler.processBlock (source.getTimeInMilliseconds());
                AllocationCounter::Scope counting;
                source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
            }
            counts = AllocationCounter::get();
            AllocationCounter::reset();
        });
        audio.join();
    }

    EXPECT_GT (source.getNumOverflowing(), 0u) << "the queue was full";
    EXPECT_EQ (counts.allocations, 0u);
    EXPECT_EQ (counts.frees, 0u);
    EXPECT_EQ (calls.load(), 0) << "no callback ran while the outgoing thread stood still";

    // Once the publisher moves again, later blocks hand over everything that waited. Calls and
    // strings leave by different ways, so the one may be through before the other.
    closed.unlock();
    juce::AudioBuffer<float> block (2, blockSize);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while ((calls.load() < functionCalls || delivered.load() < strings + owned) && std::chrono::steady_clock::now() < deadline)
    {
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    EXPECT_EQ (calls.load(), functionCalls);
    EXPECT_NE (callbackThread.load(), audioThread);
    EXPECT_GE (delivered.load(), strings + owned) << "nothing was dropped";
}

//==============================================================================
// Audio-file slots: eight playing at once, streamed and in memory, with their effects and
// the reverb moving all the time. Neither the heap nor the disk is touched on the audio thread.
#include "../support/AudioFiles.h"

using namespace vantorel;

namespace
{
    using AudioTraffic::numSlots;
    using AudioTraffic::scheduleSlotSecond;

    struct SlotFiles : AudioTraffic::SlotFiles
    {
        SlotFiles() : AudioTraffic::SlotFiles (sampleRate) {}
    };

    /** Waits for the read-ahead of the streamed slots as a device's pace would. */
    void waitForReadAhead (MainAudioSource& source)
    {
        for (int slot = 0; slot < numSlots; slot += 2)
            source.getSlot ((std::uint64_t) slot)->transport.waitUntilBuffered (blockSize, 2000);
    }

    /** Renders seconds of slot traffic; counts heap calls and reads only inside getNextAudioBlock. */
    AllocationCounter::Counts renderSlotsCounting (MainAudioSource& source, Scheduler& scheduler, double seconds, int& round)
    {
        audibleBlocks = 0;
        return renderCountingWith (source, scheduler, seconds,
                                   [&] (double second) { scheduleSlotSecond (scheduler, second + 50.0, round++); },
                                   [&] { waitForReadAhead (source); }, countAudible);
    }
}

TEST (AudioThreadSlots, EightSlotsWithEffectsAndReverbNeitherAllocateNorReadFiles)
{
    SlotFiles files;
    MainAudioSource source (slotsOnly (numSlots), [] (const std::string&, double, std::uint64_t, const char*, std::uint64_t, std::string_view) {});
    Scheduler scheduler (source.getScheduledEventQueue(), 10, 80);
    scheduler.timeSource = &source;
    source.prepareToPlay (blockSize, sampleRate);
    files.loadInto (source);
    for (int slot = 0; slot < numSlots; ++slot)
        ASSERT_EQ (source.getSlot ((std::uint64_t) slot)->isHeldInMemory(), slot % 2 == 1);

    int round = 0;
    renderSlotsCounting (source, scheduler, 2.0, round);   // warm-up: first use of every path
    const auto counts = renderSlotsCounting (source, scheduler, 10.0, round);

    EXPECT_EQ (counts.allocations, 0u);
    EXPECT_EQ (counts.frees, 0u);
    EXPECT_EQ (counts.reads, 0u) << "streamed files are read on the file reader thread";
    EXPECT_TRUE (source.isReverbActive());
    EXPECT_GT (audibleBlocks.load(), (int) (10.0 * sampleRate / blockSize) / 2) << "the slots played";
}

TEST (AudioThreadSlots, ReadsOnTheRenderingThreadAreCountedWhereAnOfflineRenderReadsDirectly)
{
    // The counter's proof of life: an offline render reads its streamed file on the
    // rendering thread itself.
    SlotFiles files;
    MainAudioSource source (slotsOnly (numSlots), [] (const std::string&, double, std::uint64_t, const char*, std::uint64_t, std::string_view) {},
                            MainAudioSource::Mode::offline);
    Scheduler scheduler (source.getScheduledEventQueue(), 10, 80);
    scheduler.timeSource = &source;
    source.prepareToPlay (blockSize, sampleRate);
    files.loadInto (source);
    ASSERT_FALSE (source.getSlot (0)->transport.isBuffered());

    int round = 0;
    const auto counts = renderSlotsCounting (source, scheduler, 2.0, round);
    EXPECT_GT (counts.reads, 0u);
}

TEST (AudioThreadWhole, SynthsWithEffectsAndRetuningBesideSlotsNeitherAllocateNorFreeNorReadFiles)
{
    // Everything a host sends at once: both synths' traffic and the slots' traffic in the same
    // seconds, through one graph.
    SlotFiles files;
    auto config = soundfontSynths (2);
    config.numPlaybackSlots = numSlots;
    std::atomic<int> strings { 0 };
    MainAudioSource source (config, [&] (const std::string&, double, std::uint64_t, const char*, std::uint64_t, std::string_view) { ++strings; });
    Scheduler scheduler (source.getScheduledEventQueue(), 10, 80);
    scheduler.timeSource = &source;
    source.prepareToPlay (blockSize, sampleRate);
    files.loadInto (source);

    int round = 0;
    auto render = [&] (double seconds)
    {
        audibleBlocks = 0;
        return renderCountingWith (source, scheduler, seconds,
                                   [&] (double second)
                                   {
                                       scheduleSecond (scheduler, second + 100.0, round);
                                       scheduleSlotSecond (scheduler, second + 50.0, round++);
                                   },
                                   [&] { waitForReadAhead (source); }, countAudible);
    };
    render (2.0);   // warm-up
    const auto counts = render (10.0);

    EXPECT_EQ (counts.allocations, 0u);
    EXPECT_EQ (counts.frees, 0u);
    EXPECT_EQ (counts.reads, 0u);
    EXPECT_GE (counts.openMpRegions, 2u * (10u * 48000u / 64u) / 2u) << "the synths' reverb and chorus ran";
    EXPECT_GT (audibleBlocks.load(), (int) (10.0 * sampleRate / blockSize) / 2);
    EXPECT_GT (strings.load(), 300);
}
