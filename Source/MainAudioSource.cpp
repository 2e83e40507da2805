/*
 * Turns events from two queues into one mixed block of audio. Injected events apply at the start
 * of the block; scheduled ones first enter the time-ordered dueEvents and apply once their sample
 * lies before the end of the block, with MIDI placed at its offset. The recorder then sees the
 * device input before the synths render over it, and samplesRendered advances last, so offsets
 * within a block share one origin. What must not happen on the audio thread, such as logging, goes
 * through outgoingEvents to its own thread. prepareToPlay restarts the clock and drops whatever
 * was queued.
 */
#include "MainAudioSource.h"

#include "DLSAudioSource.h"
#include "SoundfontAudioSource.h"
#include "Utilities/Misc.h"

#include <cmath>

namespace
{
    constexpr int midiBufferReserve = 392;
    constexpr int soundfontPolyphony = 256;

    using Type = ScheduledEvent::Type;

    bool isNoteOn (const ExtendedMidiMessage& m) noexcept { return (m.status & 0xf0) == 0x90 && m.data2 > 0; }
    bool isNoteOff (const ExtendedMidiMessage& m) noexcept
    {
        // MIDI also ends a note by a note-on with velocity 0: status 0x93 with data2 0 is a
        // note-off on channel 3, counting from 0.
        return (m.status & 0xf0) == 0x80 || ((m.status & 0xf0) == 0x90 && m.data2 == 0);
    }
}

MainAudioSource::MainAudioSource (const Configuration& configuration, Publisher publisherToUse, Mode mode)
    : numSlots (configuration.numPlaybackSlots),
      reverbTailLimit (configuration.reverbTailLimit),
      publisher (std::move (publisherToUse)),
      offline (mode == Mode::offline),
      outgoingThread (outgoingEvents, publisher),
      recorder (outgoingEvents, mode != Mode::offline),
      noteOwners (configuration.synths.size())
{
    outgoingThread.startThread();

    try
    {
        addSynths (configuration);
    }
    catch (...)
    {
        // The destructor does not run when a constructor throws, so the thread started above has
        // to be stopped here, before the members it uses are destroyed.
        outgoingThread.stop();
        throw;
    }
}

MainAudioSource::MainAudioSource (const Configuration& configuration, Mode mode)
    : MainAudioSource (configuration, &MainAudioSource::logStringEvent, mode)
{
}

MainAudioSource::~MainAudioSource()
{
    // With the thread stopped, nothing else takes from outgoingEvents, and the loop below can
    // dispose of what was never delivered.
    outgoingThread.stop();
    emptyIncomingQueues();
    OutgoingEventQueue::Item item;
    while (outgoingEvents.tryTake (item))
        item.event.disposeUndelivered();
}

void MainAudioSource::logStringEvent (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value)
{
    auto line = juce::String (time) + "  " + juce::String (group) + "   " + juce::String (text);
    if (key != nullptr)
        line << "   " << key << ": " << juce::String (value);
    writeToLog (line, logInfo);
}

void MainAudioSource::addSynths (const Configuration& configuration)
{
    const int count = configuration.synths.size();
    writeToLog ("Allocating " + juce::String (count) + (count == 1 ? " synth" : " synths"), logDebug);

    for (const auto& entry : configuration.synths)
    {
        // Buffers and synths are added in step, so one index finds both; addToMidiBuffer and
        // renderSynths rely on that without checking bounds.
        auto* buffer = midiBuffers.add (new MidiBuffer());
        buffer->ensureStorageAllocated (midiBufferReserve);

        std::unique_ptr<MIDIAudioSource> synth;
        if (entry.type == SynthType::soundfont)
        {
            const auto& file = entry.soundfontPath.getFullPathName().isEmpty() ? configuration.defaultSoundfontPath
                                                                               : entry.soundfontPath;
            synth = std::make_unique<SoundfontAudioSource> (file, soundfontPolyphony);
        }
        else
        {
            synth = std::make_unique<DLSAudioSource>();
        }
        synth->setDrumChannels (entry.drumChannels);
        synths.add (synth.release());
    }
}

//==============================================================================
void MainAudioSource::prepareToPlay (int samplesPerBlockExpected, double newSampleRate)
{
    scratchBuffer.setSize (2, samplesPerBlockExpected);
    sampleRate = newSampleRate;
    blockSize = samplesPerBlockExpected;
    // The clock restarts at 0. Muted groups, note owners and queued events refer to the old clock
    // or to notes from before, and are dropped below.
    samplesRendered = 0;
    currentTime = 0.0;

    for (auto* synth : synths)
        synth->prepareToPlay (samplesPerBlockExpected, newSampleRate);

    recorder.prepare();
    lastReverbInputTime = 0.0;
    mutedGroups.clear();
    noteOwners.clear();
    emptyIncomingQueues();
}

void MainAudioSource::releaseResources()
{
    for (auto* synth : synths)
        synth->releaseResources();

    scratchBuffer.setSize (2, 0);
    // A rate of 0 marks the source as unprepared: getNextAudioBlock then leaves scheduled events
    // alone and does not advance the clock.
    sampleRate = 0.0;
    blockSize = 0;
    recorder.release (currentTime.load());
    emptyIncomingQueues();
}

// Consumes the same queues and the same dueEvents as getNextAudioBlock, with no lock here, so no
// block may be rendering meanwhile. Each event is disposed of rather than just discarded, because
// it may own heap memory.
void MainAudioSource::emptyIncomingQueues()
{
    ScheduledEvent event;
    while (injectedEvents.try_dequeue (event))
        event.disposeUndelivered();
    while (scheduledEvents.try_dequeue (event))
        event.disposeUndelivered();
    emptyDueRoom();
}

void MainAudioSource::emptyDueRoom()
{
    dueEvents.clear ([] (ScheduledEvent& e) { e.disposeUndelivered(); });
}


//==============================================================================
void MainAudioSource::inject (ScheduledEvent event)
{
    // When the queue refuses the event, nobody downstream will release what it owns, so that is
    // done here.
    if (! injectedEvents.enqueue (event))
        event.disposeUndelivered();
}

// A negative synth addresses all synths, as routeMidi resolves it.
void MainAudioSource::inject (const ExtendedMidiMessage& message, signed char synth)
{
    auto event = ScheduledEvent::make (Type::Midi);
    event.midi.message = message;
    event.midi.synth = synth;
    inject (event);
}

//==============================================================================
std::int64_t MainAudioSource::samplePositionOf (double time) const noexcept
{
    // Times are milliseconds; a time meant to fall on a sample may land a hair before it in
    // floating point, and must not be moved to the sample before.
    return static_cast<std::int64_t> (std::floor (time * sampleRate * 0.001 + 1.0e-6));
}

// Gives the position relative to the start of the current block; a negative result means the
// moment has already been rendered. At 44100 Hz an event at 1000 ms is sample 44100, and with
// 44032 samples rendered its offset is 68.
int MainAudioSource::sampleOffsetFor (const ScheduledEvent& event, bool immediate) const noexcept
{
    if (immediate)
        return 0;
    return static_cast<int> (samplePositionOf (event.time) - samplesRendered.load (std::memory_order_relaxed));
}

bool MainAudioSource::isMuted (const ScheduledEvent& event) const noexcept
{
    // Group 0 stands for no group. Kinds without mayBeMuted still go through for a muted group.
    return event.group != 0 && event.kind().mayBeMuted && mutedGroups.contains (event.group);
}

void MainAudioSource::addToMidiBuffer (int synth, const ExtendedMidiMessage& message, int offset) noexcept
{
    // Grows past the reserved room only in a block with extraordinary MIDI traffic.
    midiBuffers.getUnchecked (synth)->add ({ message, offset });
}

// Immediate messages reach the synth at once, ahead of the buffered ones, which it receives only
// when renderSynths runs later in the same block.
void MainAudioSource::sendToSynth (int synth, const ExtendedMidiMessage& message, bool immediate, int offset) noexcept
{
    if (immediate)
        synths.getUnchecked (synth)->processMidiMessage (message, 0);
    else
        addToMidiBuffer (synth, message, offset);
}

void MainAudioSource::followNoteOwner (int synth, const ScheduledEvent& event, bool immediate) noexcept
{
    const auto& message = event.midi.message;
    const int channel = message.status & 0x0f;
    // The last argument records whether the note came from the scheduler. ResetScheduler later
    // ends only such notes and leaves those started by injected events sounding.
    if (isNoteOn (message))
        noteOwners.noteStarted (synth, channel, message.data1 & 0x7f, event.group, ! immediate);
    else if (isNoteOff (message))
        noteOwners.noteEnded (synth, channel, message.data1 & 0x7f);
}

void MainAudioSource::routeMidi (const ScheduledEvent& event, bool immediate)
{
    const int synth = event.midi.synth;
    // An index past the last synth is ignored. With no synths at all, a negative index gets this
    // far, but the range below becomes 0 to -1 and the loop does not run.
    if (synth >= synths.size())
        return;

    const int first = synth < 0 ? 0 : synth;
    const int last = synth < 0 ? synths.size() - 1 : synth;

    int offset = 0;
    if (! immediate)
    {
        offset = sampleOffsetFor (event, false);
        if (offset < 0)
        {
            // The line is written on the outgoing thread: the audio thread must not format or log.
            outgoingEvents.noteLate (event, offset);
            // A late event still plays, at the start of the block. The report above is made first
            // so that it carries the real lateness.
            offset = 0;
        }
    }

    for (int i = first; i <= last; ++i)
    {
        followNoteOwner (i, event, immediate);
        sendToSynth (i, event.midi.message, immediate, offset);
    }
}

// The callable receives a function and calls it for each note to end, which keeps the choice of
// notes with noteOwners. The note-off goes the same way as the event that caused it; for channel 3
// its status is 0x83.
void MainAudioSource::endNotes (bool immediate, int offset, auto&& which) noexcept
{
    which ([&] (int synth, int channel, int key)
    {
        const ExtendedMidiMessage noteOff (static_cast<std::uint8_t> (0x80 | channel), static_cast<std::uint8_t> (key), 0, 0);
        sendToSynth (synth, noteOff, immediate, offset);
    });
}

void MainAudioSource::muteGroup (const ScheduledEvent& event, bool immediate) noexcept
{
    if (event.group == 0)
        return;     // events without a group are never muted

    // Unmuting only lets later events through; notes ended by the mute are not started again.
    if (event.setting.unmute != 0)
    {
        mutedGroups.erase (event.group);
        return;
    }

    // Even when the group cannot be stored, its sounding notes are still ended below.
    if (! mutedGroups.insert (event.group))
        outgoingEvents.reportIncident (OutgoingEventQueue::Incident::mutedGroupsFull);

    // The group's pending note-offs are skipped from now on: end its sounding notes here.
    const int offset = immediate ? 0 : std::max (0, sampleOffsetFor (event, false));
    endNotes (immediate, offset, [this, group = event.group] (auto&& endNote) { noteOwners.endGroup (group, endNote); });
}

// Both event paths meet here: immediate is true for injected events, which take effect at offset
// 0, and false for scheduled ones, whose offset comes from their time. The muting test comes
// before any effect.
void MainAudioSource::processEvent (ScheduledEvent& event, bool immediate)
{
    if (isMuted (event))
    {
        // A muted parameter block still has to be freed off the audio thread.
        if (event.kind().ownsHeap)
            handOut (event);
        return;
    }

    switch (event.type)
    {
        case Type::Midi:
            routeMidi (event, immediate);
            break;

        case Type::GroupMute:
            muteGroup (event, immediate);
            break;

        case Type::StartRecording:
            // A late start or stop has a negative offset and is moved to the start of this block.
            recorder.start (event, std::max (0, sampleOffsetFor (event, immediate)));
            break;

        case Type::StopRecording:
            recorder.stop (event, std::max (0, sampleOffsetFor (event, immediate)));
            break;

        case Type::AllSoundOff:
            for (auto* synth : synths)
                synth->allSoundOff();
            // No note is left sounding, so a later mute or reset must not find owners and send
            // note-offs for them.
            noteOwners.clear();
            break;

        case Type::ResetScheduler:
            // The scheduler has dropped the note-offs of every note its events started.
            endNotes (immediate, 0, [this] (auto&& endNote) { noteOwners.endScheduled (endNote); });
            break;

        case Type::ReverbSettings:
        case Type::ConstantString:
        case Type::ShortString:
        case Type::OwnedString:
        case Type::FunctionCall:
            handOut (event);
            break;

        default:
            // Slot, effect and recording events act on parts that this build has no instances
            // of; the scheduler's own markers never reach here.
            break;
    }
}

void MainAudioSource::takeDueEvents() noexcept
{
    // Everything the scheduler handed over goes into time order; when the room is full the
    // rest waits in the queue for a later block.
    while (! dueEvents.isFull())
    {
        // The event is copied while it is still in the queue and popped only after the insert
        // succeeded, so a refused one is not lost.
        auto* event = scheduledEvents.peek();
        if (event == nullptr || ! dueEvents.insert (*event))
            break;
        scheduledEvents.pop();
    }
}

void MainAudioSource::applyDueEvents (std::int64_t blockEnd)
{
    takeDueEvents();
    // The end is exclusive: with 44032 samples rendered and a block of 512, sample 44543 still
    // belongs to this block, while 44544 waits for the next and lands there at offset 0.
    while (! dueEvents.isEmpty() && samplePositionOf (dueEvents.front().time) < blockEnd)
    {
        processEvent (dueEvents.front(), false);
        // Popped only after processing, because processEvent works on a reference to the front
        // element.
        dueEvents.popFront();
    }
}

void MainAudioSource::renderSynths (const juce::AudioSourceChannelInfo& info)
{
    if (synths.isEmpty())
    {
        // The buffer arrives holding the device input, which would otherwise pass straight to the
        // output.
        info.clearActiveBufferRegion();
        return;
    }

    // The first synth renders directly into the output and the others are added to it through the
    // scratch buffer. Neither is cleared beforehand, so a synth has to overwrite its whole region,
    // as DLSAudioSource does with silence.
    synths.getUnchecked (0)->processNextAudioBlock (info, *midiBuffers.getUnchecked (0));

    const int numChannels = std::min (info.buffer->getNumChannels(), scratchBuffer.getNumChannels());
    const juce::AudioSourceChannelInfo scratch (&scratchBuffer, 0, info.numSamples);
    for (int i = 1; i < synths.size(); ++i)
    {
        synths.getUnchecked (i)->processNextAudioBlock (scratch, *midiBuffers.getUnchecked (i));
        for (int channel = 0; channel < numChannels; ++channel)
            info.buffer->addFrom (channel, info.startSample, scratchBuffer, channel, 0, info.numSamples);
    }
}

void MainAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const int numSamples = info.numSamples;

    // Grows only when the device's buffer grew; never shrinks its allocation. Two channels at
    // least: the recorder mixes into it in stereo.
    scratchBuffer.setSize (std::max (2, info.buffer->getNumChannels()), info.buffer->getNumSamples(), false, false, true);

    // The messages of the previous block go before any event is applied; otherwise they would play
    // again.
    for (auto* buffer : midiBuffers)
        buffer->clearQuick();

    const double now = currentTime.load (std::memory_order_relaxed);
    // A limit of 0 keeps the reverb active for good. With a limit of 5000 and the last input at
    // 2000 ms, it stays active until just before 7000 ms.
    reverbActive = reverbTailLimit == 0.0 || lastReverbInputTime + reverbTailLimit > now;

    outgoingEvents.flushOverflow();

    ScheduledEvent event;
    while (injectedEvents.try_dequeue (event))
        processEvent (event, true);

    // At a rate of 0 every time would map to sample 0, and all waiting events would seem due at
    // once.
    if (sampleRate > 0.0)
        applyDueEvents (samplesRendered.load (std::memory_order_relaxed) + numSamples);

    // The block still holds the device input here.
    if (recorder.isActive())
        recorder.write (info, scratchBuffer);

    renderSynths (info);

    if (sampleRate > 0.0)
    {
        // fetch_add returns the count before the addition, hence the second numSamples. Time is
        // derived from the total instead of being summed per block, so rounding errors do not
        // build up: 44544 samples at 44100 Hz give about 1010.07 ms.
        const auto rendered = samplesRendered.fetch_add (numSamples) + numSamples;
        currentTime = static_cast<double> (rendered) / sampleRate * 1000.0;
    }
}

//==============================================================================
void MainAudioSource::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Playback notifications come from the audio-file slots, which hand them out here
    // with handOutFromOtherThread.
}
