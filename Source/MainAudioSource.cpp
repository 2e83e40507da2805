#include "MainAudioSource.h"

#include "DLSAudioSource.h"
#include "SoundfontAudioSource.h"
#include "Utilities/Misc.h"

namespace
{
    constexpr int midiBufferReserve = 392;
    constexpr int soundfontPolyphony = 256;

    using Type = ScheduledEvent::Type;

    /** Kinds that a muted group silences; markers, owned strings and callbacks always pass. */
    bool isMutable (Type type) noexcept
    {
        switch (type)
        {
            case Type::Midi:
            case Type::StartRecording:
            case Type::StopRecording:
            case Type::StartPlayback:
            case Type::StopPlayback:
            case Type::AudioGain:
            case Type::AudioPan:
            case Type::ReverbSend:
            case Type::AllSoundOff:
            case Type::EQBandValue:
            case Type::CompressorValue:
            case Type::ReverbSettings:
            case Type::ConstantString:
            case Type::ShortString:
                return true;
            default:
                return false;
        }
    }
}

MainAudioSource::MainAudioSource (const Configuration& configuration, Publisher publisherToUse, Mode mode)
    : numSlots (configuration.numPlaybackSlots),
      reverbTailLimit (configuration.reverbTailLimit),
      publisher (std::move (publisherToUse)),
      offline (mode == Mode::offline),
      outgoingThread (outgoingEvents, publisher)
{
    outgoingThread.startThread();

    try
    {
        addSynths (configuration);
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
    outgoingThread.stop();
    emptyIncomingQueues();
    ScheduledEvent event;
    while (outgoingEvents.try_dequeue (event))
        event.disposeUndelivered();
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
    samplesRendered = 0;
    currentTime = 0.0;

    for (auto* synth : synths)
        synth->prepareToPlay (samplesPerBlockExpected, newSampleRate);

    lastReverbInputTime = 0.0;
    mutedGroups.clear();
    emptyIncomingQueues();
}

void MainAudioSource::releaseResources()
{
    for (auto* synth : synths)
        synth->releaseResources();

    scratchBuffer.setSize (2, 0);
    sampleRate = 0.0;
    blockSize = 0;
    emptyIncomingQueues();
}

void MainAudioSource::emptyIncomingQueues()
{
    ScheduledEvent event;
    while (injectedEvents.try_dequeue (event))
        event.disposeUndelivered();
    while (scheduledEvents.try_dequeue (event))
        event.disposeUndelivered();
}


//==============================================================================
void MainAudioSource::inject (ScheduledEvent event)
{
    if (! injectedEvents.enqueue (event))
        event.disposeUndelivered();
}

void MainAudioSource::inject (const ExtendedMidiMessage& message, signed char synth)
{
    auto event = ScheduledEvent::make (Type::Midi);
    event.midi.message = message;
    event.midi.synth = synth;
    inject (event);
}

//==============================================================================
int MainAudioSource::sampleOffsetFor (const ScheduledEvent& event, bool immediate) const noexcept
{
    if (immediate)
        return 0;
    return static_cast<int> ((event.time - currentTime.load (std::memory_order_relaxed)) * sampleRate * 0.001);
}

bool MainAudioSource::isMuted (const ScheduledEvent& event) const noexcept
{
    return event.group != 0 && isMutable (event.type) && mutedGroups.contains (event.group);
}

void MainAudioSource::addToMidiBuffer (int synth, const ExtendedMidiMessage& message, int offset) noexcept
{
    // Grows past the reserved room only in a block with extraordinary MIDI traffic.
    midiBuffers.getUnchecked (synth)->add ({ message, offset });
}

void MainAudioSource::routeMidi (const ScheduledEvent& event, bool immediate)
{
    const int synth = event.midi.synth;
    if (synth >= synths.size())
        return;

    const int first = synth < 0 ? 0 : synth;
    const int last = synth < 0 ? synths.size() - 1 : synth;

    if (immediate)
    {
        for (int i = first; i <= last; ++i)
            synths.getUnchecked (i)->processMidiMessage (event.midi.message, 0);
        return;
    }

    int offset = sampleOffsetFor (event, false);
    if (offset < 0)
    {
        reportLate (event, offset);
        offset = 0;
    }
    for (int i = first; i <= last; ++i)
        addToMidiBuffer (i, event.midi.message, offset);
}

void MainAudioSource::reportLate (const ScheduledEvent& event, int offset)
{
    // The line is written on the outgoing thread: the audio thread must not format or log.
    if (! lateEvents.try_enqueue ({ event, offset }))
        return;
    auto notice = ScheduledEvent::make (Type::FunctionCall, event.time);
    notice.call.callback = &MainAudioSource::logLateEvents;
    notice.call.context = this;
    handOut (notice);
}

void MainAudioSource::logLateEvents (const void* context, bool execute)
{
    auto& source = *static_cast<MainAudioSource*> (const_cast<void*> (context));
    LateEvent late;
    while (source.lateEvents.try_dequeue (late))
        if (execute)
            writeRawToLog ("!!!!  " + late.event.getDescription() + " " + juce::String (late.offset));
}

void MainAudioSource::handOut (ScheduledEvent& event)
{
    bool queued;
    {
        const juce::SpinLock::ScopedLockType producers (outgoingProducers);
        queued = outgoingEvents.try_enqueue (event);
    }
    if (! queued)
        event.disposeUndelivered();
}

void MainAudioSource::processEvent (ScheduledEvent& event, bool immediate)
{
    if (isMuted (event))
    {
        // A muted parameter block still has to be freed off the audio thread.
        if (event.type == Type::ReverbSettings)
            handOut (event);
        return;
    }

    switch (event.type)
    {
        case Type::Midi:
            routeMidi (event, immediate);
            break;

        case Type::GroupMute:
            if (event.setting.unmute == 0)
                mutedGroups.insert (event.group);
            else
                mutedGroups.erase (event.group);
            break;

        case Type::AllSoundOff:
            for (auto* synth : synths)
                synth->allSoundOff();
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

void MainAudioSource::applyDueEvents (double blockEnd)
{
    while (auto* event = scheduledEvents.peek())
    {
        if (event->time >= blockEnd)
            break;
        processEvent (*event, false);
        scheduledEvents.pop();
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

void MainAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const int numSamples = info.numSamples;

    // Grows only when the device's buffer grew; never shrinks its allocation.
    scratchBuffer.setSize (std::max (1, info.buffer->getNumChannels()), info.buffer->getNumSamples(), false, false, true);

    for (auto* buffer : midiBuffers)
        buffer->clearQuick();

    const double now = currentTime.load (std::memory_order_relaxed);
    reverbActive = reverbTailLimit == 0.0 || lastReverbInputTime + reverbTailLimit > now;

    ScheduledEvent event;
    while (injectedEvents.try_dequeue (event))
        processEvent (event, true);

    if (sampleRate > 0.0)
        applyDueEvents (now + numSamples / sampleRate * 1000.0);

    renderSynths (info);

    if (sampleRate > 0.0)
    {
        const auto rendered = samplesRendered.fetch_add (numSamples) + numSamples;
        currentTime = static_cast<double> (rendered) / sampleRate * 1000.0;
    }
}

//==============================================================================
void MainAudioSource::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Playback notifications come from the audio-file slots, which hand them out here.
}
