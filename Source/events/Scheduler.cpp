#include "events/Scheduler.h"

#include "util/Log.h"

#include <array>
#include <iterator>

namespace vantorel
{

namespace
{
    /** A device restart and a reset marker drop everything pending alike, and say so alike. */
    void logReset() { writeToLog ("Resetting scheduler", logInfo); }
}

Scheduler::Scheduler (DueEventQueue& outputQueue, unsigned int intervalMs, unsigned int lookaheadMs)
    : juce::Thread ("Scheduler"),
      output (outputQueue),
      interval (intervalMs),
      lookahead (lookaheadMs)
{
}

Scheduler::~Scheduler()
{
    stopThread (-1);

    // Nobody will send these any more: free their payloads and tell their callbacks.
    ScheduledEvent event;
    while (incoming.try_dequeue (event))
        event.disposeUndelivered();

    const juce::ScopedLock sl (lock);
    dropAllPending();
}

//==============================================================================
void Scheduler::schedule (const ScheduledEvent& event)
{
    incoming.enqueue (event);
}

void Scheduler::schedule (ScheduledEvent event, double offset)
{
    event.time += offset;
    incoming.enqueue (event);
}

double Scheduler::scheduleRelative (ScheduledEvent event, double offset)
{
    const auto now = readClock();
    event.time += offset + now;
    incoming.enqueue (event);
    return now;
}

void Scheduler::schedule (double time, ExtendedMidiMessage message, std::uint8_t synth, std::uint64_t group, double repeat)
{
    auto event = ScheduledEvent::make (ScheduledEvent::Type::Midi, time, repeat, group);
    event.midi.message = message;
    event.midi.synth = static_cast<std::int8_t> (synth);
    incoming.enqueue (event);
}

void Scheduler::cancelGroup (std::uint64_t group, double time)
{
    incoming.enqueue (ScheduledEvent::make (ScheduledEvent::Type::CancelGroup, time, 0, group));
}

void Scheduler::cancelGroupNow (std::uint64_t group)
{
    cancelGroup (group, 0);
    drainNow();
}

void Scheduler::reset()
{
    incoming.enqueue (ScheduledEvent::make (ScheduledEvent::Type::ResetScheduler, -1.0));
    drainNow();
}

void Scheduler::drainNow()
{
    jassert (! isSchedulerThread());
    const juce::ScopedLock noPass (passLock);
    changed = false;
    processIncomingEvents();
    if (changed)
    {
        numScheduledEvents.exchange (static_cast<std::int64_t> (pending.size()));
        sendChangeMessage();
    }
}

//==============================================================================
void Scheduler::restartClock (const std::function<void()>& restart)
{
    jassert (! isSchedulerThread());
    const juce::ScopedLock noPass (passLock);

    logReset();
    ScheduledEvent event;
    while (incoming.try_dequeue (event))
        event.disposeUndelivered();
    {
        const juce::ScopedLock sl (lock);
        dropAllPending();
    }
    lastTime = 0.0;
    numScheduledEvents = 0;

    if (restart)
        restart();

    sendChangeMessage();
}

void Scheduler::processBlock (double now)
{
    const juce::ScopedLock onePass (passLock);
    pass (now);
}

void Scheduler::run()
{
    jassert (timeSource != nullptr);

    while (! threadShouldExit())
    {
        {
            const juce::ScopedLock onePass (passLock);
            if (timeSource != nullptr)
            {
                pass (timeSource->getTimeInMilliseconds());
            }
            else
            {
                // No clock: nothing can fall due, but cancellations and resets still apply.
                changed = false;
                processIncomingEvents();
            }
        }

        wait (static_cast<int> (interval));
    }
}

void Scheduler::pass (double now)
{
    changed = false;
    processIncomingEvents();
    sendDueEvents (now);

    if (changed)
    {
        numScheduledEvents.exchange (static_cast<std::int64_t> (pending.size()));
        sendChangeMessage();
    }
}

void Scheduler::getScheduledEvents (juce::Array<ScheduledEvent>& events) const
{
    const juce::ScopedLock sl (lock);
    events.clearQuick();
    events.ensureStorageAllocated (static_cast<int> (pending.size()));

    for (const auto& event : pending)
        events.add (event);
}

//==============================================================================
namespace
{
    using Type = ScheduledEvent::Type;

    /** The kinds that wait in `pending` for their time. */
    constexpr bool waitsForItsTime (Type kind)
    {
        return kind == Type::None || kind == Type::Midi || kind == Type::GroupMute || kind == Type::StartRecording
            || kind == Type::StopRecording || kind == Type::StartPlayback || kind == Type::StopPlayback
            || kind == Type::AudioGain || kind == Type::AudioPan || kind == Type::ReverbSend || kind == Type::AllSoundOff
            || kind == Type::EQBandValue || kind == Type::CompressorValue || kind == Type::ReverbSettings
            || kind == Type::ConstantString || kind == Type::ShortString || kind == Type::OwnedString
            || kind == Type::FunctionCall || kind == Type::EffectValue;
    }
}

/** What a pass does with each kind it takes from `incoming`. */
struct Scheduler::IncomingActions
{
    Scheduler& scheduler;

    void operator() (EventKind<ScheduledEvent::Type::CancelGroup>, const ScheduledEvent& event)
    {
        scheduler.cancelPending (event.group);
        scheduler.lastCancelledGroup = event.group;
        scheduler.forwardMarker (event);
    }

    void operator() (EventKind<ScheduledEvent::Type::ResetScheduler>, const ScheduledEvent& event)
    {
        logReset();
        scheduler.lastTime = 0.0;
        scheduler.dropAllPending();
        scheduler.forwardMarker (event);
    }

    /** Inserting each event as it is taken, after those of equal time, gives the order of a
        stable sort of the batch merged behind the pending ones, and lets a later marker of the
        same batch see the earlier events. */
    template <Type kind>
        requires (waitsForItsTime (kind))
    void operator() (EventKind<kind>, const ScheduledEvent& event) { insert (event); }

    void insert (const ScheduledEvent& event) { scheduler.insertInOrder (event); }
};

void Scheduler::processIncomingEvents()
{
    std::array<ScheduledEvent, 64> batch;
    const juce::ScopedLock sl (lock);

    while (const auto count = incoming.try_dequeue_bulk (batch.begin(), batch.size()))
    {
        changed = true;

        for (std::size_t i = 0; i < count; ++i)
        {
            IncomingActions actions { *this };
            visitKind (batch[i], actions);
        }
    }
}

void Scheduler::sendDueEvents (double now)
{
    if (! (now > lastTime))
    {
        // On the scheduler's own thread a clock standing still just means no audio is rendered.
        if (! isSchedulerThread())
            writeToLog ("No audio time has passed since scheduler was last invoked!", logWarning);

        return;
    }

    const juce::ScopedLock sl (lock);
    const auto horizon = now + lookahead;

    while (! pending.empty() && pending.begin()->time <= horizon)
    {
        changed = true;
        const auto due = *pending.begin();
        pending.erase (pending.begin());

        if (currentLogLevel >= logVerbose)
            writeToLog ("Sending event to audio thread " + due.getDescription(), logVerbose);

        auto sent = due;

        if (due.time >= now - discardAge)
        {
            if (! output.enqueue (sent))
                sent.disposeUndelivered();      // out of memory: the event is lost
        }
        else
        {
            const auto description = sent.getDescription();
            sent.disposeUndelivered();
            writeToLog ("Discarding " + description + ", too old (" + juce::String (due.time)
                            + "  now: " + juce::String (now) + ")",
                        logInfo);
        }

        // Copies of kinds that share a heap payload or a once-only callback would free it
        // twice or run it twice.
        if (due.repeat > 0 && due.kind().mayRepeat)
        {
            auto next = due;
            next.time += juce::jmax (due.repeat, ScheduledEvent::minimumRepeat);
            insertInOrder (next);
        }
    }

    lastTime = now;
}

void Scheduler::forwardMarker (const ScheduledEvent& marker)
{
    // The due queue is first in, first out: the marker reaches the audio thread after every
    // event sent before it and before any sent after it, whatever their times.
    auto sent = marker;
    if (! output.enqueue (sent))
        writeToLog ("Out of memory: a cancel did not reach the audio thread", logError);
}

//==============================================================================
void Scheduler::insertInOrder (const ScheduledEvent& event)
{
    // Events usually come later than everything pending: then the end is the place.
    if (pending.empty() || ! (event.time < std::prev (pending.end())->time))
        pending.insert (pending.end(), event);
    else
        pending.insert (event);
}

void Scheduler::cancelPending (std::uint64_t group)
{
    for (auto it = pending.begin(); it != pending.end();)
    {
        if (it->group != group)
        {
            ++it;
            continue;
        }

        auto dropped = *it;
        it = pending.erase (it);
        dropped.disposeUndelivered();
    }
}

void Scheduler::dropAllPending()
{
    for (auto dropped : pending)
        dropped.disposeUndelivered();

    pending.clear();
}

double Scheduler::readClock() const
{
    jassert (timeSource != nullptr);
    return timeSource != nullptr ? timeSource->getTimeInMilliseconds() : 0.0;
}

bool Scheduler::isSchedulerThread() const
{
    return juce::Thread::getCurrentThreadId() == getThreadId();
}

} // namespace vantorel
