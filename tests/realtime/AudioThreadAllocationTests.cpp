// The audio thread in the steady state: no heap allocation and no free, with MIDI traffic,
// scheduled strings and group mutes flowing through the real graph and scheduler.
#include "AllocationCounter.h"
#include "MainAudioSource.h"
#include "MidiEvents.h"
#include "Scheduler.h"
#include "SoundFonts.h"

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <thread>

using namespace TestEngine;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;

    /** Schedules a second of traffic starting at the given time: notes on every synth, mutes and
        unmutes of a group, scheduled strings in and out of that group, an all-sound-off. */
    void scheduleSecond (Scheduler& scheduler, double start, int detune)
    {
        for (int step = 0; step < 40; ++step)
        {
            const double t = start + step * 25.0;
            const int key = 48 + (step * 7) % 36;
            const std::uint64_t group = step % 3 == 0 ? 9 : 0;
            scheduler.schedule (midiEvent (t, noteOn (key, 90, step % 2 == 0 ? detune : 0), -1, group));
            scheduler.schedule (midiEvent (t + 20.0, noteOff (key), -1, group));
            scheduler.schedule (ScheduledEvent::ShortString (t + 1.0, 0, group, "tick"));
        }
        for (int i = 0; i < 4; ++i)
        {
            auto mute = ScheduledEvent::make (ScheduledEvent::Type::GroupMute, start + i * 250.0, 0, 9);
            mute.setting.unmute = i % 2;
            scheduler.schedule (mute);
        }
        scheduler.schedule (midiEvent (start + 500.0, { 0xb0, 7, 100, 0 }));
        scheduler.schedule (ScheduledEvent::make (ScheduledEvent::Type::AllSoundOff, start + 990.0));
    }

    /** Renders seconds of audio on a thread of its own; counts that thread's heap calls only
        inside getNextAudioBlock. Counts are per call. */
    AllocationCounter::Counts renderCounting (MainAudioSource& source, Scheduler& scheduler, double seconds, int detune)
    {
        AllocationCounter::Counts result;
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> block (2, blockSize);
            const int blocks = (int) (seconds * sampleRate / blockSize);
            double nextSecond = source.getTimeInMilliseconds();
            for (int i = 0; i < blocks; ++i)
            {
                const double now = source.getTimeInMilliseconds();
                if (now >= nextSecond)
                {
                    scheduleSecond (scheduler, nextSecond + 100.0, detune);
                    nextSecond += 1000.0;
                }
                scheduler.processBlock (now);
                {
                    AllocationCounter::Scope counting;
                    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
                }
            }
            result = AllocationCounter::get();
            AllocationCounter::reset();
        });
        audio.join();
        return result;
    }

    std::atomic<int> published { 0 };
}

struct AudioThread : ::testing::Test
{
    AudioThread()
        : source (soundfontSynths (2), [] (const std::string&, double, std::uint64_t, const char*, std::uint64_t) { ++published; }),
          scheduler (source.getScheduledEventQueue(), 10, 80)
    {
        scheduler.timeSource = &source;
        source.prepareToPlay (blockSize, sampleRate);
        published = 0;
    }

    ~AudioThread() override { OpenMpRegions::runInline (false); }

    MainAudioSource source;
    Scheduler scheduler;
};

TEST_F (AudioThread, SteadyStateNeitherAllocatesNorFrees)
{
    OpenMpRegions::runInline (true);
    renderCounting (source, scheduler, 1.0, 0);   // warm-up: first use of every code path
    const auto counts = renderCounting (source, scheduler, 10.0, 0);

    EXPECT_EQ (counts.allocations, 0u);
    EXPECT_EQ (counts.frees, 0u);
    EXPECT_GT (published.load(), 300) << "the strings went through";
}

TEST_F (AudioThread, FluidSynthAllocatesOnlyForEffectsAndRetuning)
{
    // Measured, not hidden. FluidSynth's renderer enters an OpenMP region per render call for
    // its default reverb and chorus, and the runtime allocates and frees a team each time; and
    // retuning a key copies the key tuning while voices use it. Nothing else allocates.
    renderCounting (source, scheduler, 1.0, 25);
    const auto counts = renderCounting (source, scheduler, 10.0, 25);
    const std::uint64_t retuningNoteOns = 10 * 40 * 2;
    std::cout << "[ figures  ] 10 s at 48 kHz / 256, two SoundFont synths, " << retuningNoteOns
              << " note-ons that may retune: " << counts.openMpRegions << " OpenMP regions, "
              << counts.allocations << " allocations, " << counts.frees << " frees on the audio thread" << std::endl;
    EXPECT_LE (counts.allocations, counts.openMpRegions + retuningNoteOns);

    OpenMpRegions::runInline (true);
    const auto withoutRuntime = renderCounting (source, scheduler, 10.0, 25);
    std::cout << "[ figures  ] the same with effects regions run inline: " << withoutRuntime.allocations
              << " allocations, " << withoutRuntime.frees << " frees" << std::endl;
    EXPECT_LE (withoutRuntime.allocations, retuningNoteOns);
}

TEST (AudioThreadHandOff, FullOutgoingQueueNeitherAllocatesNorRunsCallbacksOnTheAudioThread)
{
    // The publisher stalls for the whole render, so the outgoing queue fills and the audio
    // thread keeps the rest in its overflow: strings, heap-owning strings and callbacks.
    std::mutex gate;
    std::unique_lock<std::mutex> closed (gate);
    std::atomic<int> delivered { 0 };
    MainAudioSource source (soundfontSynths (2), [&] (const std::string&, double, std::uint64_t, const char*, std::uint64_t)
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

    OpenMpRegions::runInline (true);
    renderCounting (source, scheduler, 1.0, 0);   // warm-up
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
    OpenMpRegions::runInline (false);

    EXPECT_GT (source.getNumOverflowing(), 0u) << "the queue was full";
    EXPECT_EQ (counts.allocations, 0u);
    EXPECT_EQ (counts.frees, 0u);
    EXPECT_EQ (calls.load(), 0) << "no callback ran while the outgoing thread stood still";

    // Once the publisher moves again, later blocks hand over everything that waited.
    closed.unlock();
    juce::AudioBuffer<float> block (2, blockSize);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (calls.load() < functionCalls && std::chrono::steady_clock::now() < deadline)
    {
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    EXPECT_EQ (calls.load(), functionCalls);
    EXPECT_NE (callbackThread.load(), audioThread);
    EXPECT_GE (delivered.load(), strings + owned) << "nothing was dropped";
}
