/*
 * Runs the outgoing message thread with a recorder in place of the real publisher and checks what
 * it publishes, in which order, and what it frees. Items enter an OutgoingEventQueue, the thread
 * takes them out and calls the publisher, and the Recorder keeps the calls for comparison. The
 * fixture's deliver() ends each batch with a marker text; because one thread handles the items in
 * order, seeing the marker published means everything before it is done. The lifetime tests build
 * their own threads to check stopping while idle and while busy, and the last test destroys a
 * queue that had no consumer.
 */
#include "HeapCounter.h"
#include "LogCapture.h"
#include "audio/OutgoingMessageThread.h"
#include "Polling.h"
#include "PublisherRecorder.h"
#include "SlotEvents.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

using namespace vantorel;

using TestEngine::heapBytesInUse;
using TestEngine::Published;
using TestEngine::Recorder;
using TestEngine::slotEvent;

namespace
{
    ScheduledEvent event (ScheduledEvent::Type type, double time = 0, std::uint64_t group = 0)
    {
        return ScheduledEvent::make (type, time, 0, group);
    }

    // Wraps an event as one that was carried out. Outgoing::Dropped is the other outcome, for
    // which nothing may be published.
    OutgoingItem applied (const ScheduledEvent& e) { return Outgoing::Applied { e }; }

    // No other text in these tests equals it, so waiting for it cannot end early.
    const char* const endMarker = "~end";

    struct OutgoingMessageThreadTest : ::testing::Test
    {
        // Started in the body, when the queue, the recorder and the thread object have all been
        // built.
        OutgoingMessageThreadTest() { thread.startThread(); }

        /** Hands the items over as the audio side does (never more than the queue holds),
            then waits until a final marker string has been published. */
        void deliver (const std::vector<OutgoingItem>& items)
        {
            // A full queue refuses an item; the loop then sleeps 1 ms and tries the same one
            // again, so nothing is lost or reordered even when a batch is larger than the queue.
            auto all = items;
            all.push_back (applied (ScheduledEvent::ShortString (0, 0, 0, endMarker)));
            for (const auto& item : all)
                while (! queue.try_enqueue (item))
                    juce::Thread::sleep (1);

            ASSERT_TRUE (recorder.waitForText (endMarker));
        }

        /** The calls before the final marker. */
        std::vector<Published> published()
        {
            auto calls = recorder.get();
            // Only a marker in last place is removed; the recorder may also be empty if nothing
            // arrived.
            if (! calls.empty() && calls.back().text == endMarker)
                calls.pop_back();
            return calls;
        }

        // Texts are cut short: recording a large payload must keep no large copy alive.
        Recorder recorder { 32 };
        // The order of these members matters: the thread is destroyed first, then the queue it
        // reads from, then the recorder its publisher writes to.
        OutgoingEventQueue queue { outgoingQueueCapacity };
        OutgoingMessageThread thread { queue, recorder.publisher() };
    };

    /** Its deletion is recorded, as the deletion of a command or a writer completes it. */
    struct Retiring : Retirable
    {
        Retiring (Recorder& r, std::string what) : recorder (r), name (std::move (what)) {}
        // Writes to the same list as the publisher, so a deletion can be placed in order among the
        // published texts.
        ~Retiring() override { recorder.add ({ name }); }
        Recorder& recorder;
        const std::string name;
    };

    // Atomic because the outgoing thread counts while the test thread reads. They are shared by
    // the whole file, so a test sets those it checks to 0 first.
    std::atomic<int> callsRun, callsDropped;
    // The condition picks which counter is raised: execute true means the call was carried out,
    // false that it was dropped.
    void countCall (const void*, bool execute) { ++(execute ? callsRun : callsDropped); }

    /** One case for each kind of event, made afresh for each use: some own heap data. */
    struct KindCase
    {
        std::function<ScheduledEvent()> make;
        // Empty for kinds that publish nothing even when carried out.
        std::optional<Published> whenApplied;
    };

    std::vector<KindCase> kindCases()
    {
        using Type = ScheduledEvent::Type;
        // Static, so that the array is still there when the row's lambda builds its event after
        // this function has returned.
        static const char constantText[] = "constant";
        auto call = [] { auto e = event (Type::FunctionCall, 1); e.call.callback = &countCall; return e; };
        // The type is captured by value, since the returned lambda outlives the call that made it.
        auto plain = [] (Type type) { return [type] { return event (type, 1, 2); }; };
        auto slot = [] (Type type) { return [type] { return slotEvent (type, 1, 2, 250.0f); }; };

        // The rows that publish differ in text, time and group (1490 with 4, 1500 with 7, 1510
        // with 8, 1600 with 9), so an event published with another one's values fails the
        // comparison.
        return {
            { [] { return ScheduledEvent::ConstantString (1490, 0, 4, constantText); }, Published { "constant", 1490, 4, std::nullopt, 0 } },
            { [] { return ScheduledEvent::ShortString (1500, 0, 7, "hello"); },      Published { "hello", 1500, 7, std::nullopt, 0 } },
            { [] { return ScheduledEvent::ShortString (1510, 0, 8, "seven77"); },    Published { "seven77", 1510, 8, std::nullopt, 0 } },
            { [] { return ScheduledEvent::OwnedString (1600, 9, "an owned text"); }, Published { "an owned text", 1600, 9, std::nullopt, 0 } },
            { call,                                                                   std::nullopt },
            // What the recorder and the transports did comes as notices, never as these events.
            { plain (Type::StartRecording),                                           std::nullopt },
            { plain (Type::StopRecording),                                            std::nullopt },
            { slot (Type::StartPlayback),                                             std::nullopt },
            { slot (Type::StopPlayback),                                              std::nullopt },
            { plain (Type::None),                                                     std::nullopt },
            { plain (Type::Midi),                                                     std::nullopt },
            { plain (Type::GroupMute),                                                std::nullopt },
            { plain (Type::CancelGroup),                                              std::nullopt },
            { slot (Type::AudioGain),                                                 std::nullopt },
            { slot (Type::AudioPan),                                                  std::nullopt },
            { slot (Type::ReverbSend),                                                std::nullopt },
            { plain (Type::AllSoundOff),                                              std::nullopt },
            { [] { return ScheduledEvent::EQBandValue (1, 0, 1, 2, EQBandValue::Control::Gain, 3.0f); }, std::nullopt },
            { [] { return ScheduledEvent::CompressorValue (1, 0, 1, CompressorValue::Control::Ratio, 4.0f); }, std::nullopt },
            { [] { return ScheduledEvent::EffectValue (1, 0, 1, 0, 0, 0.5f); },     std::nullopt },
            { [] { return ScheduledEvent::ReverbSettings (1, 0, juce::Reverb::Parameters()); }, std::nullopt },
            { plain (Type::ResetScheduler),                                           std::nullopt },
        };
    }
}

//==============================================================================
TEST_F (OutgoingMessageThreadTest, PublishesWhatEachKindCarriedOutLeavesAndNothingOfADroppedOne)
{
    callsRun = 0;
    callsDropped = 0;
    const auto cases = kindCases();

    // A kind added without a row fails here.
    for (std::size_t kind = 0; kind < ScheduledEvent::numKinds; ++kind)
        EXPECT_TRUE (std::any_of (cases.begin(), cases.end(), [&] (const KindCase& c) { return (std::size_t) c.make().type == kind; }))
            << "kind " << kind << " has no row";

    std::vector<OutgoingItem> items;
    std::vector<Published> expected;
    for (const auto& c : cases)
    {
        // Each outcome gets its own event from make(), because the thread disposes of the payload
        // of both. The dropped one goes first: if it published anything, an extra entry would
        // upset the expected order.
        items.push_back (Outgoing::Dropped { c.make() });
        items.push_back (Outgoing::Applied { c.make() });
        if (c.whenApplied)
            expected.push_back (*c.whenApplied);
    }

    deliver (items);
    // The 22 rows give 44 items but just four texts, from the applied string events.
    EXPECT_EQ (published(), expected);
    EXPECT_EQ (callsRun.load(), 1) << "the call carried out ran, and once";
    // A dropped call is still called back, with execute false, so that its owner learns it will
    // not run.
    EXPECT_EQ (callsDropped.load(), 1) << "the dropped call was told, once";
}

TEST_F (OutgoingMessageThreadTest, PublishesTheNoticesWithTheirTimesAndRetiresInOrder)
{
    // One row for each kind of item but the events (above): an item added without a row fails here.
    struct Case { OutgoingItem item; std::vector<Published> calls; };
    // Each row pairs an item with the calls it should leave. The "retired" entry comes from the
    // Retiring destructor, not from the publisher.
    const std::vector<Case> cases {
        { Outgoing::RecordingStarted { 1200, 3 },                    { Published { "recordingStarted", 1200, 3, std::nullopt, 0 } } },
        { Outgoing::RecordingStopped { 1300, 4, nullptr },           { Published { "recordingStopped", 1300, 4, std::nullopt, 0 } } },
        { Outgoing::PlaybackStarted { 1400, 2 },                     { Published { "playbackStarted", 1400, 0, "slot", 2 } } },
        { Outgoing::PlaybackStopped { 1450, 5 },                     { Published { "playbackStopped", 1450, 0, "slot", 5 } } },
        { Outgoing::Retired { new Retiring (recorder, "retired") },  { Published { "retired" } } },
        { Outgoing::Applied { ScheduledEvent::ShortString (1500, 0, 1, "text") }, { Published { "text", 1500, 1, std::nullopt, 0 } } },
        { Outgoing::Dropped { event (ScheduledEvent::Type::AllSoundOff) }, {} },
    };

    // Goes through the variant's alternatives by index, so the check grows with OutgoingItem by
    // itself.
    for (std::size_t index = 0; index < std::variant_size_v<OutgoingItem>; ++index)
        EXPECT_TRUE (std::any_of (cases.begin(), cases.end(), [&] (const Case& c) { return c.item.index() == index; }))
            << "item " << index << " has no row";

    std::vector<OutgoingItem> items;
    std::vector<Published> expected;
    for (const auto& c : cases)
    {
        items.push_back (c.item);
        expected.insert (expected.end(), c.calls.begin(), c.calls.end());
    }
    // Twice over: the second round comes after the first, in the order handed over.
    for (const auto& c : cases)
        if (! std::holds_alternative<Outgoing::Retired> (c.item) && ! std::holds_alternative<Outgoing::Applied> (c.item))
        {
            // Retired is left out because its object was deleted in the first round.
            // RecordingStopped can be repeated since its writer is null. The first round leaves 6
            // calls and this one 4, 10 in total.
            items.push_back (c.item);
            expected.insert (expected.end(), c.calls.begin(), c.calls.end());
        }

    deliver (items);
    EXPECT_EQ (published(), expected);
}

TEST_F (OutgoingMessageThreadTest, FunctionCallRunsOnceWithExecuteTrue)
{
    struct Calls
    {
        static void record (const void* context, bool execute)
        {
            // The callback gets its context as a const pointer. Casting the const away is allowed
            // here because the Calls object itself is not const.
            static_cast<Calls*> (const_cast<void*> (context))->add (execute);
        }

        void add (bool execute)
        {
            // The callback runs on the outgoing thread, while the test reads the list from its
            // own.
            const std::lock_guard<std::mutex> guard (mutex);
            calls.push_back (execute);
        }

        std::mutex mutex;
        std::vector<bool> calls;
    } calls;

    auto call = event (ScheduledEvent::Type::FunctionCall, 700, 3);
    call.call.callback = &Calls::record;
    call.call.context = &calls;

    deliver ({ applied (call) });

    const std::lock_guard<std::mutex> guard (calls.mutex);
    // One entry, and it is true: the call ran once and was not also reported as dropped. deliver()
    // has already waited for the marker behind it.
    EXPECT_EQ (calls.calls, (std::vector<bool> { true }));
    EXPECT_TRUE (published().empty());
}

TEST_F (OutgoingMessageThreadTest, StopRecordingClosesTheRecordingBeforePublishing)
{
    // Stands for the recording's writer, whose deletion completes the file.
    deliver ({ Outgoing::RecordingStopped { 2000, 0, new Retiring (recorder, "closed") }, Outgoing::RecordingStopped { 2100, 0, nullptr } });

    // "closed" must come first: whoever reacts to "recordingStopped" may count on the file being
    // complete.
    EXPECT_EQ (published(), (std::vector<Published> {
        Published { "closed" },
        Published { "recordingStopped", 2000, 0, std::nullopt, 0 },
        Published { "recordingStopped", 2100, 0, std::nullopt, 0 },     // no writer: publishes only
    }));
}

TEST_F (OutgoingMessageThreadTest, HeapPayloadsAreFreedHere)
{
    // 8 << 20 is 8 MiB. The limit below, an eighth of it, leaves 1 MiB for unrelated allocations
    // and is still far below the payload.
    const std::size_t size = 8 << 20;
    const auto beforeString = heapBytesInUse();
    const auto owned = ScheduledEvent::OwnedString (100, 0, std::string (size, 'x'));
    // Confirms that the counter sees the payload at all; otherwise the check after delivery would
    // prove nothing.
    ASSERT_GE (heapBytesInUse() - beforeString, static_cast<std::int64_t> (size));
    deliver ({ applied (owned) });
    // The variable owned is still in scope, so this holds only if the outgoing thread freed the
    // string itself. The event's text must not be read after the delivery.
    EXPECT_LT (heapBytesInUse() - beforeString, static_cast<std::int64_t> (size / 8));

    // Parameter blocks are small: a leak shows only over many of them.
    const int count = 3000;
    std::vector<OutgoingItem> settings;
    // Reserved before the heap is measured, so the vector's own storage does not count as growth.
    settings.reserve (count);
    const auto beforeSettings = heapBytesInUse();
    for (int i = 0; i < count; ++i)
    {
        const auto parameters = ScheduledEvent::ReverbSettings (i, 0, juce::Reverb::Parameters());
        // Even items are applied and odd ones dropped, because both outcomes have to free the
        // block.
        settings.push_back (i % 2 == 0 ? applied (parameters) : OutgoingItem (Outgoing::Dropped { parameters }));
    }
    deliver (settings);
    // Parameters is six floats, 24 bytes, so 3000 blocks take 72000 bytes and the limit is 36000.
    // A leak in just one of the two outcomes loses 1500 blocks, at least 36000 bytes, and already
    // fails.
    EXPECT_LT (heapBytesInUse() - beforeSettings,
               static_cast<std::int64_t> (count * sizeof (juce::Reverb::Parameters) / 2));
}

TEST_F (OutgoingMessageThreadTest, PublisherFailureLosesOnlyThatMessage)
{
    // A publisher that throws would otherwise end the thread and the engine with it.
    OutgoingEventQueue failingQueue { outgoingQueueCapacity };
    // A plain int is enough: the outgoing thread raises it, and the test reads it after stop() has
    // ended that thread.
    int attempts = 0;
    OutgoingMessageThread failing { failingQueue, [&] (const std::string& text, double, std::uint64_t, const char*, std::uint64_t, std::string_view) {
        ++attempts;
        if (text == "bad")
            throw std::runtime_error ("socket gone");
        recorder.add ({ text });
    } };
    // In place before the thread starts, so that the failure message is captured.
    LogCapture log;
    failing.startThread();

    failingQueue.try_enqueue (applied (ScheduledEvent::OwnedString (1, 0, "bad")));
    failingQueue.try_enqueue (applied (ScheduledEvent::ShortString (2, 0, 0, endMarker)));
    // The marker is the second message, so its arrival shows that the thread survived the
    // exception.
    ASSERT_TRUE (recorder.waitForText (endMarker));
    failing.stop();

    // Two attempts: "bad" once, without a retry, and the marker.
    EXPECT_EQ (attempts, 2);
    EXPECT_TRUE (log.contains ("Outgoing message failed: socket gone"));
}

TEST (OutgoingMessageThreadLifetime, StoppingAnIdleThreadEndsItWithoutForce)
{
    // The second round leaves the stopping to the destructor, which has to end the thread just as
    // cleanly.
    for (const bool explicitStop : { true, false })
    {
        SCOPED_TRACE (explicitStop ? "stop()" : "destructor only");
        // A new capture in each round, so a line logged in one is not blamed on the other.
        LogCapture log;
        OutgoingEventQueue queue { outgoingQueueCapacity };
        Recorder recorder;
        {
            // The inner scope makes the destructor run before the log is examined.
            OutgoingMessageThread thread { queue, recorder.publisher() };
            thread.startThread();
            // Marker: once it has published this, the thread goes back to wait on the empty queue.
            queue.try_enqueue (applied (ScheduledEvent::ShortString (0, 0, 0, endMarker)));
            ASSERT_TRUE (recorder.waitForText (endMarker));
            ASSERT_TRUE (thread.isThreadRunning());

            if (explicitStop)
            {
                thread.stop();
                EXPECT_FALSE (thread.isThreadRunning());
            }
        }
        // stopThread logs this when the thread had to be killed after its 500 ms.
        EXPECT_FALSE (log.contains ("killing thread by force"));
    }
}

TEST (OutgoingMessageThreadLifetime, StoppingABusyThreadWaitsForItsWorkInsteadOfKillingIt)
{
    // A thread that is slow to finish (a long callback, or on a loaded machine one not yet
    // scheduled) must not be killed: a forced end inside its wait or its work ends the process.
    struct SlowCall
    {
        static void run (const void* context, bool)
        {
            auto& call = *static_cast<SlowCall*> (const_cast<void*> (context));
            call.entered = true;
            // 1200 ms is well past the 500 ms after which stopThread would kill the thread, so a
            // stop() that relied on that limit would cut the callback off.
            juce::Thread::sleep (1200);
            call.finished = true;
        }
        // Set on the outgoing thread and read by the test. entered says that the callback is
        // running, finished that it reached its end.
        std::atomic<bool> entered { false }, finished { false };
    } slow;

    LogCapture log;
    OutgoingEventQueue queue { outgoingQueueCapacity };
    Recorder recorder;
    // Declared after the log, the queue, the recorder and slow, so the thread is gone before
    // anything it uses is destroyed.
    OutgoingMessageThread thread { queue, recorder.publisher() };
    thread.startThread();
    auto call = ScheduledEvent::make (ScheduledEvent::Type::FunctionCall, 0);
    call.call.callback = &SlowCall::run;
    call.call.context = &slow;
    ASSERT_TRUE (queue.try_enqueue (applied (call)));
    // Without this wait, stop() could come before the thread has taken the call, and the test
    // would not meet a busy thread.
    ASSERT_TRUE (Polling::eventually ([&] { return slow.entered.load(); }));

    thread.stop();
    // Read directly after stop(), so it also shows that stop() returned only once the callback was
    // through.
    EXPECT_TRUE (slow.finished) << "the callback was cut off";
    EXPECT_FALSE (thread.isThreadRunning());
    EXPECT_FALSE (log.contains ("killing thread by force"));
}

TEST (OutgoingEventQueue, WhatNeverReachedTheConsumerIsDisposedOfWithTheQueueAndItsOverflow)
{
    // No consumer: the queue fills, then the overflow, then an item is lost.
    Recorder recorder;
    callsDropped = 0;
    std::size_t handedOver = 0;
    {
        OutgoingEventQueue queue { 8, 8 };
        // Items go to the queue until it is full and then to the overflow. The loop ends with 8 in
        // the overflow, and handedOver counts what both hold together.
        while (queue.getNumOverflowing() < 8)
        {
            queue.toOutgoing (Outgoing::Retired { new Retiring (recorder, "item " + std::to_string (handedOver)) });
            ++handedOver;
        }
        auto call = event (ScheduledEvent::Type::FunctionCall);
        call.call.callback = &countCall;
        // Finds queue and overflow full, so this item is lost and reported as one incident.
        queue.toOutgoing (applied (call));
        EXPECT_EQ (queue.takeIncidents (OutgoingEventQueue::Incident::eventsLost), 1u) << "the overflow was full";
        EXPECT_TRUE (recorder.get().empty()) << "nothing is deleted while the queue holds it";
    }

    // The queue was destroyed at the end of the scope above, and that deleted the items still in
    // it and in its overflow.
    const auto deleted = recorder.get();
    ASSERT_EQ (deleted.size(), handedOver);
    for (std::size_t i = 0; i < deleted.size(); ++i)
        EXPECT_EQ (deleted[i].text, "item " + std::to_string (i)) << "in the order handed over, once each";
    // The lost call is not even told with execute false, unlike an event that reaches the thread
    // as Dropped.
    EXPECT_EQ (callsDropped.load(), 0) << "a lost call is given up, never called on the audio side";
}
