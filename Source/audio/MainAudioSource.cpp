/*
 * Owns the engine's audio parts and runs them block by block. Other threads hand in events through
 * queues and commands through the channel; each rendered block takes these in, records the input,
 * mixes the output and then moves the clock on. Starting or stopping the device goes through the
 * channel's delivery lock and ends by dropping the events still waiting. What the audio thread is
 * done with goes to the outgoing thread, which must therefore run for as long as blocks do.
 */
#include "audio/MainAudioSource.h"

#include "synths/SynthFactory.h"
#include "util/BlockPieces.h"
#include "util/Log.h"

#include <thread>
#include <utility>

namespace vantorel
{

namespace
{
}

MainAudioSource::MainAudioSource (const Configuration& configuration, Publisher publisherToUse, Mode mode, const EffectRegistry& effects)
    : numSlots (configuration.numPlaybackSlots),
      publisher (std::move (publisherToUse)),
      offline (mode == Mode::offline),
      outgoingThread (outgoingEvents, publisher),
      recorder (outgoingEvents, mode != Mode::offline),
      synths (makeSynths (configuration)),
      slots (makeSlots (effects)),
      mixer (synths, slots, midi, reverb, configuration.reverbTailLimit)
{
    // Started once everything it may be handed exists; a synth that cannot be made threw before.
    outgoingThread.startThread();
    // Offline, the file reader thread is never started.
    if (! offline)
        fileReaderThread.startThread();
}

MainAudioSource::MainAudioSource (const Configuration& configuration, Mode mode, const EffectRegistry& effects)
    : MainAudioSource (configuration, &MainAudioSource::logStringEvent, mode, effects)
{
}

MainAudioSource::~MainAudioSource()
{
    // Joined here, without a limit, rather than by its destructor, which kills a thread that
    // has not ended within two seconds.
    fileReaderThread.stopThread (-1);
    // Stopped before the queues are emptied, so that this thread alone takes what is left in
    // outgoingEvents.
    outgoingThread.stop();
    emptyIncomingQueues();
    outgoingEvents.disposeWaiting();
}

void MainAudioSource::logStringEvent (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value,
                                      std::string_view error)
{
    auto line = juce::String (time) + "  " + juce::String (group) + "   " + juce::String (text);
    if (key != nullptr)
        line << "   " << key << ": " << juce::String (value);
    // A string view need not end in a zero, so its length is passed along.
    if (! error.empty())
        line << "   error: " << juce::String::fromUTF8 (error.data(), (int) error.size());
    writeToLog (line, logInfo);
}

juce::OwnedArray<MIDIAudioSource> MainAudioSource::makeSynths (const Configuration& configuration)
{
    const int count = configuration.synths.size();
    writeToLog ("Allocating " + juce::String (count) + (count == 1 ? " synth" : " synths"), logDebug);

    juce::OwnedArray<MIDIAudioSource> made;
    // The array takes over each synth and deletes it with itself.
    for (auto& synth : SynthFactory::makeSynths (configuration))
        made.add (synth.release());
    return made;
}

// Swaps one synth and hands the old one to the caller, who then owns it. An index past the end
// gives back null and appends the new synth.
std::unique_ptr<MIDIAudioSource> MainAudioSource::exchangeSynth (int index, std::unique_ptr<MIDIAudioSource> synth)
{
    std::unique_ptr<MIDIAudioSource> previous (synths[index]);
    // False keeps the array from deleting the old synth, which previous already owns.
    synths.set (index, synth.release(), false);
    return previous;
}

juce::OwnedArray<AudioSlot> MainAudioSource::makeSlots (const EffectRegistry& effects)
{
    juce::OwnedArray<AudioSlot> made;
    for (std::uint64_t i = 0; i < numSlots; ++i)
    {
        auto* slot = made.add (new AudioSlot (effects));
        if (! offline)
            slot->transport.publishChangesTo (outgoingEvents, static_cast<std::uint8_t> (i));
    }
    return made;
}

//==============================================================================
void MainAudioSource::prepareToPlay (int samplesPerBlockExpected, double newSampleRate)
{
    // What waits was made for the old rate: installed first, it is prepared anew here.
    channel.changeDevice (true, [&]
    {
        clock.restart (newSampleRate, samplesPerBlockExpected);
        for (auto* synth : synths)
            synth->prepareToPlay (samplesPerBlockExpected, newSampleRate);
        for (auto* slot : slots)
            slot->prepareToPlay (samplesPerBlockExpected, newSampleRate);
        recorder.prepare();
        mixer.prepare (samplesPerBlockExpected, newSampleRate);
        midi.restart();
        // Events queued before the start are disposed of here, not played at the new rate.
        emptyIncomingQueues();
    });
}

void MainAudioSource::releaseResources()
{
    channel.changeDevice (false, [&]
    {
        for (auto* synth : synths)
            synth->releaseResources();
        for (auto* slot : slots)
            slot->releaseResources();
        mixer.release();
        // Read before the clock stops, so that the recorder is given the time the clock had
        // reached.
        const double now = clock.getTimeInMilliseconds();
        clock.stop();
        recorder.release (now);
        emptyIncomingQueues();
    });
}

// Takes the audio thread's side of both queues and of the due room, so no block may render
// meanwhile. Held payloads are freed on the calling thread.
void MainAudioSource::emptyIncomingQueues()
{
    ScheduledEvent event;
    while (injectedEvents.try_dequeue (event))
        event.disposeUndelivered();
    while (scheduledEvents.try_dequeue (event))
        event.disposeUndelivered();
    midi.dropLiveMidi();
    applier.dropHeld();
}

void MainAudioSource::applyDirectly (AudioCommand& command)
{
    // While this is set, a retired command is deleted here instead of going to the outgoing
    // thread. The source changes are finished inside the same span, as no block will come to
    // render their fades.
    returns.applyingDirectly = true;
    applier.apply (command);
    slotControl.finishSourceChanges();
    returns.applyingDirectly = false;
}

//==============================================================================
void MainAudioSource::inject (ScheduledEvent event)
{
    // An event that found no room has no other owner, so it is disposed of here.
    if (! injectedEvents.enqueue (event))
        event.disposeUndelivered();
}

void MainAudioSource::inject (const ExtendedMidiMessage& message, signed char synth)
{
    auto event = ScheduledEvent::make (ScheduledEvent::Type::Midi);
    event.midi.message = message;
    event.midi.synth = synth;
    inject (event);
}

void MainAudioSource::toAudioFromLiveInput (int input, const ExtendedMidiMessage& message)
{
    auto event = ScheduledEvent::make (ScheduledEvent::Type::Midi);
    event.midi.message = message;
    event.midi.synth = 0;
    // Shifted by one to fit a byte: input 0 is stored as 1, -1 as 0, and 254 or more as 255.
    event.midi.liveInput = static_cast<std::uint8_t> (juce::jlimit (-1, 254, input) + 1);
    inject (event);
}

//==============================================================================
void MainAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info) VANTOREL_NONBLOCKING
{
    // Each piece is a full block of its own, with its own commands, events and clock step. A piece
    // starting at 512 in a buffer whose startSample is 64 is written from 576.
    renderInPreparedPieces (info.numSamples, clock.getBlockSize(), [&] (int start, int length)
                            { renderBlock ({ info.buffer, info.startSample + start, length }); });
}

void MainAudioSource::renderBlock (const juce::AudioSourceChannelInfo& info) noexcept
{
    const int numSamples = info.numSamples;
    // The time of the block's first sample, read once so that mixer and recorder share it.
    const double now = clock.getTimeInMilliseconds();

    midi.beginBlock();
    mixer.beginBlock (now);
    // Lets the channel see when a command comes from this very thread: it is then applied at once,
    // since waiting for the queue to empty would block the thread that empties it.
    channel.blockRendersOn (std::this_thread::get_id());
    outgoingEvents.flushOverflow();

    // Commands come before events, so that an event in this block already meets what they changed.
    applier.takeCommands (channel.queue());
    midi.releaseStoppedInputs();
    applier.takeInjected (injectedEvents);
    // With the clock stopped, scheduled events stay in their queue. At sample 48000 with 512
    // samples, those before 48512 are applied and one at 48512 waits for the next block.
    if (clock.isRunning())
        applier.applyDue (scheduledEvents, clock.getTimeInSamples() + numSamples);
    midi.playLiveMidi (numSamples);

    // The block still holds the device input here.
    if (recorder.isActive())
        recorder.write (info, mixer.mixingRoom(), now);

    mixer.render (info, now);
    slotControl.finishSourceChanges();    // their fades are rendered
    // Last, because everything above counts from the block's start.
    clock.advance (numSamples);
}

} // namespace vantorel
