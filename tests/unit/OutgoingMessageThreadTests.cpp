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
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

    const char* const endMarker = "~end";

    struct OutgoingMessageThreadTest : ::testing::Test
    {
        OutgoingMessageThreadTest() { thread.startThread(); }

        /** Hands the events over as the audio side does (never more than the queue holds),
            then waits until a final marker string has been published. */
        void deliver (const std::vector<ScheduledEvent>& events)
        {
            auto all = events;
            all.push_back (ScheduledEvent::ShortString (0, 0, 0, endMarker));
            for (const auto& e : all)
                while (! queue.try_enqueue (e))
                    juce::Thread::sleep (1);

            ASSERT_TRUE (recorder.waitForText (endMarker));
        }

        /** The calls before the final marker. */
        std::vector<Published> published()
        {
            auto calls = recorder.get();
            if (! calls.empty() && calls.back().text == endMarker)
                calls.pop_back();
            return calls;
        }

        // Texts are cut short: recording a large payload must keep no large copy alive.
        Recorder recorder { 32 };
        OutgoingEventQueue queue { outgoingQueueCapacity };
        OutgoingMessageThread thread { queue, recorder.publisher() };
    };
}

//==============================================================================
TEST_F (OutgoingMessageThreadTest, PublishesEachKindWithItsArguments)
{
    using Type = ScheduledEvent::Type;
    static const char constantText[] = "constant";
    static std::atomic<int> callsRun;
    callsRun = 0;
    auto call = event (Type::FunctionCall, 1);
    call.call.callback = [] (const void*, bool execute) { callsRun += execute ? 1 : 100; };

    // One row for each kind: a kind added without a row fails here.
    struct Case { ScheduledEvent event; std::optional<Published> call; };
    const std::vector<Case> cases {
        { event (Type::StartRecording, 1200, 3),                  Published { "recordingStarted", 1200, 3, std::nullopt, 0 } },
        { event (Type::StopRecording, 1300),                      Published { "recordingStopped", 1300, 0, std::nullopt, 0 } },
        { slotEvent (Type::StartPlayback, 1400, 2, 250.0f),       Published { "playbackStarted", 1400, 0, "slot", 2 } },
        { slotEvent (Type::StopPlayback, 1450, 2, 250.0f),        Published { "playbackStopped", 1450, 0, "slot", 2 } },
        { ScheduledEvent::ConstantString (1490, 0, 4, constantText), Published { "constant", 1490, 4, std::nullopt, 0 } },
        { ScheduledEvent::ShortString (1500, 0, 7, "hello"),      Published { "hello", 1500, 7, std::nullopt, 0 } },
        { ScheduledEvent::ShortString (1510, 0, 8, "seven77"),    Published { "seven77", 1510, 8, std::nullopt, 0 } },
        { ScheduledEvent::OwnedString (1600, 9, "an owned text"), Published { "an owned text", 1600, 9, std::nullopt, 0 } },
        { event (Type::None, 1),                                  std::nullopt },
        { event (Type::Midi, 1),                                  std::nullopt },
        { event (Type::GroupMute, 1, 2),                          std::nullopt },
        { event (Type::CancelGroup, 1, 2),                        std::nullopt },
        { slotEvent (Type::AudioGain, 1, 1, 250.0f),              std::nullopt },
        { slotEvent (Type::AudioPan, 1, 1, 250.0f),               std::nullopt },
        { slotEvent (Type::ReverbSend, 1, 1, 250.0f),             std::nullopt },
        { event (Type::AllSoundOff, 1),                           std::nullopt },
        { ScheduledEvent::EQBandValue (1, 0, 1, 2, EQBandValue::Control::Gain, 3.0f), std::nullopt },
        { ScheduledEvent::CompressorValue (1, 0, 1, CompressorValue::Control::Ratio, 4.0f), std::nullopt },
        { ScheduledEvent::EffectValue (1, 0, 1, 0, 0, 0.5f),      std::nullopt },
        { ScheduledEvent::ReverbSettings (1, 0, juce::Reverb::Parameters()), std::nullopt },
        { call,                                                   std::nullopt },
        { event (Type::ResetScheduler, 1),                        std::nullopt },
    };

    for (std::size_t kind = 0; kind < ScheduledEvent::numKinds; ++kind)
        EXPECT_TRUE (std::any_of (cases.begin(), cases.end(), [&] (const Case& c) { return (std::size_t) c.event.type == kind; }))
            << "kind " << kind << " has no row";

    std::vector<ScheduledEvent> events;
    std::vector<Published> expected;
    for (const auto& c : cases)
    {
        events.push_back (c.event);
        if (c.call)
            expected.push_back (*c.call);
    }

    deliver (events);
    EXPECT_EQ (published(), expected);
    EXPECT_EQ (callsRun.load(), 1) << "the call ran, and once";
}

TEST_F (OutgoingMessageThreadTest, FunctionCallRunsOnceWithExecuteTrue)
{
    struct Calls
    {
        static void record (const void* context, bool execute)
        {
            static_cast<Calls*> (const_cast<void*> (context))->add (execute);
        }

        void add (bool execute)
        {
            const std::lock_guard<std::mutex> guard (mutex);
            calls.push_back (execute);
        }

        std::mutex mutex;
        std::vector<bool> calls;
    } calls;

    auto call = event (ScheduledEvent::Type::FunctionCall, 700, 3);
    call.call.callback = &Calls::record;
    call.call.context = &calls;

    deliver ({ call });

    const std::lock_guard<std::mutex> guard (calls.mutex);
    EXPECT_EQ (calls.calls, (std::vector<bool> { true }));
    EXPECT_TRUE (published().empty());
}

TEST_F (OutgoingMessageThreadTest, StopRecordingClosesTheRecordingBeforePublishing)
{
    // Stands for the recording's writer, whose deletion completes the file.
    struct Writer : ScheduledEvent::Carried
    {
        explicit Writer (Recorder& r) : recorder (r) {}
        ~Writer() override { recorder.add ({ "closed" }); }
        Recorder& recorder;
    };

    auto stop = event (ScheduledEvent::Type::StopRecording, 2000, 0);
    stop.closingWriter = new Writer (recorder);

    deliver ({ stop, event (ScheduledEvent::Type::StopRecording, 2100, 0) });

    EXPECT_EQ (published(), (std::vector<Published> {
        Published { "closed" },
        Published { "recordingStopped", 2000, 0, std::nullopt, 0 },
        Published { "recordingStopped", 2100, 0, std::nullopt, 0 },     // no writer: publishes only
    }));
}

TEST_F (OutgoingMessageThreadTest, HeapPayloadsAreFreedHere)
{
    const std::size_t size = 8 << 20;
    const auto beforeString = heapBytesInUse();
    const auto owned = ScheduledEvent::OwnedString (100, 0, std::string (size, 'x'));
    ASSERT_GE (heapBytesInUse() - beforeString, static_cast<std::int64_t> (size));
    deliver ({ owned });
    EXPECT_LT (heapBytesInUse() - beforeString, static_cast<std::int64_t> (size / 8));

    // Parameter blocks are small: a leak shows only over many of them.
    const int count = 3000;
    std::vector<ScheduledEvent> settings;
    settings.reserve (count);
    const auto beforeSettings = heapBytesInUse();
    for (int i = 0; i < count; ++i)
        settings.push_back (ScheduledEvent::ReverbSettings (i, 0, juce::Reverb::Parameters()));
    deliver (settings);
    EXPECT_LT (heapBytesInUse() - beforeSettings,
               static_cast<std::int64_t> (count * sizeof (juce::Reverb::Parameters) / 2));
}

TEST_F (OutgoingMessageThreadTest, PublisherFailureLosesOnlyThatMessage)
{
    // A publisher that throws would otherwise end the thread and the engine with it.
    OutgoingEventQueue failingQueue { outgoingQueueCapacity };
    int attempts = 0;
    OutgoingMessageThread failing { failingQueue, [&] (const std::string& text, double, std::uint64_t, const char*, std::uint64_t, std::string_view) {
        ++attempts;
        if (text == "bad")
            throw std::runtime_error ("socket gone");
        recorder.add ({ text });
    } };
    LogCapture log;
    failing.startThread();

    failingQueue.try_enqueue (ScheduledEvent::OwnedString (1, 0, "bad"));
    failingQueue.try_enqueue (ScheduledEvent::ShortString (2, 0, 0, endMarker));
    ASSERT_TRUE (recorder.waitForText (endMarker));
    failing.stop();

    EXPECT_EQ (attempts, 2);
    EXPECT_TRUE (log.contains ("Outgoing message failed: socket gone"));
}

TEST (OutgoingMessageThreadLifetime, StoppingAnIdleThreadEndsItWithoutForce)
{
    for (const bool explicitStop : { true, false })
    {
        SCOPED_TRACE (explicitStop ? "stop()" : "destructor only");
        LogCapture log;
        OutgoingEventQueue queue { outgoingQueueCapacity };
        Recorder recorder;
        {
            OutgoingMessageThread thread { queue, recorder.publisher() };
            thread.startThread();
            // Marker: once it has published this, the thread goes back to wait on the empty queue.
            queue.try_enqueue (ScheduledEvent::ShortString (0, 0, 0, endMarker));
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
            juce::Thread::sleep (1200);
            call.finished = true;
        }
        std::atomic<bool> entered { false }, finished { false };
    } slow;

    LogCapture log;
    OutgoingEventQueue queue { outgoingQueueCapacity };
    Recorder recorder;
    OutgoingMessageThread thread { queue, recorder.publisher() };
    thread.startThread();
    auto call = ScheduledEvent::make (ScheduledEvent::Type::FunctionCall, 0);
    call.call.callback = &SlowCall::run;
    call.call.context = &slow;
    ASSERT_TRUE (queue.try_enqueue (call));
    ASSERT_TRUE (Polling::eventually ([&] { return slow.entered.load(); }));

    thread.stop();
    EXPECT_TRUE (slow.finished) << "the callback was cut off";
    EXPECT_FALSE (thread.isThreadRunning());
    EXPECT_FALSE (log.contains ("killing thread by force"));
}
