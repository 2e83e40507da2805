#pragma once
// Root of the audio graph: it owns the synthesizers, the slots, the reverb and the threads
// around them, and sequences one block from its parts, each of which runs on one thread:
//   audio thread   BlockClock (the engine clock), EventApplier (commands, injected and due
//                  events, at their samples), MidiRouter (MIDI to the synths, note owners, mutes,
//                  live input), SlotControl (the slots' transports and effects), BlockMixer (the
//                  mix), AudioRecorder's block side;
//   responder      AudioRequests (a slot's file, a recording's writer, the tuning), sent through
//                  CommandChannel;
//   outgoing       OutgoingMessageThread, which publishes, logs and frees for the audio thread.
// getNextAudioBlock and everything it reaches never allocates, frees, logs, formats or takes a
// lock. prepareToPlay and releaseResources run on the thread that starts or stops the device (the
// message thread live, the responder for a bounce), never while a block renders. inject, the clock
// and stopLiveInput may be used from any thread.

#include "audio/AudioRecorder.h"
#include "audio/AudioRequests.h"
#include "audio/BlockClock.h"
#include "audio/BlockMixer.h"
#include "audio/CommandChannel.h"
#include "audio/CommandReturns.h"
#include "audio/EventApplier.h"
#include "audio/MasterReverb.h"
#include "audio/MidiRouter.h"
#include "audio/OutgoingMessageThread.h"
#include "audio/SlotControl.h"
#include "events/EventQueues.h"
#include "events/TimeSource.h"
#include "slots/AudioSlot.h"
#include "synths/MIDIAudioSource.h"
#include "util/Configuration.h"
#include "util/Realtime.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>

namespace vantorel
{

class MainAudioSource : public juce::AudioSource,
                        public TimeSource
{
public:
    enum class Mode { live, offline };

    /** Builds the synthesizers; throws FileDoesNotExist when a SoundFont cannot be loaded. Each
        slot holds one of each effect of the registry, which must outlive the source. */
    MainAudioSource (const Configuration& configuration, Publisher publisher, Mode mode = Mode::live,
                     const EffectRegistry& effects = builtInEffects());
    /** Publishes into the log: offline renders use this. */
    MainAudioSource (const Configuration& configuration, Mode mode, const EffectRegistry& effects = builtInEffects());
    ~MainAudioSource() override;

    /** Writes "time  group   text" (and "   key: value") at info level. */
    static void logStringEvent (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value,
                                std::string_view error);

    //==============================================================================
    // The thread that starts or stops the device, and the audio thread (or the offline render loop).
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) VANTOREL_NONBLOCKING override;

    //==============================================================================
    // Any thread.
    /** Applied at the start of the next block, whatever its time. May allocate when the queue grows. */
    void inject (ScheduledEvent event);
    /** A MIDI event for one synth, or every synth with -1. */
    void inject (const ExtendedMidiMessage& message, signed char synth);
    /** A MIDI event that a live input played, for the first synth at the start of the next
        block; what the input holds is followed (see stopLiveInput). */
    void toAudioFromLiveInput (int input, const ExtendedMidiMessage& message);
    /** Audio thread, before getNextAudioBlock of the block the event belongs to (JACK's MIDI
        arrives so): a MIDI event that a live input played, for the first synth at that frame of
        the block. No allocation, no lock; dropped when 1024 are already waiting. */
    void toAudioLiveMidi (int input, const ExtendedMidiMessage& message, int frame) noexcept { midi.toAudioLiveMidi (input, message, frame); }
    /** Any thread, no allocation, no lock: the input is no longer played. At the start of the
        next block the first synth gets a note-off for every note the input started and a
        sustain-off for every channel whose pedal it holds down; what it played that has not
        been applied yet is dropped. Inputs are numbered 0 to LiveInputNotes::numInputs - 1. */
    void stopLiveInput (int input) noexcept { midi.stopLiveInput (input); }
    void stopAllLiveInputs() noexcept { midi.stopAllLiveInputs(); }
    /** Drops whatever waits in the injected and due queues. Not while the audio thread runs. */
    void emptyIncomingQueues();

    std::int64_t getTimeInSamples() const override { return clock.getTimeInSamples(); }
    double getTimeInMilliseconds() const override { return clock.getTimeInMilliseconds(); }

    /** Ends the outgoing thread: nothing is published after this returns. Message thread, idempotent. */
    void stopOutgoingThread() { outgoingThread.stop(); }

    /** The scheduler's output: it is the only producer. */
    DueEventQueue& getScheduledEventQueue() noexcept { return scheduledEvents; }

    /** Events waiting for room in the outgoing queue. Audio thread (or while it is stopped). */
    std::size_t getNumOverflowing() const noexcept { return outgoingEvents.getNumOverflowing(); }

    static constexpr std::size_t mutedGroupsCapacity = MidiRouter::mutedGroupsCapacity;
    static constexpr int commandBoundMs = CommandChannel::boundMs;
    static constexpr std::size_t commandQueueCapacity = CommandChannel::capacity;

    //==============================================================================
    // Responder thread (see AudioRequests).
    juce::Result initRecording (const juce::File& file, RecordingMode mode, unsigned int channel, const juce::StringPairArray& metadata)
    {
        return requests.initRecording (file, mode, channel, metadata);
    }
    juce::Result setMasterTuning (float hz) { return requests.setMasterTuning (hz); }
    juce::Result loadAudioFile (std::uint64_t slot, const juce::File& file, double positionMs, double memoryLimitMs)
    {
        return requests.loadAudioFile (slot, file, positionMs, memoryLimitMs);
    }
    juce::Result loadSource (std::uint64_t slot, std::unique_ptr<juce::PositionableAudioSource> source, const juce::File& file,
                             double sourceRate, bool heldInMemory, double positionMs)
    {
        return requests.loadSource (slot, std::move (source), file, sourceRate, heldInMemory, positionMs);
    }
    juce::Result rewindAudioFile (std::uint64_t slot, double positionMs) { return requests.rewindAudioFile (slot, positionMs); }
    juce::Result unloadAudioFile (std::uint64_t slot) { return requests.unloadAudioFile (slot); }

    /** Any thread: commands sent that the audio thread has not taken yet. */
    std::size_t getNumWaitingCommands() const noexcept { return channel.numWaiting(); }

    /** Any thread: 0 idle, 1 start pending, 2 recording, 3 stop pending; the file, or none. */
    int getRecordingState() const noexcept { return recorder.getState(); }
    juce::File getRecordingFile() const { return recorder.getRecordingFile(); }
    /** Any thread, without a lock: the recording file's name without directories, or empty. */
    juce::String getRecordingFileName() const { return recorder.getRecordingFileName(); }

    //==============================================================================
    /** The slot, or null for a number at or beyond the slot count. Read without locks. */
    AudioSlot* getSlot (std::uint64_t slot) const noexcept { return slot < numSlots ? slots.getUnchecked ((int) slot) : nullptr; }
    const MasterReverb& getReverb() const noexcept { return reverb; }

    int getNumSynths() const noexcept { return synths.size(); }
    MIDIAudioSource* getSynth (int index) const noexcept { return synths[index]; }
    /** Offline renders, while no block renders: who renders the synths (null: the mixer). */
    void setSynthRendering (BlockMixer::SynthRendering* rendering) noexcept { mixer.setSynthRendering (rendering); }
    /** Offline renders, while no block renders: puts another synth in the place of one and hands
        back the one it replaces. */
    std::unique_ptr<MIDIAudioSource> exchangeSynth (int index, std::unique_ptr<MIDIAudioSource> synth);
    std::uint64_t getNumSlots() const noexcept { return numSlots; }
    bool isOffline() const noexcept { return offline; }
    double getSampleRate() const noexcept { return clock.getSampleRate(); }
    /** Any thread (the main window shows it). */
    bool isReverbActive() const noexcept { return mixer.isReverbActive(); }

private:
    static juce::OwnedArray<MIDIAudioSource> makeSynths (const Configuration& configuration);
    juce::OwnedArray<AudioSlot> makeSlots (const EffectRegistry& effects);
    /** One block of at most the prepared size. */
    void renderBlock (const juce::AudioSourceChannelInfo& info) noexcept;
    /** A command carried out by its sender while no block renders. */
    void applyDirectly (AudioCommand& command);

    const std::uint64_t numSlots;
    const Publisher publisher;
    const bool offline;
    BlockClock clock;

    OutgoingEventQueue outgoingEvents { outgoingQueueCapacity };
    OutgoingMessageThread outgoingThread;
    AudioRecorder recorder;

    juce::OwnedArray<MIDIAudioSource> synths;
    juce::TimeSliceThread fileReaderThread { "Audio File Reader Thread" };   // outlives the slots
    juce::OwnedArray<AudioSlot> slots;
    MasterReverb reverb;

    CommandReturns returns { outgoingEvents };
    MidiRouter midi { synths, clock, outgoingEvents };
    SlotControl slotControl { slots, clock, outgoingEvents, returns };
    EventApplier applier { { synths, midi, slotControl, recorder, reverb, clock, outgoingEvents, returns } };
    BlockMixer mixer;
    CommandChannel channel { offline, [this] (AudioCommand& command) { applyDirectly (command); } };
    AudioRequests requests { { slots, fileReaderThread, recorder, clock, channel, offline } };

    DueEventQueue scheduledEvents { 16 };
    InjectedEventQueue injectedEvents { 1024 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainAudioSource)
};

} // namespace vantorel
