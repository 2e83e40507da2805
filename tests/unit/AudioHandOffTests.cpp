// The one way into the audio thread: the bounded command queue on its own (full, order under
// several producers), and the main audio source's commands with a thread of their own as
// sender: a slot start that meets its file's replacement, a full queue, and what a command
// replaced freed on the outgoing thread.
#include "AudioFiles.h"
#include "BlockDriver.h"
#include "LogCapture.h"
#include "Polling.h"
#include "SlotEvents.h"
#include "events/CommandQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace vantorel;

using namespace TestEngine;
using Type = ScheduledEvent::Type;

namespace
{
    // The number travels as the event's time and the producer as its group, so a popped event
    // tells who sent it and in which place.
    ScheduledEvent numbered (std::uint64_t producer, double number)
    {
        return ScheduledEvent::make (Type::None, number, 0, producer);
    }

    ScheduledEvent startOf (int slot, std::int64_t sample)
    {
        return slotEvent (Type::StartPlayback, timeWithinSample (sample), slot);
    }

    /** A live engine whose blocks this test renders, and whose commands another thread sends:
        they go through the queue, as a device's would. */
    struct LiveSlots : Engine
    {
        LiveSlots() : Engine (slotsOnly (2), MainAudioSource::Mode::live) {}

        /** Runs the request on a thread of its own, once the queue holds its command. */
        template <typename Request>
        std::thread sendAndWaitUntilQueued (Request request)
        {
            // Read before the thread exists; afterwards the command might already be counted and
            // the wait would see no rise. No block may be rendered during the wait, since a block
            // takes commands out. The caller then renders first and joins afterwards, because a
            // load returns only when its command was taken or its time bound has passed.
            const auto before = source.getNumWaitingCommands();
            std::thread sender (std::move (request));
            EXPECT_TRUE (Polling::eventually ([&] { return source.getNumWaitingCommands() > before; }));
            return sender;
        }

        // Collects everything renderMore renders, so an index in it is the sample number since the
        // engine started.
        juce::AudioBuffer<float> output { 2, 0 };

        void renderMore (int blocks)
        {
            const auto more = render (blocks);
            const int start = output.getNumSamples();
            // The last argument keeps the existing content; without it the earlier blocks would be
            // lost.
            output.setSize (2, start + more.getNumSamples(), true);
            for (int channel = 0; channel < 2; ++channel)
                output.copyFrom (channel, start, more, channel, 0, more.getNumSamples());
        }

        // Also the number of the next sample to be rendered, from which the tests place starts in
        // the coming block.
        std::int64_t renderedSamples() const { return output.getNumSamples(); }
    };

    /** First sample (either channel) that is not silent, or -1. */
    int firstSound (const juce::AudioBuffer<float>& output, int from = 0)
    {
        // The result counts from the start of the buffer, not from the given position.
        for (int i = from; i < output.getNumSamples(); ++i)
            if (output.getSample (0, i) != 0.0f || output.getSample (1, i) != 0.0f)
                return i;
        return -1;
    }

    /** A file of constant level: sound from its first sample on. */
    juce::File constantFile (AudioFiles::ScratchDirectory& directory, const char* name, float level)
    {
        const auto file = directory.file (name);
        // Half a second, far longer than the four blocks a test renders at a time, so the file's
        // end does not interfere. EXPECT is used because GoogleTest's ASSERT macros cannot stand
        // in a function that returns a value.
        EXPECT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 24000, sampleRate,
                                        [level] (int, juce::int64) { return level; }));
        return file;
    }
}

//==============================================================================
TEST (CommandQueue, AFullQueueRefusesTheEventAndKeepsWhatItHolds)
{
    CommandQueue<ScheduledEvent> queue (4);
    ASSERT_EQ (queue.capacity(), 4u);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE (queue.tryPush (numbered (0, i)));
    EXPECT_FALSE (queue.tryPush (numbered (0, 4))) << "the caller keeps the event";
    EXPECT_EQ (queue.size(), 4u);

    ScheduledEvent taken;
    ASSERT_TRUE (queue.tryPop (taken));
    EXPECT_EQ (taken.time, 0.0);
    EXPECT_TRUE (queue.tryPush (numbered (0, 4))) << "one taken, one place free";

    for (int expected = 1; expected <= 4; ++expected)
    {
        ASSERT_TRUE (queue.tryPop (taken));
        EXPECT_EQ (taken.time, expected);
    }
    EXPECT_FALSE (queue.tryPop (taken));
}

TEST (CommandQueue, EachProducersEventsArriveInTheirOrderAndNoneIsLost)
{
    constexpr int producers = 3, perProducer = 20000;
    CommandQueue<ScheduledEvent> queue (64);

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back ([&, p]
        {
            for (int i = 0; i < perProducer; ++i)
                while (! queue.tryPush (numbered ((std::uint64_t) p, i)))
                    std::this_thread::yield();     // full: the consumer makes room
        });

    std::vector<double> next (producers, 0.0);
    int received = 0;
    ScheduledEvent taken;
    while (received < producers * perProducer)
    {
        if (! queue.tryPop (taken))
        {
            std::this_thread::yield();
            continue;
        }
        ASSERT_LT (taken.group, (std::uint64_t) producers);
        ASSERT_EQ (taken.time, next[taken.group]) << "producer " << taken.group;
        next[taken.group] += 1.0;
        ++received;
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_FALSE (queue.tryPop (taken));
}

//==============================================================================
TEST (AudioHandOff, AStartInTheBlockItsFileArrivesInPlaysAtItsSample)
{
    AudioFiles::ScratchDirectory directory;
    const auto file = constantFile (directory, "a.wav", 0.25f);
    LiveSlots e;

    // Starts as a failure, so that the check below cannot pass without a result from the load.
    juce::Result loaded = juce::Result::fail ("not run");
    auto sender = e.sendAndWaitUntilQueued ([&] { loaded = e.source.loadAudioFile (0, file, 0, AudioSlot::memoryLimitMs); });
    e.scheduler.schedule (startOf (0, 100));
    // Load and start both wait by now, so the first of these blocks meets them together. Rendering
    // has to come before the join: the sender is waiting for its command to be taken.
    e.renderMore (4);
    sender.join();

    ASSERT_TRUE (loaded.wasOk()) << loaded.getErrorMessage();
    EXPECT_EQ (firstSound (e.output), 100) << "the file is installed at the block's start, before its events";
}

TEST (AudioHandOff, AStartBeforeTheSlotHasAFileIsRefusedWithALogLine)
{
    LogCapture log;
    AudioFiles::ScratchDirectory directory;
    const auto file = constantFile (directory, "a.wav", 0.25f);
    LiveSlots e;

    // Nothing has been loaded, so the slot has to refuse this start instead of keeping it for a
    // later file.
    e.scheduler.schedule (startOf (0, 100));
    e.renderMore (4);
    EXPECT_EQ (firstSound (e.output), -1);
    EXPECT_TRUE (Polling::eventually ([&] { return log.contains ("Won't start playback of slot 0, no file is loaded"); }));

    // Installed afterwards, the file plays from the next start.
    auto sender = e.sendAndWaitUntilQueued ([&] { EXPECT_TRUE (e.source.loadAudioFile (0, file, 0, AudioSlot::memoryLimitMs).wasOk()); });
    e.scheduler.schedule (startOf (0, e.renderedSamples() + 10));
    // Taken before rendering moves the count on: four blocks of 256 are done, so the start lies at
    // 1034, ten samples into the block that also installs the file.
    const auto start = e.renderedSamples() + 10;
    e.renderMore (4);
    sender.join();
    EXPECT_EQ (firstSound (e.output), start);
}

TEST (AudioHandOff, AStartWhileAPlayingFileIsReplacedIsRefusedWithALogLineAndTheNewFilePlaysNext)
{
    LogCapture log;
    AudioFiles::ScratchDirectory directory;
    const auto first = constantFile (directory, "first.wav", 0.25f);
    const auto second = constantFile (directory, "second.wav", 0.5f);
    LiveSlots e;

    // The test renders, so this load is applied at once.
    ASSERT_TRUE (e.source.loadAudioFile (0, first, 0, AudioSlot::memoryLimitMs).wasOk());
    e.scheduler.schedule (startOf (0, 0));
    e.renderMore (4);
    ASSERT_EQ (firstSound (e.output), 0);

    // The replacement and a start meet in one block: the old file fades out in it.
    const auto replacedIn = e.renderedSamples();
    auto sender = e.sendAndWaitUntilQueued ([&] { EXPECT_TRUE (e.source.loadAudioFile (0, second, 0, AudioSlot::memoryLimitMs).wasOk()); });
    // Sample 1124, inside the block that begins at 1024 and takes the replacement.
    e.scheduler.schedule (startOf (0, replacedIn + 100));
    e.renderMore (4);
    sender.join();

    EXPECT_TRUE (Polling::eventually ([&] { return log.contains ("Won't start playback of slot 0, its file is being replaced"); }));
    // The search begins behind the fade, which would otherwise be found as sound. Had the start
    // been accepted, the file would still be playing there.
    EXPECT_EQ (firstSound (e.output, (int) replacedIn + PatchedAudioTransportSource::fadeOutLength), -1)
        << "faded out, and the refused start did not play";

    const auto restart = e.renderedSamples() + 30;
    e.scheduler.schedule (startOf (0, restart));
    e.renderMore (4);
    // Skips the old file's fade again, so that the first sound found is the restart at 2078.
    ASSERT_EQ (firstSound (e.output, (int) replacedIn + PatchedAudioTransportSource::fadeOutLength), restart);
    // The two files differ in level, 0.25 and 0.5, which tells which one is playing.
    EXPECT_FLOAT_EQ (e.output.getSample (0, (int) restart + 1), 0.5f) << "the second file";
}

TEST (AudioHandOff, WhenTheAudioThreadTakesNothingTheCommandFailsAfterTheBoundAndIsFreed)
{
    AudioFiles::ScratchDirectory directory;
    const auto file = constantFile (directory, "a.wav", 0.25f);
    LiveSlots e;

    // Nobody renders: tunings fill the queue (they wait for room, not for the audio thread).
    std::thread filler ([&]
    {
        for (std::size_t i = 0; i < MainAudioSource::commandQueueCapacity; ++i)
            e.source.setMasterTuning (440.0f);
    });
    filler.join();
    ASSERT_EQ (e.source.getNumWaitingCommands(), MainAudioSource::commandQueueCapacity);

    juce::Result loaded = juce::Result::ok();
    const auto began = juce::Time::getMillisecondCounter();
    std::thread sender ([&] { loaded = e.source.loadAudioFile (0, file, 0, AudioSlot::memoryLimitMs); });
    sender.join();

    EXPECT_EQ (loaded.getErrorMessage(), "Audio thread busy");
    EXPECT_GE (juce::Time::getMillisecondCounter() - began, (juce::uint32) MainAudioSource::commandBoundMs - 5);
    EXPECT_EQ (e.source.getSlot (0)->getFile(), juce::File()) << "the slot keeps what it had";
    // A tuning that finds no room either is refused, not answered as done.
    juce::Result tuned = juce::Result::ok();
    std::thread tuner ([&] { tuned = e.source.setMasterTuning (442.0f); });
    tuner.join();
    EXPECT_EQ (tuned.getErrorMessage(), "Audio thread busy");

    // One block takes every waiting command; the queue takes new ones again.
    e.renderMore (1);
    EXPECT_EQ (e.source.getNumWaitingCommands(), 0u);
}

TEST (AudioHandOff, WhatACommandReplacedIsFreedOnTheOutgoingThreadBeforeTheReply)
{
    // Notes in its destructor the name of the thread that deletes it, so the test can see where
    // and when a replaced source goes.
    struct Source : juce::MemoryAudioSource
    {
        Source (std::vector<juce::String>& d) : juce::MemoryAudioSource (silence(), true), deletions (d) {}
        ~Source() override
        {
            // JUCE returns null for threads it did not start, such as the std::thread that renders
            // here.
            const auto* thread = juce::Thread::getCurrentThread();
            deletions.push_back (thread != nullptr ? thread->getThreadName() : juce::String ("unnamed"));
        }
        static juce::AudioBuffer<float>& silence()
        {
            // Static, because the base class is constructed from it before the members of Source
            // exist.
            static juce::AudioBuffer<float> buffer (2, 4800);
            return buffer;
        }
        std::vector<juce::String>& deletions;
    };

    LiveSlots e;
    std::vector<juce::String> deletions;   // only the outgoing thread writes, before the reply
    std::atomic<bool> rendering { true };
    std::thread audio ([&]
    {
        while (rendering)
        {
            e.render (1);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });
    // Once time has moved on, the other thread is known to be rendering and can take the commands
    // below.
    ASSERT_TRUE (Polling::eventually ([&] { return e.source.getTimeInSamples() > 0; }));

    const juce::File name ("/nowhere/a.wav");
    // The slot was empty, so this load replaces nothing and no deletion may be noted.
    ASSERT_TRUE (e.source.loadSource (0, std::make_unique<Source> (deletions), name, sampleRate, true, 0).wasOk());
    EXPECT_TRUE (deletions.empty());
    ASSERT_TRUE (e.source.loadSource (0, std::make_unique<Source> (deletions), name, sampleRate, true, 0).wasOk());
    ASSERT_EQ (deletions.size(), 1u) << "the replaced source is gone when the load replies";
    EXPECT_EQ (deletions[0], "Outgoing messages from Audio Thread");

    // Unloading removes the second source too, so none is left that could still write to the
    // vector after the test.
    ASSERT_TRUE (e.source.unloadAudioFile (0).wasOk());
    ASSERT_EQ (deletions.size(), 2u);
    EXPECT_EQ (deletions[1], "Outgoing messages from Audio Thread");

    rendering = false;
    audio.join();
}
