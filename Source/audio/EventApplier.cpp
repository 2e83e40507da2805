#include "audio/EventApplier.h"

#include "audio/AudioCommands.h"

namespace vantorel
{

/** What the audio thread does with each kind, at the event's sample (or at the block's start
    when immediate). Kinds whose row says "out" go on to the outgoing thread afterwards. */
struct EventApplier::Actions
    : LeavesAlone<ScheduledEvent::Type::None,
                  // Strings and calls only pass through, to the outgoing thread (their kinds' rows).
                  ScheduledEvent::Type::ConstantString, ScheduledEvent::Type::ShortString,
                  ScheduledEvent::Type::OwnedString, ScheduledEvent::Type::FunctionCall>
{
    EventApplier& applier;
    const Parts& parts;
    const bool immediate;
    using Type = ScheduledEvent::Type;
    using LeavesAlone::operator();

    int offsetOf (const ScheduledEvent& e) const noexcept { return std::max (0, parts.clock.sampleOffsetOf (e, immediate)); }

    void operator() (EventKind<Type::Midi>, ScheduledEvent& e)            { parts.midi.route (e, immediate); }
    void operator() (EventKind<Type::GroupMute>, ScheduledEvent& e)       { parts.midi.muteGroup (e, immediate); }
    void operator() (EventKind<Type::StartRecording>, ScheduledEvent& e)  { parts.recorder.start (e, offsetOf (e)); }
    void operator() (EventKind<Type::StopRecording>, ScheduledEvent& e)   { parts.recorder.stop (e, offsetOf (e)); }
    void operator() (EventKind<Type::AllSoundOff>, ScheduledEvent& e)     { applier.allSoundOff (parts.clock.timeOf (e, immediate)); }
    void operator() (EventKind<Type::StartPlayback>, ScheduledEvent& e)   { parts.slots.start (e, immediate); }
    void operator() (EventKind<Type::StopPlayback>, ScheduledEvent& e)    { parts.slots.stop (e, immediate); }
    void operator() (EventKind<Type::AudioGain>, ScheduledEvent& e)       { parts.slots.setGain (e); }
    void operator() (EventKind<Type::AudioPan>, ScheduledEvent& e)        { parts.slots.setPan (e); }
    void operator() (EventKind<Type::ReverbSend>, ScheduledEvent& e)      { parts.slots.setReverbSend (e); }
    void operator() (EventKind<Type::EQBandValue>, ScheduledEvent& e)     { parts.slots.setEqualizer (e); }
    void operator() (EventKind<Type::CompressorValue>, ScheduledEvent& e) { parts.slots.setCompressor (e); }
    void operator() (EventKind<Type::EffectValue>, ScheduledEvent& e)     { parts.slots.setEffect (e); }
    void operator() (EventKind<Type::ReverbSettings>, ScheduledEvent& e)  { applier.applyReverbSettings (e); }
    void operator() (EventKind<Type::CancelGroup>, ScheduledEvent& e)     { applier.cancelHeldGroup (e.group); }
    void operator() (EventKind<Type::ResetScheduler>, ScheduledEvent&)    { applier.dropHeldScheduledEvents(); }
};

void EventApplier::apply (ScheduledEvent& event, bool immediate) noexcept
{
    if (parts.midi.isMuted (event))
    {
        // A muted parameter block still has to be freed off the audio thread.
        if (event.kind().ownsHeap)
            parts.outgoing.toOutgoing (Outgoing::Dropped { event });
        return;
    }

    Actions actions { {}, *this, parts, immediate };
    visitKind (event, actions);
    if (event.kind().handedOut)
        parts.outgoing.toOutgoing (Outgoing::Applied { event });
}

void EventApplier::allSoundOff (double time) noexcept
{
    parts.midi.allSoundOff();
    parts.slots.stopAll (time);
}

void EventApplier::applyReverbSettings (const ScheduledEvent& event) noexcept
{
    if (event.reverbParameters == nullptr)
        return;
    auto parameters = parts.reverb.getParameters();
    mergeReverbParameters (parameters, *event.reverbParameters);
    parts.reverb.setParameters (parameters);
}

//==============================================================================
void EventApplier::takeCommands (CommandQueue<AudioCommand*>& commands) noexcept
{
    AudioCommand* command = nullptr;
    while (commands.tryPop (command))
        apply (*command);
}

void EventApplier::apply (AudioCommand& command) noexcept
{
    command.apply (commandTarget);
}

void EventApplier::takeInjected (InjectedEventQueue& injected) noexcept
{
    ScheduledEvent event;
    while (injected.try_dequeue (event))
        apply (event, true);
}

void EventApplier::takeDue (DueEventQueue& scheduled) noexcept
{
    // Everything the scheduler handed over goes into time order; when the room is full the
    // rest waits in the queue for a later block. A cancel or reset marker applies at once, to
    // what came before it: the queue is in the order the scheduler sent, not in time order.
    for (;;)
    {
        auto* event = scheduled.peek();
        if (event == nullptr)
            break;
        if (isMarker (*event))
            apply (*event, true);
        else if (! due.insert (*event))
            break;
        scheduled.pop();
    }
}

void EventApplier::applyDue (DueEventQueue& scheduled, std::int64_t blockEnd) noexcept
{
    takeDue (scheduled);
    while (! due.isEmpty() && parts.clock.samplePositionOf (due.front().time) < blockEnd)
    {
        apply (due.front(), false);
        due.popFront();
    }
}

bool EventApplier::isMarker (const ScheduledEvent& event) noexcept
{
    return event.type == ScheduledEvent::Type::CancelGroup || event.type == ScheduledEvent::Type::ResetScheduler;
}

void EventApplier::dropWithoutCarryingOut (const ScheduledEvent& event) noexcept
{
    // Never carried out: heap payloads are freed and callbacks told on the outgoing thread.
    if (event.kind().ownsHeap)
        parts.outgoing.toOutgoing (Outgoing::Dropped { event });
}

void EventApplier::cancelHeldGroup (std::uint64_t group) noexcept
{
    // Group 0 too: the scheduler drops every pending event without a group for it.
    due.removeIf ([group] (const ScheduledEvent& e) { return e.group == group; },
                  [this] (ScheduledEvent& e) { dropWithoutCarryingOut (e); });
    // The group's note-offs went with its events: what its notes still sound ends now.
    parts.midi.cancelGroup (group);
}

void EventApplier::dropHeldScheduledEvents() noexcept
{
    // Everything in the room came from the scheduler, and the scheduler has dropped the
    // note-offs of every note its events started.
    due.removeIf ([] (const ScheduledEvent&) { return true; }, [this] (ScheduledEvent& e) { dropWithoutCarryingOut (e); });
    parts.midi.endScheduledNotes();
}

void EventApplier::dropHeld()
{
    due.clear ([] (ScheduledEvent& e) { e.disposeUndelivered(); });
}

} // namespace vantorel
