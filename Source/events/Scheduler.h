#pragma once
// Holds every timed event until it is due and hands it to the audio thread `lookahead` ms
// ahead of its time, in time order, through the main audio source's single-producer queue.
// Any thread schedules through the lock-free `incoming` queue; only the scheduler's own
// thread (or, offline, the single caller of processBlock) drains it, keeps `pending` and
// feeds `output`. The message thread takes `lock` only to copy `pending` for the monitor.
// Nothing here runs on the audio thread; passes allocate and log.

#include "events/EventQueues.h"
#include "events/TimeSource.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <set>

namespace vantorel
{

class Scheduler : public juce::Thread,
                  public juce::ChangeBroadcaster
{
public:
    /** Events older than this when they come due are dropped instead of sent. */
    static constexpr double discardAge = 2000.0;


    /** The thread is not started: set timeSource, then startThread(). */
    Scheduler (DueEventQueue& output, unsigned int interval, unsigned int lookahead);

    /** Stops the thread (waiting without limit), then disposes of every event never sent. */
    ~Scheduler() override;

    //==============================================================================
    // Any thread. Each puts one event into `incoming`, which may allocate; an event that
    // cannot be queued for lack of memory is lost.

    void schedule (const ScheduledEvent& event);
    /** Adds the offset (ms) to the event's time. */
    void schedule (ScheduledEvent event, double offset);
    /** Adds the offset and the engine clock's now to the event's time; returns that now,
        so that further events can be placed on the same base. */
    double scheduleRelative (ScheduledEvent event, double offset);
    /** A Midi event; synth 255 is the byte of -1, "every synth". */
    void schedule (double time, ExtendedMidiMessage message, std::uint8_t synth, std::uint64_t group, double repeat);

    /** Removes every pending event of the group when the scheduler next drains `incoming`,
        whatever the time given, and sends a cancel marker behind the group's events already
        sent: the audio thread drops those it still holds when it takes the marker. */
    void cancelGroup (std::uint64_t group, double time);

    /** cancelGroup, carried out before it returns: the group's pending events are gone and the
        marker is on its way to the audio thread, which takes it at the start of its next block.
        Waits for a pass under way. Any thread but the scheduler's own. */
    void cancelGroupNow (std::uint64_t group);

    /** Drops every pending event, and what the audio thread holds of them, before it returns
        (as cancelGroupNow); accepts a clock that restarts at 0. Any thread but the scheduler's own. */
    void reset();

    /** For a clock that restarts: waits until no pass is under way, drops every event
        scheduled so far (all timed on the old clock), then runs restart, which restarts the
        clock, before any pass can read it again. So no event timed on the old clock ever
        reaches the audio thread after the restart. Any thread but the scheduler's own. */
    void restartClock (const std::function<void()>& restart);

    //==============================================================================
    /** One pass without the thread, at engine time now (ms): drain, then send what is due.
        For offline rendering, whose render loop is the only user of its scheduler. */
    void processBlock (double now);

    /** Message thread: empties the array and fills it with a copy of every pending event,
        in the order they will be sent. Takes `lock`. Heap payloads are shared, not owned. */
    void getScheduledEvents (juce::Array<ScheduledEvent>& events) const;

    void run() override;

    //==============================================================================
    /** The engine clock; set by the owner before the thread starts. */
    TimeSource* timeSource = nullptr;

    /** Size of the pending list after the last pass that changed something. */
    std::atomic<std::int64_t> numScheduledEvents { 0 };

    /** Engine time of the last sending pass; 0 after a reset. Written by passes only;
        readable from any thread (the monitor shows it). */
    std::atomic<double> lastTime { -1.0 };

    /** Group of the most recent cancellation. Written under the pass lock only. */
    std::atomic<std::uint64_t> lastCancelledGroup { 0 };

private:
    /** Orders by time alone: a multiset inserts an event after all those of equal time,
        which keeps equal times in arrival order at the cost of one tree descent. */
    struct EarlierTime
    {
        bool operator() (const ScheduledEvent& a, const ScheduledEvent& b) const noexcept { return a.time < b.time; }
    };

    /** A tree rather than a sorted deque: a batch of events falling anywhere among a
        million pending ones costs a few tree descents instead of moving the whole list. */
    using PendingEvents = std::multiset<ScheduledEvent, EarlierTime>;

    struct IncomingActions;

    void pass (double now);
    /** Drains `incoming` outside the passes, under the pass lock: what it held takes effect now. */
    void drainNow();
    void processIncomingEvents();
    /** A cancel or reset marker goes to the audio thread behind everything sent before it. */
    void forwardMarker (const ScheduledEvent& marker);
    void sendDueEvents (double now);
    void cancelPending (std::uint64_t group);
    void dropAllPending();
    void insertInOrder (const ScheduledEvent& event);
    double readClock() const;
    bool isSchedulerThread() const;

    moodycamel::ConcurrentQueue<ScheduledEvent> incoming { 1024 };
    DueEventQueue& output;
    PendingEvents pending;
    bool changed = true;
    const unsigned int interval;
    const unsigned int lookahead;
    juce::CriticalSection lock;
    /** Held through each pass, from reading the clock to the last event sent. */
    juce::CriticalSection passLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Scheduler)
};

} // namespace vantorel
