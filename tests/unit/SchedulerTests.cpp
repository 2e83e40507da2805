/*
 * Drives the event scheduler with chosen clock times and checks what it sends, keeps, discards and
 * logs. In the fixture tests an event goes in through schedule, a processBlock call stands for one
 * pass at a given millisecond, and the helpers then read the output queue and the pending list
 * back as "label@time" strings. Times passed to one scheduler must rise from pass to pass, since a
 * pass at the same or an earlier time sends nothing unless a reset came between. The last two
 * tests run the scheduler's own thread instead and poll until a condition holds.
 */
#include "HeapCounter.h"
#include "LogCapture.h"
#include "Polling.h"
#include "events/Scheduler.h"

#include "util/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace vantorel;

namespace
{
    /** Collects log lines from every thread; installed as the current logger while it lives. */

    /** A clock that tests set by hand; counts how often it is read. */
    struct ManualClock : TimeSource
    {
        // 48 samples to the millisecond, so 1000 ms reads as 48000 samples. A reading in samples
        // does not raise the read count.
        std::int64_t getTimeInSamples() const override { return static_cast<std::int64_t> (now.load() * 48.0); }
        double getTimeInMilliseconds() const override { ++reads; return now.load(); }

        // Atomic because the thread test changes the time while the scheduler's thread is reading
        // it.
        std::atomic<double> now { 0.0 };
        mutable std::atomic<int> reads { 0 };
    };

    /** A clock that runs with real time from its construction. */
    struct RunningClock : TimeSource
    {
        std::int64_t getTimeInSamples() const override { return static_cast<std::int64_t> (getTimeInMilliseconds() * 48.0); }
        double getTimeInMilliseconds() const override { return juce::Time::getMillisecondCounterHiRes() - start; }

        const double start = juce::Time::getMillisecondCounterHiRes();
    };

    /** Records the calls of FunctionCall events that point at it. */
    struct CallLog
    {
        // A plain static function, since an event carries a bare function pointer and a context
        // pointer. The recorded flag is true for a call that is to run and false for one disposed
        // of without running.
        static void record (const void* context, bool execute)
        {
            // The event stores its context as a pointer to const, yet the log behind it was passed
            // in as a non-const reference, so casting const away before writing is allowed.
            auto* log = static_cast<CallLog*> (const_cast<void*> (context));
            const std::lock_guard<std::mutex> guard (log->mutex);
            log->calls.push_back (execute);
        }

        std::vector<bool> get()
        {
            const std::lock_guard<std::mutex> guard (mutex);
            return calls;
        }

        std::mutex mutex;
        std::vector<bool> calls;
    };

    // The event keeps just the address of the log, so the log must outlive the event and whatever
    // scheduler or queue still holds it.
    ScheduledEvent functionCall (double time, std::uint64_t group, CallLog& log, double repeat = 0)
    {
        auto event = ScheduledEvent::make (ScheduledEvent::Type::FunctionCall, time, repeat, group);
        event.call.callback = &CallLog::record;
        event.call.context = &log;
        return event;
    }

    ScheduledEvent text (const char* label, double time, std::uint64_t group = 0, double repeat = 0)
    {
        return ScheduledEvent::ShortString (time, repeat, group, label);
    }

    /** "label@time" for each event, in order; labels are descriptions, times whole ms. */
    std::string labelOf (const ScheduledEvent& event)
    {
        // The cast cuts off the fraction, so 1000.9 would read as 1000. Tests that need finer
        // times cannot tell them apart through this label.
        return event.getDescription().toStdString() + "@" + std::to_string (static_cast<long long> (event.time));
    }

    std::vector<std::string> takeSent (DueEventQueue& queue)
    {
        std::vector<std::string> sent;
        ScheduledEvent event;
        while (queue.try_dequeue (event))
        {
            // The label is taken before the disposal, because the description may depend on data
            // that the disposal releases. Disposing of a function call event also adds a false
            // entry to its CallLog, which several tests count.
            sent.push_back (labelOf (event));
            event.disposeUndelivered();     // the test stands in for the audio thread
        }
        return sent;
    }

    // Shows the pending list, which takes in newly scheduled events during a pass. Tests therefore
    // call processBlock before they look here.
    std::vector<std::string> pendingOf (const Scheduler& scheduler)
    {
        juce::Array<ScheduledEvent> events;
        scheduler.getScheduledEvents (events);
        std::vector<std::string> labels;
        for (const auto& event : events)
            labels.push_back (labelOf (event));
        return labels;
    }

    const char* const standingClockWarning = "No audio time has passed since scheduler was last invoked!";

    // Members are built from top to bottom and destroyed in reverse. The saved level is read
    // before the constructor body sets logInfo, and the queue outlives the scheduler that refers
    // to it.
    struct SchedulerTest : ::testing::Test
    {
        SchedulerTest() { setLogLevel (logInfo); }
        ~SchedulerTest() override { setLogLevel (savedLevel); }

        const logLevel savedLevel = currentLogLevel;
        LogCapture log;
        DueEventQueue output { 512 };
        // The last argument is the lookahead in milliseconds: a pass at 1000 sends events due up
        // to 1080.
        Scheduler scheduler { output, 10, 80 };
    };
}

//==============================================================================
TEST_F (SchedulerTest, LookaheadHorizonIncludesItsEdge)
{
    // Scheduled latest first, so the expected order shows sorting by time and not by arrival. The
    // horizon is 1000 + 80 = 1080, which leaves 1081 pending until the pass at 1001.
    scheduler.schedule (text ("at81", 1081));
    scheduler.schedule (text ("at80", 1080));
    scheduler.schedule (text ("at79", 1079));

    scheduler.processBlock (1000);
    EXPECT_EQ (takeSent (output), (std::vector<std::string> { "at79@1079", "at80@1080" }));
    EXPECT_EQ (pendingOf (scheduler), (std::vector<std::string> { "at81@1081" }));
    EXPECT_EQ (scheduler.numScheduledEvents.load(), 1);

    scheduler.processBlock (1001);
    EXPECT_EQ (takeSent (output), (std::vector<std::string> { "at81@1081" }));
    EXPECT_EQ (scheduler.numScheduledEvents.load(), 0);
    EXPECT_EQ (scheduler.lastTime.load(), 1001.0);
}

TEST_F (SchedulerTest, EachSentEventIsTracedOnlyAtVerboseLevel)
{
    for (const auto level : { logInfo, logVerbose })
    {
        SCOPED_TRACE (level);
        setLogLevel (level);
        log.lines.clear();
        // The second round needs a later time than the first, because both use the fixture's
        // scheduler. The event lies 50 ms ahead, within the 80 ms lookahead.
        const double now = level == logInfo ? 10 : 20;
        scheduler.schedule (text ("go", now + 50));
        scheduler.processBlock (now);

        EXPECT_EQ (takeSent (output).size(), 1u);
        EXPECT_EQ (log.linesWith ("Sending event to audio thread "),
                   level == logVerbose ? std::vector<std::string> { "Sending event to audio thread go" } : std::vector<std::string>());
    }
}

TEST_F (SchedulerTest, EventsOlderThanTwoSecondsAreDiscardedWithALogLine)
{
    struct Case { double age; bool sent; const char* line; };
    // Event times are 5000 minus the age, so an age of 2001 gives 2999, the time quoted in the
    // expected log line.
    const Case cases[] {
        { 100,  true,  nullptr },
        { 2000, true,  nullptr },       // exactly discardAge old: still sent
        { 2001, false, "Discarding old, too old (2999  now: 5000)" },
        { 2500, false, "Discarding old, too old (2500  now: 5000)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.age);
        // Each case has its own scheduler because all of them run their pass at 5000; a second
        // pass at that time on a shared one would count as a standing clock.
        DueEventQueue queue { 16 };
        Scheduler s { queue, 10, 80 };
        log.lines.clear();

        s.schedule (text ("old", 5000 - c.age));
        s.processBlock (5000);

        const auto sent = takeSent (queue);
        EXPECT_EQ (sent.size(), c.sent ? 1u : 0u);
        const auto lines = log.linesWith ("Discarding ");
        // Must stop the test on failure, since the next check reads the first line.
        ASSERT_EQ (lines.size(), c.sent ? 0u : 1u);
        if (! c.sent)
            EXPECT_EQ (lines[0], c.line);
        EXPECT_TRUE (pendingOf (s).empty());
    }
}

TEST_F (SchedulerTest, DiscardedEventsAreDisposedOf)
{
    CallLog calls;
    // 8 MiB, large enough to stand out from the small allocations of logging and queues. The later
    // check allows an eighth of it, 1 MiB, for such remains.
    const std::size_t size = 8 << 20;
    const auto before = TestEngine::heapBytesInUse();
    scheduler.schedule (ScheduledEvent::OwnedString (100, 0, std::string (size, 'x')));
    scheduler.schedule (functionCall (200, 0, calls));
    // First proves that the payload shows up in the heap count; otherwise the check after the pass
    // could succeed without anything having been freed.
    ASSERT_GE (TestEngine::heapBytesInUse() - before, static_cast<std::int64_t> (size));

    scheduler.processBlock (5000);

    EXPECT_TRUE (takeSent (output).empty());
    EXPECT_LT (TestEngine::heapBytesInUse() - before, static_cast<std::int64_t> (size / 8));
    EXPECT_EQ (calls.get(), (std::vector<bool> { false }));
    EXPECT_EQ (log.linesWith ("Discarding ").size(), 2u);
}

TEST_F (SchedulerTest, RepeatingEventComesBackInTimeOrderWithOthers)
{
    scheduler.schedule (text ("tick", 0, 0, 500));
    scheduler.schedule (text ("a", 250));
    scheduler.schedule (text ("b", 500));
    scheduler.schedule (text ("c", 750));

    std::vector<std::string> sent;
    // Steps of 10 ms, draining the queue each time, so the list holds the order of sending.
    // Because of the lookahead "tick@500" already goes out in the pass at 420.
    for (double now = 0; now <= 1000; now += 10)
    {
        scheduler.processBlock (now);
        for (auto& label : takeSent (output))
            sent.push_back (label);
    }

    // The copy due at 500 arrives after "b", which was pending at 500 before it.
    EXPECT_EQ (sent, (std::vector<std::string> { "tick@0", "a@250", "b@500", "tick@500", "c@750", "tick@1000" }));
    // The last pass reaches to 1080, so the copy made when "tick@1000" was sent waits at 1500.
    EXPECT_EQ (pendingOf (scheduler), (std::vector<std::string> { "tick@1500" }));
}

TEST_F (SchedulerTest, RepeatCopiesDueWithinOnePassAreAllHandled)
{
    scheduler.schedule (text ("tick", 0, 0, 500));
    // One late pass has to work through the whole series. The copies at 0, 500, 1000, 1500, 2000
    // and 2500 are over 2000 ms old and are discarded, yet each still brings its successor. The
    // copy at 3000 is exactly 2000 old and is sent, and 5500 lies past the horizon of 5080.
    scheduler.processBlock (5000);

    EXPECT_EQ (takeSent (output), (std::vector<std::string> { "tick@3000", "tick@3500", "tick@4000", "tick@4500", "tick@5000" }));
    EXPECT_EQ (log.linesWith ("Discarding tick").size(), 6u);      // 0 to 2500
    EXPECT_EQ (pendingOf (scheduler), (std::vector<std::string> { "tick@5500" }));
}

TEST_F (SchedulerTest, EventsThatOwnAPayloadAreSentOnceWhateverTheirRepeat)
{
    // Copies of these share one heap object or one once-only callback.
    CallLog calls;
    auto owned = ScheduledEvent::OwnedString (1000, 0, "owned");
    // A copy 10 ms later would be due at 1010, well inside the horizon of 1080, so a wrongly made
    // repeat would show up in this same pass.
    owned.repeat = 10;
    auto reverb = ScheduledEvent::ReverbSettings (1000, 0, juce::Reverb::Parameters());
    reverb.repeat = 10;
    scheduler.schedule (owned);
    scheduler.schedule (reverb);
    scheduler.schedule (functionCall (1000, 0, calls, 10));

    scheduler.processBlock (1000);

    EXPECT_EQ (takeSent (output), (std::vector<std::string> { "Owned string@1000", "Reverb settings@1000", "Function call@1000" }));
    EXPECT_TRUE (pendingOf (scheduler).empty());
    EXPECT_EQ (calls.get(), (std::vector<bool> { false }));    // takeSent disposed of it undelivered
}

TEST_F (SchedulerTest, SubMillisecondRepeatComesBackEveryMillisecond)
{
    // The step is raised to 1 ms, which gives 81 events from 1000 to 1080 with both ends counted.
    // Taken literally, 0.001 ms would give about 80000 in one pass.
    scheduler.schedule (text ("fast", 1000, 0, 0.001));
    scheduler.processBlock (1000);

    EXPECT_EQ (takeSent (output).size(), 81u);     // 1000 to 1080
    EXPECT_EQ (pendingOf (scheduler), (std::vector<std::string> { "fast@1081" }));
}

TEST_F (SchedulerTest, CancellingRemovesExactlyThatGroup)
{
    struct Case { std::uint64_t group; std::vector<std::string> left; };
    // Covers events without a group, a group with a member, and a group that nobody uses, which
    // must leave the list as it is.
    const Case cases[] {
        { 0, { "g5@1000", "g6@1000" } },        // group 0 means the events without a group
        { 5, { "none@1000", "g6@1000" } },
        { 7, { "none@1000", "g5@1000", "g6@1000" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.group);
        DueEventQueue queue { 16 };
        Scheduler s { queue, 10, 80 };
        s.schedule (text ("none", 1000));
        s.schedule (text ("g5", 1000, 5));
        s.schedule (text ("g6", 1000, 6));
        // Moves the three events into the pending list first, so that the cancel has to search
        // that list and not just the incoming batch. The horizon of 90 keeps them unsent.
        s.processBlock (10);

        s.cancelGroup (c.group, 0);
        s.processBlock (20);

        EXPECT_EQ (pendingOf (s), c.left);
        EXPECT_EQ (s.lastCancelledGroup.load(), c.group);
        EXPECT_EQ (s.numScheduledEvents.load(), static_cast<std::int64_t> (c.left.size()));
    }
}

TEST_F (SchedulerTest, CancelMarkerWithAFutureTimeCancelsAtOnceAndFreesPayloads)
{
    CallLog calls;
    const std::size_t size = 8 << 20;
    const auto before = TestEngine::heapBytesInUse();

    scheduler.schedule (ScheduledEvent::OwnedString (10000, 5, std::string (size, 'x')));
    scheduler.schedule (functionCall (20000, 5, calls));
    scheduler.schedule (text ("keep", 10000, 6));
    scheduler.processBlock (10);
    scheduler.schedule (text ("same", 9000, 5));          // same batch as the marker, before it
    // The marker's place among the incoming events decides what it cancels, not its time: "same"
    // came before it and goes, "after" came later and stays.
    scheduler.cancelGroup (5, 1.0e9);
    scheduler.schedule (text ("after", 9000, 5));         // after the marker: kept
    scheduler.processBlock (20);

    EXPECT_EQ (pendingOf (scheduler), (std::vector<std::string> { "after@9000", "keep@10000" }));
    EXPECT_EQ (calls.get(), (std::vector<bool> { false }));
    EXPECT_LT (TestEngine::heapBytesInUse() - before, static_cast<std::int64_t> (size / 8));
    // The expected label is built from a marker made here, so the check does not depend on how the
    // marker's description is worded.
    EXPECT_EQ (takeSent (output), (std::vector<std::string> { labelOf (ScheduledEvent::make (ScheduledEvent::Type::CancelGroup, 1.0e9, 0, 5)) }))
        << "only the marker goes on, for what the audio thread already holds";
}

TEST_F (SchedulerTest, GroupsScheduledAfterACancelAreKeptWithoutALogLine)
{
    const ExtendedMidiMessage noteOn { 0x90, 60, 100, 0 };
    scheduler.cancelGroup (5, 0);
    // Ids below, equal to and above the cancelled 5, and 0 for no group, so a comparison by size
    // instead of equality would be noticed.
    for (const std::uint64_t group : { 3, 5, 7, 0 })
        scheduler.schedule (2000, noteOn, 0, group, 0);
    scheduler.processBlock (10);

    EXPECT_EQ (pendingOf (scheduler).size(), 4u) << "the id is free again right after its cancel";
    EXPECT_TRUE (log.linesWith ("Note on").empty());
}

TEST_F (SchedulerTest, ResetDropsEverythingAndAcceptsAClockRestartingAtZero)
{
    CallLog calls;
    scheduler.schedule (text ("early", 500));
    scheduler.schedule (functionCall (3000, 0, calls));
    scheduler.schedule (text ("later", 4000, 2));
    scheduler.processBlock (1000);
    EXPECT_EQ (takeSent (output), (std::vector<std::string> { "early@500" }));

    scheduler.reset();
    // Time 0 lies before the last pass at 1000. Without the reset this pass would count as a clock
    // standing still and leave lastTime at 1000.
    scheduler.processBlock (0);

    EXPECT_TRUE (pendingOf (scheduler).empty());
    EXPECT_EQ (scheduler.numScheduledEvents.load(), 0);
    EXPECT_EQ (scheduler.lastTime.load(), 0.0);
    EXPECT_EQ (calls.get(), (std::vector<bool> { false }));
    EXPECT_EQ (log.linesWith ("Resetting scheduler").size(), 1u);

    scheduler.schedule (text ("fresh", 50));
    scheduler.processBlock (10);
    EXPECT_EQ (takeSent (output), (std::vector<std::string> { "Reset scheduler@-1", "fresh@50" }))
        << "the reset's marker goes on first, for what the audio thread already holds";
    EXPECT_EQ (scheduler.lastTime.load(), 10.0);
}

TEST_F (SchedulerTest, EqualTimesKeepArrivalOrder)
{
    // Arrivals are spread over three passes, with an earlier event between two of equal time, so
    // the order must hold both within a batch and when a batch is merged into the pending list.
    scheduler.schedule (text ("p1", 500));
    scheduler.schedule (text ("p2", 500));
    scheduler.schedule (text ("p3", 500));
    scheduler.processBlock (10);

    scheduler.schedule (text ("n1", 500));
    scheduler.schedule (text ("early", 400));
    scheduler.schedule (text ("n2", 500));
    scheduler.processBlock (20);
    scheduler.schedule (text ("n3", 500));
    scheduler.processBlock (30);
    ASSERT_TRUE (takeSent (output).empty());

    // The horizon is 420 + 80 = 500, so the whole group becomes due in one pass, at its very edge.
    scheduler.processBlock (420);
    EXPECT_EQ (takeSent (output), (std::vector<std::string> { "early@400", "p1@500", "p2@500", "p3@500", "n1@500", "n2@500", "n3@500" }));
}

TEST_F (SchedulerTest, ClockStandingStillWarnsProcessBlockCallers)
{
    scheduler.schedule (text ("a", 150));
    scheduler.processBlock (100);
    EXPECT_EQ (takeSent (output).size(), 1u);
    EXPECT_TRUE (log.linesWith (standingClockWarning).empty());

    scheduler.schedule (text ("b", 120));
    // "b" at 120 is inside the lookahead of either pass, yet stays unsent because time has not
    // moved on. It is still taken into the pending list, and lastTime keeps the value 100.
    scheduler.processBlock (100);       // no later than the last pass
    scheduler.processBlock (50);        // earlier still

    // One warning for each of the two calls. The round brackets matter: they ask for two copies of
    // the text, where braces would list elements.
    EXPECT_EQ (log.linesWith (standingClockWarning), (std::vector<std::string> (2, standingClockWarning)));
    EXPECT_TRUE (takeSent (output).empty());
    EXPECT_EQ (pendingOf (scheduler), (std::vector<std::string> { "b@120" }));
    EXPECT_EQ (scheduler.lastTime.load(), 100.0);
}

TEST_F (SchedulerTest, MonitorSnapshotCopiesThePendingListInOrder)
{
    juce::Array<ScheduledEvent> events;
    // A leftover entry shows that the snapshot replaces the contents of the array instead of
    // adding to them.
    events.add (text ("stale", 1));
    scheduler.getScheduledEvents (events);
    EXPECT_TRUE (events.isEmpty());

    scheduler.schedule (text ("b", 2000));
    scheduler.schedule (text ("a", 1000));
    scheduler.processBlock (10);
    EXPECT_EQ (pendingOf (scheduler), (std::vector<std::string> { "a@1000", "b@2000" }));
}

TEST_F (SchedulerTest, RelativeEventsShareTheClockReading)
{
    ManualClock clock;
    clock.now = 1000;
    scheduler.timeSource = &clock;

    // Returns the clock reading it added the offset to, so a second event can be given exactly the
    // same time: 1000 + 250 = 1250. Both fall within the horizon of 1280 and keep their arrival
    // order.
    const auto now = scheduler.scheduleRelative (text ("rel", 0), 250);
    scheduler.schedule (text ("same", 0), 250 + now);
    scheduler.processBlock (1200);

    EXPECT_EQ (now, 1000.0);
    EXPECT_EQ (takeSent (output), (std::vector<std::string> { "rel@1250", "same@1250" }));
}

TEST (SchedulerLifetime, DestroyingDisposesOfEventsNeverSent)
{
    CallLog calls;
    DueEventQueue output { 16 };
    {
        // The inner scope destroys the scheduler before the check. One event is then in the
        // pending list and the other has not been through a pass, so both places must be emptied.
        Scheduler scheduler { output, 10, 80 };
        scheduler.schedule (functionCall (5000, 0, calls));
        scheduler.processBlock (10);                        // now pending
        scheduler.schedule (functionCall (6000, 0, calls)); // still incoming
    }
    EXPECT_EQ (calls.get(), (std::vector<bool> { false, false }));
}

//==============================================================================
TEST (SchedulerThread, StandingClockKeepsEventsPendingWithoutWarning)
{
    LogCapture log;
    ManualClock clock;
    clock.now = 1000;
    DueEventQueue output { 16 };
    Scheduler scheduler { output, 5, 80 };
    scheduler.timeSource = &clock;
    scheduler.schedule (text ("later", 5000));
    scheduler.startThread();

    // Waits for clock readings instead of sleeping, which proves that the thread kept making
    // passes however slowly the machine runs.
    ASSERT_TRUE (Polling::eventually ([&] { return clock.reads >= 20; }));     // many passes at the same time
    EXPECT_EQ (scheduler.numScheduledEvents.load(), 1);
    EXPECT_EQ (output.size_approx(), 0u);
    EXPECT_TRUE (log.linesWith (standingClockWarning).empty());

    // Moves the horizon to 4950 + 80 = 5030, past the event at 5000, so a later pass of the thread
    // sends it.
    clock.now = 4950;
    ASSERT_TRUE (Polling::eventually ([&] { return output.size_approx() == 1; }));
    scheduler.stopThread (2000);
    EXPECT_EQ (takeSent (output), (std::vector<std::string> { "later@5000" }));
    EXPECT_EQ (scheduler.numScheduledEvents.load(), 0);
    EXPECT_TRUE (log.linesWith (standingClockWarning).empty());
}

TEST (SchedulerThread, SendsOnARunningClockAndBroadcastsChanges)
{
    struct CountingListener : juce::ChangeListener
    {
        // A plain counter is enough, because the callbacks arrive on the thread that runs the
        // message loop, which is also the one reading it.
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++changes; }
        int changes = 0;
    };

    RunningClock clock;
    DueEventQueue output { 16 };
    Scheduler scheduler { output, 10, 80 };
    CountingListener listener;
    scheduler.addChangeListener (&listener);
    scheduler.timeSource = &clock;
    scheduler.startThread();

    // Scheduled first but due last, so the result shows ordering by time. The other two share one
    // due time, 100 ms earlier, and must keep their arrival order.
    const auto now = scheduler.scheduleRelative (text ("last", 0), 300);
    scheduler.schedule (text ("first", 0), 200 + now);
    scheduler.schedule (text ("second", 0), 200 + now);

    // The change broadcasts come through this thread's message loop.
    ASSERT_TRUE (Polling::eventually ([&] { return output.size_approx() == 3 && scheduler.numScheduledEvents == 0; },
                                      Polling::MessageLoop {}));
    scheduler.stopThread (2000);
    // Change messages are delivered asynchronously, so the loop may have to run on after the
    // thread has stopped before the listener hears of them.
    EXPECT_TRUE (Polling::eventually ([&] { return listener.changes >= 1; }, Polling::MessageLoop {}));

    ScheduledEvent event;
    std::vector<std::string> sent;
    // Compares descriptions without times, since the real clock makes the due times differ from
    // run to run.
    while (output.try_dequeue (event))
        sent.push_back (event.getDescription().toStdString());
    EXPECT_EQ (sent, (std::vector<std::string> { "first", "second", "last" }));
    scheduler.removeChangeListener (&listener);
}
