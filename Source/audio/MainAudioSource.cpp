#include "audio/MainAudioSource.h"

#include "synths/DLSAudioSource.h"
#include "synths/SoundfontAudioSource.h"
#include "util/Misc.h"

#include <bit>
#include <cmath>
#include <utility>

namespace
{
    constexpr int midiBufferReserve = MainAudioSource::midiEventsPerBlock;
    constexpr int soundfontPolyphony = 256;
    constexpr int readAheadSamples = 32768;
    constexpr int offlineReadBufferBytes = 1 << 16;

    using Type = ScheduledEvent::Type;

    constexpr const char* audioThreadBusy = "Audio thread busy";
}

MainAudioSource::MainAudioSource (const Configuration& configuration, Publisher publisherToUse, Mode mode)
    : numSlots (configuration.numPlaybackSlots),
      reverbTailLimit (configuration.reverbTailLimit),
      publisher (std::move (publisherToUse)),
      offline (mode == Mode::offline),
      outgoingThread (outgoingEvents, publisher),
      recorder (outgoingEvents, mode != Mode::offline),
      pendingSlotChanges (numSlots, nullptr),
      noteOwners (configuration.synths.size())
{
    outgoingThread.startThread();
    if (! offline)
        fileReaderThread.startThread();
    formatManager.registerBasicFormats();

    try
    {
        addSynths (configuration);
        addSlots();
    }
    catch (...)
    {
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
    // Joined here, without a limit, rather than by its destructor, which kills a thread that
    // has not ended within two seconds.
    fileReaderThread.stopThread (-1);
    outgoingThread.stop();
    emptyIncomingQueues();
    ScheduledEvent command;
    while (commands.tryPop (command))
        command.disposeUndelivered();
    OutgoingEventQueue::Item item;
    while (outgoingEvents.tryTake (item))
        item.event.disposeUndelivered();
}

void MainAudioSource::logStringEvent (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value,
                                      std::string_view error)
{
    auto line = juce::String (time) + "  " + juce::String (group) + "   " + juce::String (text);
    if (key != nullptr)
        line << "   " << key << ": " << juce::String (value);
    if (! error.empty())
        line << "   error: " << juce::String::fromUTF8 (error.data(), (int) error.size());
    writeToLog (line, logInfo);
}

void MainAudioSource::addSynths (const Configuration& configuration)
{
    const int count = configuration.synths.size();
    writeToLog ("Allocating " + juce::String (count) + (count == 1 ? " synth" : " synths"), logDebug);

    for (const auto& entry : configuration.synths)
    {
        auto* buffer = midiBuffers.add (new TimedMidiBuffer());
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

void MainAudioSource::addSlots()
{
    for (std::uint64_t i = 0; i < numSlots; ++i)
    {
        auto* slot = slots.add (new AudioSlot());
        if (! offline)
            slot->transport.publishChangesTo (outgoingEvents, static_cast<std::uint8_t> (i));
    }
}

juce::Reverb::Parameters MainAudioSource::defaultReverbParameters() noexcept
{
    juce::Reverb::Parameters p;
    p.roomSize = 0.8f;
    p.damping = 0.5f;
    p.wetLevel = 0.8f;
    p.dryLevel = 0.0f;
    p.width = 1.0f;
    p.freezeMode = 0.0f;
    return p;
}

//==============================================================================
void MainAudioSource::prepareToPlay (int samplesPerBlockExpected, double newSampleRate)
{
    const std::lock_guard<std::mutex> lock (deliveryLock);
    // What waits was made for the old rate: installed now, it is prepared anew below.
    applyWaitingCommands();
    prepared = true;
    renderingThread.store (std::this_thread::get_id());

    // Everything a block mixes is stereo; other channels carry the device input into the block
    // and leave it silent. Made for the whole block here: the audio thread never resizes them.
    scratchBuffer.setSize (2, std::max (1, samplesPerBlockExpected));
    reverbBuffer.setSize (2, std::max (1, samplesPerBlockExpected));
    sampleRate = newSampleRate;
    blockSize = samplesPerBlockExpected;
    samplesRendered = 0;
    currentTime = 0.0;

    for (auto* synth : synths)
        synth->prepareToPlay (samplesPerBlockExpected, newSampleRate);
    for (auto* slot : slots)
        slot->prepareToPlay (samplesPerBlockExpected, newSampleRate);

    recorder.prepare();
    reverb.setParameters (defaultReverbParameters());
    reverb.setSampleRate (newSampleRate);
    reverb.reset();
    reverbWasActive = false;
    lastReverbInputTime = 0.0;
    mutedGroups.clear();
    noteOwners.clear();
    // Nothing sounds after a restart: an input stopped meanwhile has nothing to let go of.
    liveInputNotes.clear();
    stoppedInputs.store (0);
    emptyIncomingQueues();
}

void MainAudioSource::releaseResources()
{
    const std::lock_guard<std::mutex> lock (deliveryLock);
    applyWaitingCommands();
    prepared = false;
    renderingThread.store ({});

    for (auto* synth : synths)
        synth->releaseResources();
    for (auto* slot : slots)
        slot->releaseResources();

    scratchBuffer.setSize (2, 0);
    sampleRate = 0.0;
    blockSize = 0;
    recorder.release (currentTime.load());
    emptyIncomingQueues();
}

void MainAudioSource::emptyIncomingQueues()
{
    ScheduledEvent event;
    while (injectedEvents.try_dequeue (event))
        event.disposeUndelivered();
    while (scheduledEvents.try_dequeue (event))
        event.disposeUndelivered();
    LiveMidi live;
    while (liveMidi.try_dequeue (live)) {}
    emptyDueRoom();
}

void MainAudioSource::emptyDueRoom()
{
    dueEvents.clear ([] (ScheduledEvent& e) { e.disposeUndelivered(); });
}


//==============================================================================
void MainAudioSource::inject (ScheduledEvent event)
{
    if (! injectedEvents.enqueue (event))
        event.disposeUndelivered();
}

void MainAudioSource::injectFromLiveInput (int input, const ExtendedMidiMessage& message)
{
    auto event = ScheduledEvent::make (Type::Midi);
    event.midi.message = message;
    event.midi.synth = 0;
    event.midi.liveInput = static_cast<std::uint8_t> (juce::jlimit (-1, 254, input) + 1);
    inject (event);
}

void MainAudioSource::injectLiveMidi (int input, const ExtendedMidiMessage& message, int frame) noexcept
{
    liveMidi.try_enqueue ({ message, frame, input });
}

void MainAudioSource::stopLiveInput (int input) noexcept
{
    if (input >= 0 && input < LiveInputNotes::numInputs)
        stoppedInputs.fetch_or (std::uint32_t (1) << input, std::memory_order_release);
}

void MainAudioSource::stopAllLiveInputs() noexcept
{
    stoppedInputs.fetch_or (~std::uint32_t (0) >> (32 - LiveInputNotes::numInputs), std::memory_order_release);
}

void MainAudioSource::releaseStoppedInputs() noexcept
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

bool MainAudioSource::followLiveInput (int input, const ExtendedMidiMessage& message) noexcept
{
    if (input >= 0 && input < LiveInputNotes::numInputs && (inputsStoppedThisBlock & (std::uint32_t (1) << input)) != 0)
        return false;
    liveInputNotes.follow (input, message);
    return true;
}

void MainAudioSource::playLiveMidi (int numSamples) noexcept
{
    LiveMidi live;
    while (liveMidi.try_dequeue (live))
    {
        if (synths.isEmpty() || numSamples <= 0 || ! followLiveInput (live.input, live.message))
            continue;
        auto event = ScheduledEvent::make (Type::Midi);
        event.midi.message = live.message;
        event.midi.synth = 0;
        followNoteOwner (0, event, true);

        // Behind whatever is due at the same frame: the synth reads its buffer in order.
        const int offset = juce::jlimit (0, numSamples - 1, (int) live.frame);
        if (! hasMidiRoom (0))
            continue;
        auto& buffer = *midiBuffers.getUnchecked (0);
        int index = buffer.size();
        while (index > 0 && buffer.getReference (index - 1).sampleOffset > offset)
            --index;
        buffer.insert (index, { live.message, offset });
    }
}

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
    return samplePositionAt (time, sampleRate);
}

int MainAudioSource::sampleOffsetFor (const ScheduledEvent& event, bool immediate) const noexcept
{
    if (immediate)
        return 0;
    return static_cast<int> (samplePositionOf (event.time) - samplesRendered.load (std::memory_order_relaxed));
}

double MainAudioSource::timeOf (const ScheduledEvent& event, bool immediate) const noexcept
{
    // A late event keeps its own time: a slot it starts plays as if it had started then.
    return immediate ? currentTime.load (std::memory_order_relaxed) : event.time;
}

bool MainAudioSource::isMuted (const ScheduledEvent& event) const noexcept
{
    return event.group != 0 && event.kind().mayBeMuted && mutedGroups.contains (event.group);
}

bool MainAudioSource::hasMidiRoom (int synth) noexcept
{
    if (midiBuffers.getUnchecked (synth)->size() < midiEventsPerBlock)
        return true;
    outgoingEvents.reportIncident (OutgoingEventQueue::Incident::midiEventsLost);
    return false;
}

void MainAudioSource::addToMidiBuffer (int synth, const ExtendedMidiMessage& message, int offset) noexcept
{
    if (hasMidiRoom (synth))
        midiBuffers.getUnchecked (synth)->add ({ message, offset });
}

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
    const int channel = message.channel();
    if (message.startsNote())
        noteOwners.noteStarted (synth, channel, message.data1 & 0x7f, event.group, ! immediate);
    else if (message.endsNote())
        noteOwners.noteEnded (synth, channel, message.data1 & 0x7f);
}

void MainAudioSource::routeMidi (const ScheduledEvent& event, bool immediate)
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
        offset = sampleOffsetFor (event, false);
        if (offset < 0)
        {
            // The line is written on the outgoing thread: the audio thread must not format or log.
            outgoingEvents.noteLate (event, offset);
            offset = 0;
        }
    }

    for (int i = first; i <= last; ++i)
    {
        followNoteOwner (i, event, immediate);
        sendToSynth (i, event.midi.message, immediate, offset);
    }
}

void MainAudioSource::endNotes (bool immediate, int offset, auto&& which) noexcept
{
    which ([&] (int synth, int channel, int key)
    {
        sendToSynth (synth, ExtendedMidiMessage::noteOffFor (channel, key), immediate, offset);
    });
}

void MainAudioSource::muteGroup (const ScheduledEvent& event, bool immediate) noexcept
{
    if (event.group == 0)
        return;     // events without a group are never muted

    if (event.setting.unmute != 0)
    {
        mutedGroups.erase (event.group);
        return;
    }

    if (! mutedGroups.insert (event.group))
        outgoingEvents.reportIncident (OutgoingEventQueue::Incident::mutedGroupsFull);

    // The group's pending note-offs are skipped from now on: end its sounding notes here.
    const int offset = immediate ? 0 : std::max (0, sampleOffsetFor (event, false));
    endNotes (immediate, offset, [this, group = event.group] (auto&& endNote) { noteOwners.endGroup (group, endNote); });
}

/** What the audio thread does with each kind, at the event's sample (or at the block's start
    when immediate). Kinds whose row says "out" go on to the outgoing thread afterwards. */
struct MainAudioSource::AudioThreadActions
    : LeavesAlone<ScheduledEvent::Type::None,
                  // Strings and calls only pass through, to the outgoing thread (their kinds' rows).
                  ScheduledEvent::Type::ConstantString, ScheduledEvent::Type::ShortString,
                  ScheduledEvent::Type::OwnedString, ScheduledEvent::Type::FunctionCall>
{
    MainAudioSource& source;
    const bool immediate;
    using Type = ScheduledEvent::Type;
    using LeavesAlone::operator();

    int offsetOf (const ScheduledEvent& e) const noexcept { return std::max (0, source.sampleOffsetFor (e, immediate)); }
    AudioSlot* slotOf (const ScheduledEvent& e) const noexcept { return source.slotFor (e); }

    void operator() (EventKind<Type::Midi>, ScheduledEvent& e)            { source.routeMidi (e, immediate); }
    void operator() (EventKind<Type::GroupMute>, ScheduledEvent& e)       { source.muteGroup (e, immediate); }
    void operator() (EventKind<Type::StartRecording>, ScheduledEvent& e)  { source.recorder.start (e, offsetOf (e)); }
    void operator() (EventKind<Type::StopRecording>, ScheduledEvent& e)   { source.recorder.stop (e, offsetOf (e)); }
    void operator() (EventKind<Type::AllSoundOff>, ScheduledEvent& e)     { source.allSoundOff (source.timeOf (e, immediate)); }
    void operator() (EventKind<Type::StartPlayback>, ScheduledEvent& e)   { source.startPlayback (e, immediate); }
    void operator() (EventKind<Type::EQBandValue>, ScheduledEvent& e)     { source.setEqualizer (e); }
    void operator() (EventKind<Type::CompressorValue>, ScheduledEvent& e) { source.setCompressor (e); }
    void operator() (EventKind<Type::ReverbSettings>, ScheduledEvent& e)  { source.applyReverbSettings (e); }
    void operator() (EventKind<Type::SlotSource>, ScheduledEvent& e)      { source.beginSlotChange (e); }

    void operator() (EventKind<Type::StopPlayback>, ScheduledEvent& e)
    {
        if (auto* slot = slotOf (e))
            slot->transport.stopWithoutWaiting (source.timeOf (e, immediate));
    }

    void operator() (EventKind<Type::AudioGain>, ScheduledEvent& e)
    {
        if (auto* slot = slotOf (e))
            slot->transport.setGain (e.setting.value);
    }

    void operator() (EventKind<Type::AudioPan>, ScheduledEvent& e)
    {
        if (auto* slot = slotOf (e))
            slot->transport.setPan (e.setting.value);
    }

    void operator() (EventKind<Type::ReverbSend>, ScheduledEvent& e)
    {
        if (auto* slot = slotOf (e))
            slot->reverbSend = e.setting.value;
    }

    void operator() (EventKind<Type::CancelGroup>, ScheduledEvent& e)     { source.cancelHeldGroup (e.group); }
    void operator() (EventKind<Type::ResetScheduler>, ScheduledEvent&)    { source.dropHeldScheduledEvents(); }

    void operator() (EventKind<Type::RecordingFile>, ScheduledEvent& e)
    {
        source.recorder.install (*static_cast<RecordingFileChange*> (e.recordingFile));
        source.giveBack (e);
    }

    void operator() (EventKind<Type::MasterTuning>, ScheduledEvent& e)
    {
        for (auto* synth : source.synths)
            synth->setMasterTuning (e.tuning);
    }
};

void MainAudioSource::processEvent (ScheduledEvent& event, bool immediate)
{
    if (isMuted (event))
    {
        // A muted parameter block still has to be freed off the audio thread.
        if (event.kind().ownsHeap)
            handOut (event);
        return;
    }

    AudioThreadActions actions { {}, *this, immediate };
    visitKind (event, actions);
    if (event.kind().handedOut)
        handOut (event);
}

void MainAudioSource::allSoundOff (double time) noexcept
{
    for (auto* synth : synths)
        synth->allSoundOff();
    noteOwners.clear();
    liveInputNotes.forgetNotes();
    for (auto* slot : slots)
        slot->transport.stopWithoutWaiting (time);
}

void MainAudioSource::startPlayback (const ScheduledEvent& event, bool immediate) noexcept
{
    auto* slot = slotFor (event);
    if (slot == nullptr)
        return;

    // A slot whose file is being replaced renders the old one's fade in this block: a start
    // now would be cut by the replacement, so it is refused, and said so, rather than lost.
    using Kind = OutgoingEventQueue::Notice::Kind;
    if (pendingSlotChanges[event.setting.slot] != nullptr)
    {
        outgoingEvents.notify ({ Kind::slotSourceChanging, event, 0 });
        return;
    }

    // An event in time starts the requested position at its own sample; a late one starts
    // further into the file by its lateness, so that the file stays in time.
    const double now = currentTime.load (std::memory_order_relaxed);
    const double lateness = immediate ? 0.0 : std::max (0.0, now - event.time);
    if (! slot->transport.startFrom (std::max (0.0, ((double) event.setting.value + lateness) * 0.001),
                                     (std::uint32_t) std::max (sampleOffsetFor (event, immediate), 0),
                                     timeOf (event, immediate)))
        outgoingEvents.notify ({ Kind::noSlotSource, event, 0 });
}

//==============================================================================
void MainAudioSource::giveBack (ScheduledEvent& command) noexcept
{
    // Applied directly (no block renders), the sending thread frees it at once.
    if (applyingDirectly)
        command.release();
    else
        handOut (command);
}

void MainAudioSource::beginSlotChange (ScheduledEvent& event) noexcept
{
    auto* change = static_cast<SlotSourceChange*> (event.slotSource);
    auto* slot = getSlot (change->slot);
    if (slot == nullptr)
    {
        giveBack (event);
        return;
    }

    // An earlier change of the slot still waiting for its fade is completed first.
    if (pendingSlotChanges[change->slot] != nullptr)
        finishSlotChange (change->slot);

    pendingSlotChanges[change->slot] = change;
    ++numPendingSlotChanges;

    // A stopped slot changes now, so that a start later in this block finds the new file; a
    // playing one fades out in this block and changes after it.
    if (slot->transport.isStopped() || applyingDirectly)
        finishSlotChange (change->slot);
    else
        slot->transport.stopForChange (currentTime.load (std::memory_order_relaxed));
}

void MainAudioSource::finishSlotChange (std::uint64_t slotNumber) noexcept
{
    auto* change = std::exchange (pendingSlotChanges[slotNumber], nullptr);
    --numPendingSlotChanges;

    auto& transport = slots.getUnchecked ((int) slotNumber)->transport;
    if (change->replace)
        transport.swapChain (change->chain);
    if (change->positionSeconds >= 0.0)
        transport.setPosition (change->positionSeconds);

    auto back = ScheduledEvent::make (Type::SlotSource);
    back.slotSource = change;
    giveBack (back);
}

void MainAudioSource::finishSlotChanges() noexcept
{
    for (std::uint64_t i = 0; numPendingSlotChanges > 0 && i < numSlots; ++i)
        if (pendingSlotChanges[i] != nullptr)
            finishSlotChange (i);
}

void MainAudioSource::setEqualizer (const ScheduledEvent& event) noexcept
{
    auto* slot = slotFor (event);
    if (slot == nullptr)
        return;

    auto& eq = slot->equalizer;
    const auto band = (std::size_t) event.setting.band;
    switch (static_cast<EQBandValue::Control> (event.setting.control))
    {
        case EQBandValue::Control::Type:      eq.setBandType (band, event.setting.bandType); break;
        case EQBandValue::Control::Frequency: eq.setBandFrequency (band, event.setting.value); break;
        case EQBandValue::Control::Gain:      eq.setBandGain (band, event.setting.value); break;
        case EQBandValue::Control::Q:         eq.setBandQValue (band, event.setting.value); break;
        case EQBandValue::Control::Enabled:   eq.setBandEnabled (band, event.setting.enabled); break;
        default:                              break;
    }
}

void MainAudioSource::setCompressor (const ScheduledEvent& event) noexcept
{
    auto* slot = slotFor (event);
    if (slot == nullptr)
        return;

    auto& compressor = slot->compressor;
    const float value = event.setting.value;
    switch (static_cast<CompressorValue::Control> (event.setting.control))
    {
        case CompressorValue::Control::Threshold: compressor.setThreshold (value); break;
        case CompressorValue::Control::Ratio:     compressor.setRatio (value); break;
        case CompressorValue::Control::Attack:    compressor.setAttack (value); break;
        case CompressorValue::Control::Release:   compressor.setRelease (value); break;
        case CompressorValue::Control::Gain:      compressor.setMakeUpGain (value); break;
        default:                                  break;
    }
}

void MainAudioSource::applyReverbSettings (const ScheduledEvent& event) noexcept
{
    if (event.reverbParameters == nullptr)
        return;
    auto parameters = reverb.getParameters();
    mergeReverbParameters (parameters, *event.reverbParameters);
    reverb.setParameters (parameters);
}

void MainAudioSource::takeCommands() noexcept
{
    ScheduledEvent command;
    while (commands.tryPop (command))
        processEvent (command, true);
}

void MainAudioSource::takeDueEvents() noexcept
{
    // Everything the scheduler handed over goes into time order; when the room is full the
    // rest waits in the queue for a later block. A cancel or reset marker applies at once, to
    // what came before it: the queue is in the order the scheduler sent, not in time order.
    for (;;)
    {
        auto* event = scheduledEvents.peek();
        if (event == nullptr)
            break;
        if (isMarker (*event))
            processEvent (*event, true);
        else if (! dueEvents.insert (*event))
            break;
        scheduledEvents.pop();
    }
}

bool MainAudioSource::isMarker (const ScheduledEvent& event) noexcept
{
    return event.type == Type::CancelGroup || event.type == Type::ResetScheduler;
}

void MainAudioSource::dropHeld (const ScheduledEvent& event) noexcept
{
    // Never carried out: heap payloads are freed and callbacks told on the outgoing thread.
    if (event.kind().ownsHeap)
        outgoingEvents.handOutDropped (event);
}

void MainAudioSource::cancelHeldGroup (std::uint64_t group) noexcept
{
    // Group 0 too: the scheduler drops every pending event without a group for it.
    dueEvents.removeIf ([group] (const ScheduledEvent& e) { return e.group == group; },
                        [this] (ScheduledEvent& e) { dropHeld (e); });
    // The group's note-offs went with its events: what its notes still sound ends now. The id
    // is free again for what the host schedules next.
    endNotes (true, 0, [this, group] (auto&& endNote) { noteOwners.endGroup (group, endNote); });
    mutedGroups.erase (group);
}

void MainAudioSource::dropHeldScheduledEvents() noexcept
{
    // Everything in the room came from the scheduler, and the scheduler has dropped the
    // note-offs of every note its events started.
    dueEvents.removeIf ([] (const ScheduledEvent&) { return true; }, [this] (ScheduledEvent& e) { dropHeld (e); });
    endNotes (true, 0, [this] (auto&& endNote) { noteOwners.endScheduled (endNote); });
}

void MainAudioSource::applyDueEvents (std::int64_t blockEnd)
{
    takeDueEvents();
    while (! dueEvents.isEmpty() && samplePositionOf (dueEvents.front().time) < blockEnd)
    {
        processEvent (dueEvents.front(), false);
        dueEvents.popFront();
    }
}

void MainAudioSource::renderSynths (const juce::AudioSourceChannelInfo& info)
{
    if (synths.isEmpty())
    {
        info.clearActiveBufferRegion();
        return;
    }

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

void MainAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info) VANTOREL_NONBLOCKING
{
    // A longer block than prepared is rendered in pieces of the prepared size, which is all the
    // synths, the slots' resamplers and the mixing room are made for.
    const int piece = blockSize > 0 ? blockSize : info.numSamples;
    for (int start = 0; start < info.numSamples; start += piece)
        renderBlock ({ info.buffer, info.startSample + start, std::min (piece, info.numSamples - start) });
}

void MainAudioSource::renderBlock (const juce::AudioSourceChannelInfo& info) noexcept
{
    const int numSamples = info.numSamples;

    for (auto* buffer : midiBuffers)
        buffer->clearQuick();

    const double now = currentTime.load (std::memory_order_relaxed);
    reverbActive.store (reverbTailLimit == 0.0 || lastReverbInputTime + reverbTailLimit > now, std::memory_order_relaxed);

    renderingThread.store (std::this_thread::get_id(), std::memory_order_relaxed);
    outgoingEvents.flushOverflow();
    takeCommands();

    releaseStoppedInputs();
    ScheduledEvent event;
    while (injectedEvents.try_dequeue (event))
        processEvent (event, true);

    if (sampleRate > 0.0)
        applyDueEvents (samplesRendered.load (std::memory_order_relaxed) + numSamples);
    playLiveMidi (numSamples);

    // The block still holds the device input here.
    if (recorder.isActive())
        recorder.write (info, scratchBuffer, now);

    renderSynths (info);
    renderSlots (info, now);
    finishSlotChanges();    // their fades are rendered
    silenceUnplayedChannels (info);

    if (sampleRate > 0.0)
    {
        const auto rendered = samplesRendered.fetch_add (numSamples) + numSamples;
        currentTime = static_cast<double> (rendered) / sampleRate * 1000.0;
    }
}

void MainAudioSource::silenceUnplayedChannels (const juce::AudioSourceChannelInfo& info) noexcept
{
    // The engine plays in stereo: the channels after the first two still hold the device's
    // input (or whatever a synth left there), which must not reach the outputs.
    for (int channel = 2; channel < info.buffer->getNumChannels(); ++channel)
        info.buffer->clear (channel, info.startSample, info.numSamples);
}

void MainAudioSource::renderSlots (const juce::AudioSourceChannelInfo& info, double now)
{
    const int n = info.numSamples;
    const juce::AudioSourceChannelInfo scratch (&scratchBuffer, 0, n);
    const int numChannels = std::min (info.buffer->getNumChannels(), scratchBuffer.getNumChannels());
    bool fed = false;

    for (auto* slot : slots)
    {
        // A slot told to stop still renders this block: its fade-out.
        if (slot->transport.isStopped())
            continue;

        slot->transport.setBlockStartTime (now);
        slot->getNextAudioBlock (scratch);
        for (int channel = 0; channel < numChannels; ++channel)
            info.buffer->addFrom (channel, info.startSample, scratchBuffer, channel, 0, n);

        if (slot->reverbSend > 0.0f)
        {
            if (! fed)
            {
                reverbBuffer.clear (0, n);
                fed = true;
                reverbActive.store (true, std::memory_order_relaxed);
                lastReverbInputTime = now;
            }
            for (int channel = 0; channel < 2; ++channel)
                reverbBuffer.addFrom (channel, 0, scratchBuffer, std::min (channel, scratchBuffer.getNumChannels() - 1), 0, n, slot->reverbSend);
        }
    }

    renderReverb (info, fed);
}

void MainAudioSource::renderReverb (const juce::AudioSourceChannelInfo& info, bool fed)
{
    if (! reverbActive.load (std::memory_order_relaxed))
    {
        // The tail is over: what the reverb still holds must not come back with the next send.
        if (reverbWasActive)
            reverb.reset();
        reverbWasActive = false;
        return;
    }

    reverbWasActive = true;
    const int n = info.numSamples;
    if (! fed)
        reverbBuffer.clear (0, n);

    reverb.processStereo (reverbBuffer.getWritePointer (0), reverbBuffer.getWritePointer (1), n);
    for (int channel = 0; channel < std::min (2, info.buffer->getNumChannels()); ++channel)
        info.buffer->addFrom (channel, info.startSample, reverbBuffer, channel, 0, n);
}

//==============================================================================
juce::Result MainAudioSource::loadAudioFile (std::uint64_t slotNumber, const juce::File& file, double positionMs, double memoryLimitMs)
{
    if (slotNumber >= numSlots)
        return juce::Result::fail ("Bad slot");
    if (memoryLimitMs < 0.0 || memoryLimitMs > 10000.0)
        return juce::Result::fail ("Bad memory limit");

    auto unloadedFor = [this, slotNumber] (const char* failure)
    {
        unloadAudioFile (slotNumber);
        return juce::Result::fail (failure);
    };

    std::unique_ptr<juce::InputStream> stream = file.createInputStream();
    if (stream == nullptr)
        return unloadedFor ("File is not readable");
    // An offline render reads streamed files block by block on its own thread: one read of
    // the disk per block and slot would cost more than the slot's sound itself.
    if (offline)
        stream = std::make_unique<juce::BufferedInputStream> (stream.release(), offlineReadBufferBytes, true);
    std::unique_ptr<juce::AudioFormatReader> reader (formatManager.createReaderFor (std::move (stream)));
    if (reader == nullptr)
        return unloadedFor ("Could not read audio file");

    const double readerRate = reader->sampleRate;
    const float lengthMs = (float) reader->lengthInSamples * 1000.0f / (float) readerRate;
    std::unique_ptr<juce::PositionableAudioSource> source;
    bool heldInMemory = false;

    if (memoryLimitMs >= (double) lengthMs && reader->numChannels <= 2)
    {
        writeToLog ("Loading file into memory", logDebug);
        const int length = (int) reader->lengthInSamples;
        juce::AudioBuffer<float> data (2, length);
        reader->read (&data, 0, length, 0, true, true);
        if (reader->numChannels == 1)
            data.copyFrom (1, 0, data, 0, 0, length);
        source = std::make_unique<juce::MemoryAudioSource> (data, true, false);
        heldInMemory = true;
    }
    else
    {
        source = std::make_unique<juce::AudioFormatReaderSource> (reader.release(), true);
    }

    return loadSource (slotNumber, std::move (source), file, readerRate, heldInMemory, positionMs);
}

juce::Result MainAudioSource::loadSource (std::uint64_t slotNumber, std::unique_ptr<juce::PositionableAudioSource> source,
                                          const juce::File& file, double sourceRate, bool heldInMemory, double positionMs)
{
    if (slotNumber >= numSlots)
        return juce::Result::fail ("Bad slot");

    // Streamed files are read ahead on the file reader thread so that the disk is never read
    // on the audio thread; files in memory, and everything in an offline render, are read directly.
    const bool readAhead = ! heldInMemory && ! offline;
    auto& slot = *slots.getUnchecked ((int) slotNumber);
    const auto sent = sendSlotSourceChange (slotNumber, true, positionMs, [&] (SlotSourceChange& change)
    {
        // Made under the delivery lock: the transport's rate cannot change meanwhile.
        auto* plain = source.get();
        change.chain = slot.transport.makeChain (plain, std::move (source), readAhead ? readAheadSamples : 0,
                                                 readAhead ? &fileReaderThread : nullptr, sourceRate, 2);
    });
    if (sent.wasOk())
        slot.setFile (file, heldInMemory);
    return sent;
}

juce::Result MainAudioSource::rewindAudioFile (std::uint64_t slotNumber, double positionMs)
{
    if (slotNumber >= numSlots)
        return juce::Result::fail ("Bad slot");
    return sendSlotSourceChange (slotNumber, false, positionMs, {});
}

juce::Result MainAudioSource::unloadAudioFile (std::uint64_t slotNumber)
{
    if (slotNumber >= numSlots)
        return juce::Result::fail ("Bad slot");
    const auto sent = sendSlotSourceChange (slotNumber, true, -1.0, {});
    if (sent.wasOk())
        slots.getUnchecked ((int) slotNumber)->setFile ({}, false);
    return sent;
}

juce::Result MainAudioSource::sendSlotSourceChange (std::uint64_t slotNumber, bool replace, double positionMs,
                                                    const std::function<void (SlotSourceChange&)>& makeChain)
{
    auto change = std::make_unique<SlotSourceChange>();
    change->slot = slotNumber;
    change->replace = replace;
    change->positionSeconds = positionMs / 1000.0;

    const auto delivered = deliver ([&]
    {
        if (makeChain)
            makeChain (*change);
        Command command { ScheduledEvent::make (Type::SlotSource), change->receipt };
        command.event.slotSource = change.release();
        return command;
    });
    return delivered ? juce::Result::ok() : juce::Result::fail (audioThreadBusy);
}

juce::Result MainAudioSource::initRecording (const juce::File& file, RecordingMode mode, unsigned int channel,
                                             const juce::StringPairArray& metadata)
{
    std::shared_ptr<CommandReceipt> receipt;
    juce::Result made = juce::Result::ok();
    const auto delivered = deliver ([&]
    {
        std::unique_ptr<RecordingFileChange> change;
        made = recorder.makeWriter (file, mode, channel, metadata, sampleRate, change);
        if (change == nullptr)
            return Command {};   // nothing to send
        receipt = change->receipt;
        Command command { ScheduledEvent::make (Type::RecordingFile), receipt };
        command.event.recordingFile = change.release();
        return command;
    });

    if (made.failed())
        return made;
    if (! delivered)
        return juce::Result::fail (audioThreadBusy);
    if (receipt->refused)
        return juce::Result::fail ("already recording");
    recorder.setRecordingFile (file);
    return juce::Result::ok();
}

void MainAudioSource::setMasterTuning (float hz)
{
    if (! (hz >= 400.0f && hz <= 500.0f))
    {
        writeRawToLog ("Master tuning out of range: " + juce::String (hz));
        return;
    }
    deliver ([hz]
    {
        Command command { ScheduledEvent::make (Type::MasterTuning), nullptr };
        command.event.tuning = hz;
        return command;
    });
}

//==============================================================================
bool MainAudioSource::deliver (const std::function<Command()>& makeCommand)
{
    Command command;
    bool made = false;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) commandBoundMs;

    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock (deliveryLock);
            if (! made)
            {
                command = makeCommand();
                made = true;
                if (command.event.type == Type::None)
                    return true;
            }

            // No block can render meanwhile: offline, no device, or the caller is the thread
            // that renders (a test driving the blocks itself).
            const bool waits = command.receipt != nullptr;
            const bool rendersElsewhere = ! offline && prepared
                                          && ! (waits && renderingThread.load() == std::this_thread::get_id());
            if (! rendersElsewhere)
            {
                applyDirectly (command.event);
                return true;
            }
            if (commands.tryPush (command.event))
                break;
        }

        // Full: the audio thread empties the queue at every block.
        if (juce::Time::getMillisecondCounter() >= deadline)
        {
            writeToLog ("The audio thread took no commands for " + juce::String (commandBoundMs) + " ms: "
                            + command.event.getDescription() + " dropped", logError);
            command.event.disposeUndelivered();
            return false;
        }
        juce::Thread::sleep (1);
    }

    if (command.receipt != nullptr && ! command.receipt->waitFor (commandBoundMs))
        writeToLog ("The audio thread has not applied " + command.event.getDescription() + " within "
                        + juce::String (commandBoundMs) + " ms: it will when it renders again", logWarning);
    return true;
}

void MainAudioSource::applyDirectly (ScheduledEvent& command)
{
    applyingDirectly = true;
    processEvent (command, true);
    finishSlotChanges();
    applyingDirectly = false;
}

void MainAudioSource::applyWaitingCommands()
{
    ScheduledEvent command;
    while (commands.tryPop (command))
        applyDirectly (command);
}

