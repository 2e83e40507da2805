#include "audio/MidiRouter.h"

#include <bit>

namespace vantorel
{

MidiRouter::MidiRouter (const juce::OwnedArray<MIDIAudioSource>& synthsToFeed, const BlockClock& blockClock, OutgoingEventQueue& outgoingQueue)
    : synths (synthsToFeed), clock (blockClock), outgoing (outgoingQueue), noteOwners (synthsToFeed.size())
{
    for (int i = 0; i < synths.size(); ++i)
        midiBuffers.add (new TimedMidiBuffer())->ensureStorageAllocated (eventsPerBlock);
}

void MidiRouter::restart() noexcept
{
    mutedGroups.clear();
    noteOwners.clear();
    // Nothing sounds after a restart: an input stopped meanwhile has nothing to let go of.
    liveInputNotes.clear();
    stoppedInputs.store (0);
    dropLiveMidi();
}

void MidiRouter::dropLiveMidi() noexcept
{
    LiveMidi live;
    while (liveMidi.try_dequeue (live)) {}
}

void MidiRouter::beginBlock() noexcept
{
    for (auto* buffer : midiBuffers)
        buffer->clearQuick();
}

//==============================================================================
bool MidiRouter::hasRoom (int synth) noexcept
{
    if (midiBuffers.getUnchecked (synth)->size() < eventsPerBlock)
        return true;
    outgoing.toOutgoingIncident (OutgoingEventQueue::Incident::midiEventsLost);
    return false;
}

void MidiRouter::addToMidiBuffer (int synth, const ExtendedMidiMessage& message, int offset) noexcept
{
    if (hasRoom (synth))
        midiBuffers.getUnchecked (synth)->add ({ message, offset });
}

void MidiRouter::sendToSynth (int synth, const ExtendedMidiMessage& message, bool immediate, int offset) noexcept
{
    if (immediate)
        synths.getUnchecked (synth)->processMidiMessage (message, 0);
    else
        addToMidiBuffer (synth, message, offset);
}

void MidiRouter::followNoteOwner (int synth, const ScheduledEvent& event, bool immediate) noexcept
{
    const auto& message = event.midi.message;
    const int channel = message.channel();
    if (message.startsNote())
        noteOwners.noteStarted (synth, channel, message.data1 & 0x7f, event.group, ! immediate);
    else if (message.endsNote())
        noteOwners.noteEnded (synth, channel, message.data1 & 0x7f);
}

void MidiRouter::route (const ScheduledEvent& event, bool immediate) noexcept
{
    const int synth = event.midi.synth;
    if (synth >= synths.size())
        return;
    if (event.midi.liveInput != 0 && ! followLiveInput (event.midi.liveInput - 1, event.midi.message))
        return;

    const int first = synth < 0 ? 0 : synth;
    const int last = synth < 0 ? synths.size() - 1 : synth;

    int offset = 0;
    if (! immediate)
    {
        offset = clock.sampleOffsetOf (event, false);
        if (offset < 0)
        {
            // The line is written on the outgoing thread: the audio thread must not format or log.
            outgoing.toOutgoingLog ({ OutgoingEventQueue::LogNotice::Kind::lateEvent, event, offset });
            offset = 0;
        }
    }

    for (int i = first; i <= last; ++i)
    {
        followNoteOwner (i, event, immediate);
        sendToSynth (i, event.midi.message, immediate, offset);
    }
}

template <typename Which>
void MidiRouter::endNotes (bool immediate, int offset, Which&& which) noexcept
{
    which ([&] (int synth, int channel, int key)
    {
        sendToSynth (synth, ExtendedMidiMessage::noteOffFor (channel, key), immediate, offset);
    });
}

bool MidiRouter::isMuted (const ScheduledEvent& event) const noexcept
{
    return event.group != 0 && event.kind().mayBeMuted && mutedGroups.contains (event.group);
}

void MidiRouter::muteGroup (const ScheduledEvent& event, bool immediate) noexcept
{
    if (event.group == 0)
        return;     // events without a group are never muted

    if (event.setting.unmute != 0)
    {
        mutedGroups.erase (event.group);
        return;
    }

    if (! mutedGroups.insert (event.group))
        outgoing.toOutgoingIncident (OutgoingEventQueue::Incident::mutedGroupsFull);

    // The group's pending note-offs are skipped from now on: end its sounding notes here.
    const int offset = immediate ? 0 : std::max (0, clock.sampleOffsetOf (event, false));
    endNotes (immediate, offset, [this, group = event.group] (auto&& endNote) { noteOwners.endGroup (group, endNote); });
}

void MidiRouter::cancelGroup (std::uint64_t group) noexcept
{
    endNotes (true, 0, [this, group] (auto&& endNote) { noteOwners.endGroup (group, endNote); });
    mutedGroups.erase (group);
}

void MidiRouter::endScheduledNotes() noexcept
{
    endNotes (true, 0, [this] (auto&& endNote) { noteOwners.endScheduled (endNote); });
}

void MidiRouter::allSoundOff() noexcept
{
    for (auto* synth : synths)
        synth->allSoundOff();
    noteOwners.clear();
    liveInputNotes.forgetNotes();
}

//==============================================================================
void MidiRouter::toAudioLiveMidi (int input, const ExtendedMidiMessage& message, int frame) noexcept
{
    liveMidi.try_enqueue ({ message, frame, input });
}

void MidiRouter::stopLiveInput (int input) noexcept
{
    if (input >= 0 && input < LiveInputNotes::numInputs)
        stoppedInputs.fetch_or (std::uint32_t (1) << input, std::memory_order_release);
}

void MidiRouter::stopAllLiveInputs() noexcept
{
    stoppedInputs.fetch_or (~std::uint32_t (0) >> (32 - LiveInputNotes::numInputs), std::memory_order_release);
}

void MidiRouter::releaseStoppedInputs() noexcept
{
    // Taken before this block's input is read: whatever a stopped input played up to its stop
    // is either behind this block already (its notes are let go now) or read in this block
    // (and dropped, see followLiveInput).
    inputsStoppedThisBlock = stoppedInputs.exchange (0, std::memory_order_acquire);
    if (synths.isEmpty())
        return;
    for (auto stopped = inputsStoppedThisBlock; stopped != 0; stopped &= stopped - 1)
        liveInputNotes.release (std::countr_zero (stopped), [this] (const ExtendedMidiMessage& message)
        {
            sendToSynth (0, message, true, 0);
        });
}

bool MidiRouter::followLiveInput (int input, const ExtendedMidiMessage& message) noexcept
{
    if (input >= 0 && input < LiveInputNotes::numInputs && (inputsStoppedThisBlock & (std::uint32_t (1) << input)) != 0)
        return false;
    liveInputNotes.follow (input, message);
    return true;
}

void MidiRouter::playLiveMidi (int numSamples) noexcept
{
    LiveMidi live;
    while (liveMidi.try_dequeue (live))
    {
        if (synths.isEmpty() || numSamples <= 0 || ! followLiveInput (live.input, live.message))
            continue;
        auto event = ScheduledEvent::make (ScheduledEvent::Type::Midi);
        event.midi.message = live.message;
        event.midi.synth = 0;
        followNoteOwner (0, event, true);

        // Behind whatever is due at the same frame: the synth reads its buffer in order.
        const int offset = juce::jlimit (0, numSamples - 1, (int) live.frame);
        if (! hasRoom (0))
            continue;
        auto& buffer = *midiBuffers.getUnchecked (0);
        int index = buffer.size();
        while (index > 0 && buffer.getReference (index - 1).sampleOffset > offset)
            --index;
        buffer.insert (index, { live.message, offset });
    }
}

} // namespace vantorel
