#pragma once
// What reaches the audio thread and what it does with it, at the start of each block: the
// engine's commands, the injected events, and the scheduler's due events, kept in time order
// and applied at their samples; a cancel or reset marker among them drops what it held of them.
// Audio thread (or the sender of a command applied directly, while no block renders).

#include "audio/AudioCommands.h"
#include "audio/AudioRecorder.h"
#include "audio/BlockClock.h"
#include "audio/CommandReturns.h"
#include "audio/DueEventRoom.h"
#include "audio/MasterReverb.h"
#include "audio/MidiRouter.h"
#include "audio/SlotControl.h"
#include "events/CommandQueue.h"
#include "events/EventQueues.h"

namespace vantorel
{

class EventApplier
{
public:
    struct Parts
    {
        const juce::OwnedArray<MIDIAudioSource>& synths;
        MidiRouter& midi;
        SlotControl& slots;
        AudioRecorder& recorder;
        MasterReverb& reverb;
        const BlockClock& clock;
        OutgoingEventQueue& outgoing;
        CommandReturns& returns;
    };

    explicit EventApplier (Parts parts) noexcept : parts (parts) {}

    /** One event: at its sample (or at once, immediate), unless its group is muted. */
    void apply (ScheduledEvent& event, bool immediate) noexcept;

    /** The start of a block: every waiting command, then every injected event. */
    void takeCommands (CommandQueue<AudioCommand*>& commands) noexcept;
    /** One command, at once. */
    void apply (AudioCommand& command) noexcept;
    void takeInjected (InjectedEventQueue& injected) noexcept;
    /** What the scheduler sent goes into time order (markers apply at once); what falls before
        blockEnd (a sample position) is applied at its sample. */
    void applyDue (DueEventQueue& scheduled, std::int64_t blockEnd) noexcept;

    /** While no block renders: every held event is dropped, never carried out. */
    void dropHeld();

private:
    struct Actions;

    static bool isMarker (const ScheduledEvent& event) noexcept;
    void takeDue (DueEventQueue& scheduled) noexcept;
    void dropWithoutCarryingOut (const ScheduledEvent& event) noexcept;
    void cancelHeldGroup (std::uint64_t group) noexcept;
    void dropHeldScheduledEvents() noexcept;
    void applyReverbSettings (const ScheduledEvent& event) noexcept;
    void allSoundOff (double time) noexcept;

    Parts parts;
    CommandTarget commandTarget { parts.slots, parts.recorder, parts.synths, parts.returns };
    DueEventRoom due { dueRoomCapacity };
};

} // namespace vantorel
