#pragma once
// Root of the audio graph: the audio device's callback renders every block through it (the
// same thread also runs the latency tester and reads JACK's MIDI input for the router). Each block it
// applies the events due inside it at their sample offsets, renders the synthesizers
// with the MIDI collected for them, mixes the playing audio-file slots and their sends
// into the master reverb, and advances the engine clock that every event time is read on.
// getNextAudioBlock and everything it reaches runs on the audio thread and never allocates,
// frees, logs, formats or takes a lock: what it has to report or free goes to the outgoing
// message thread. Whatever another thread changes there (a slot's file, a recording's writer,
// the master tuning, the test sound) arrives as an event on one bounded, preallocated command
// queue, applied at the start of the next block; what it replaced goes back to the outgoing
// thread to be freed. A command whose reply depends on it waits (commandBoundMs at most) until
// it is applied; with no device running, offline, or from the thread that renders, it is
// applied at once. prepareToPlay and releaseResources run on the thread that starts or stops
// the device (the message thread live, the responder thread for a bounce), never while a
// block renders. inject, the clock and stopLiveInput may be used from any thread.

#include "audio/AudioCommands.h"
#include "audio/AudioRecorder.h"
#include "slots/AudioSlot.h"
#include "util/Configuration.h"
#include "audio/DueEventRoom.h"
#include "audio/LiveInputNotes.h"
#include "audio/MasterReverb.h"
#include "scheduling/CommandQueue.h"
#include "scheduling/EventQueues.h"
#include "synths/MIDIAudioSource.h"
#include "audio/NoteOwners.h"
#include "audio/OutgoingMessageThread.h"
#include "scheduling/TimeSource.h"
#include "util/GroupSet.h"
#include "util/Realtime.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class MainAudioSource : public juce::AudioSource,
                        public TimeSource
{
public:
    enum class Mode { live, offline };

    /** Builds the synthesizers; throws FileDoesNotExist when a SoundFont cannot be loaded. */
    MainAudioSource (const Configuration& configuration, Publisher publisher, Mode mode = Mode::live);
    /** Publishes into the log: offline renders use this. */
    MainAudioSource (const Configuration& configuration, Mode mode);
    ~MainAudioSource() override;

    /** Writes "time  group   text" (and "   key: value") at info level. */
    static void logStringEvent (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value,
                                std::string_view error);

    //==============================================================================
    // Audio thread (or the offline render loop).
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) VANTOREL_NONBLOCKING override;
    void processEvent (ScheduledEvent& event, bool immediate);

    //==============================================================================
    // Any thread.
    /** Applied at the start of the next block, whatever its time. May allocate when the queue grows. */
    void inject (ScheduledEvent event);
    /** A MIDI event for one synth, or every synth with -1. */
    void inject (const ExtendedMidiMessage& message, signed char synth);
    /** A MIDI event that a live input played, for the first synth at the start of the next
        block; what the input holds is followed (see stopLiveInput). */
    void injectFromLiveInput (int input, const ExtendedMidiMessage& message);
    /** Audio thread, before getNextAudioBlock of the block the event belongs to (JACK's MIDI
        arrives so): a MIDI event that a live input played, for the first synth at that frame of
        the block. No allocation, no lock; dropped when 1024 are already waiting. */
    void injectLiveMidi (int input, const ExtendedMidiMessage& message, int frame) noexcept;
    /** Any thread, no allocation, no lock: the input is no longer played. At the start of the
        next block the first synth gets a note-off for every note the input started and a
        sustain-off for every channel whose pedal it holds down; what it played that has not
        been applied yet is dropped. Inputs are numbered 0 to LiveInputNotes::numInputs - 1. */
    void stopLiveInput (int input) noexcept;
    void stopAllLiveInputs() noexcept;
    /** Drops whatever waits in the injected and due queues. Not while the audio thread runs. */
    void emptyIncomingQueues();

    std::int64_t getTimeInSamples() const override { return samplesRendered.load(); }
    double getTimeInMilliseconds() const override { return currentTime.load(); }

    /** Ends the outgoing thread: nothing is published after this returns. Message thread, idempotent. */
    void stopOutgoingThread() { outgoingThread.stop(); }

    /** The scheduler's output: it is the only producer. */
    DueEventQueue& getScheduledEventQueue() noexcept { return scheduledEvents; }

    /** Any thread but the audio thread: an event for the outgoing thread to publish. */
    void handOutFromOtherThread (const ScheduledEvent& event) { outgoingEvents.enqueue (event); }

    /** Events waiting for room in the outgoing queue. Audio thread (or while it is stopped). */
    std::size_t getNumOverflowing() const noexcept { return outgoingEvents.getNumOverflowing(); }

    /** How many due events the audio thread can hold in time order at once. */
    static constexpr std::size_t dueRoomCapacity = 8192;
    /** MIDI events a synth can take in one block: all the room of due events can hold, the live
        input's queue, and a note-off for every key of every channel. Beyond it an event is
        dropped and counted, never given room on the audio thread. */
    static constexpr int midiEventsPerBlock = (int) dueRoomCapacity + 1024 + 16 * 128;
    /** How many groups can be muted at once. */
    static constexpr std::size_t mutedGroupsCapacity = 65536;

    //==============================================================================
    // Responder thread.
    /** Opens the file that the next StartRecording event records into; its writer is handed
        to the audio thread, which refuses it ("already recording") while a recording runs. */
    juce::Result initRecording (const juce::File& file, RecordingMode mode, unsigned int channel, const juce::StringPairArray& metadata);
    /** A4 in Hz (400 to 500; others are logged and ignored) for every synth, from the next block. */
    void setMasterTuning (float hz);

    /** Any thread: commands sent that the audio thread has not taken yet. */
    std::size_t getNumWaitingCommands() const noexcept { return commands.size(); }

    /** How long a command waits for room in the queue, and for the audio thread to apply it. */
    static constexpr int commandBoundMs = 1000;
    /** Commands that can wait at once for the audio thread. */
    static constexpr std::size_t commandQueueCapacity = 256;

    /** Any thread: 0 idle, 1 start pending, 2 recording, 3 stop pending; the file, or none. */
    int getRecordingState() const noexcept { return recorder.getState(); }
    juce::File getRecordingFile() const { return recorder.getRecordingFile(); }
    /** Any thread, without a lock: the recording file's name without directories, or empty. */
    juce::String getRecordingFileName() const { return recorder.getRecordingFileName(); }

    //==============================================================================
    // Responder thread: loading reads and decodes the file here, never on the audio thread.
    /** Files up to memoryLimitMs long with at most 2 channels are decoded into memory; longer
        ones are streamed (read ahead on the file reader thread when live). */
    /** The reply waits until the audio thread has installed it (a playing slot fades out
        first); a start of the slot in that fade is refused with a log line. */
    juce::Result loadAudioFile (std::uint64_t slot, const juce::File& file, double positionMs, double memoryLimitMs);
    /** What loadAudioFile does with the decoded file: the source goes to the audio thread,
        read ahead when streamed, resampled from sourceRate. */
    juce::Result loadSource (std::uint64_t slot, std::unique_ptr<juce::PositionableAudioSource> source, const juce::File& file,
                             double sourceRate, bool heldInMemory, double positionMs);
    /** Stops the slot (after its fade) and moves it to the position, keeping its file. */
    juce::Result rewindAudioFile (std::uint64_t slot, double positionMs);
    juce::Result unloadAudioFile (std::uint64_t slot);
    /** The slot, or null for a number at or beyond the slot count. Read without locks. */
    AudioSlot* getSlot (std::uint64_t slot) const noexcept { return slot < numSlots ? slots.getUnchecked ((int) slot) : nullptr; }
    const MasterReverb& getReverb() const noexcept { return reverb; }

    int getNumSynths() const noexcept { return synths.size(); }
    MIDIAudioSource* getSynth (int index) const noexcept { return synths[index]; }
    std::uint64_t getNumSlots() const noexcept { return numSlots; }
    bool isOffline() const noexcept { return offline; }
    double getSampleRate() const noexcept { return sampleRate; }
    /** Any thread (the main window shows it). */
    bool isReverbActive() const noexcept { return reverbActive.load (std::memory_order_relaxed); }

private:
    struct AudioThreadActions;

    /** A command and, when its sender waits for it, its receipt. */
    struct Command
    {
        ScheduledEvent event = ScheduledEvent::make (ScheduledEvent::Type::None);
        std::shared_ptr<CommandReceipt> receipt;
    };

    /** Any thread but the audio thread: makes the command under the delivery lock, then
        applies it at once or queues it (waiting for room, then for its receipt, each up to
        commandBoundMs). False when the queue stayed full: the command was dropped. */
    bool deliver (const std::function<Command()>& makeCommand);
    /** Replaces (replace) or moves (positionMs not negative) a slot's source; makeChain, when given,
        fills in the new chain under the delivery lock. */
    juce::Result sendSlotSourceChange (std::uint64_t slot, bool replace, double positionMs,
                                       const std::function<void (SlotSourceChange&)>& makeChain);
    /** Under the delivery lock, no block rendering. */
    void applyDirectly (ScheduledEvent& command);
    void applyWaitingCommands();
    void takeCommands() noexcept;
    /** A command the audio side is done with: to the outgoing thread, or freed here when applied directly. */
    void giveBack (ScheduledEvent& command) noexcept;
    void beginSlotChange (ScheduledEvent& event) noexcept;
    void finishSlotChange (std::uint64_t slot) noexcept;
    void finishSlotChanges() noexcept;
    void allSoundOff (double time) noexcept;

    void addSynths (const Configuration& configuration);
    std::int64_t samplePositionOf (double time) const noexcept;
    int sampleOffsetFor (const ScheduledEvent& event, bool immediate) const noexcept;
    /** The engine time an event stands for: its own, or the block's start when immediate. */
    double timeOf (const ScheduledEvent& event, bool immediate) const noexcept;
    void routeMidi (const ScheduledEvent& event, bool immediate);
    bool hasMidiRoom (int synth) noexcept;
    void addToMidiBuffer (int synth, const ExtendedMidiMessage& message, int offset) noexcept;
    /** One block of at most the prepared size. */
    void renderBlock (const juce::AudioSourceChannelInfo& info) noexcept;
    void silenceUnplayedChannels (const juce::AudioSourceChannelInfo& info) noexcept;
    void sendToSynth (int synth, const ExtendedMidiMessage& message, bool immediate, int offset) noexcept;
    void followNoteOwner (int synth, const ScheduledEvent& event, bool immediate) noexcept;
    void endNotes (bool immediate, int offset, auto&& which) noexcept;
    void muteGroup (const ScheduledEvent& event, bool immediate) noexcept;
    bool isMuted (const ScheduledEvent& event) const noexcept;
    void handOut (const ScheduledEvent& event) noexcept { outgoingEvents.handOut (event); }
    void takeDueEvents() noexcept;
    static bool isMarker (const ScheduledEvent& event) noexcept;
    void dropHeld (const ScheduledEvent& event) noexcept;
    /** A cancel marker: the group's events still held are dropped and its notes end. */
    void cancelHeldGroup (std::uint64_t group) noexcept;
    /** A reset marker: every held event is dropped and what scheduled events started ends. */
    void dropHeldScheduledEvents() noexcept;
    void applyDueEvents (std::int64_t blockEnd);
    void playLiveMidi (int numSamples) noexcept;
    void releaseStoppedInputs() noexcept;
    bool followLiveInput (int input, const ExtendedMidiMessage& message) noexcept;
    void emptyDueRoom();
    void renderSynths (const juce::AudioSourceChannelInfo& info);
    void addSlots();
    AudioSlot* slotFor (const ScheduledEvent& event) const noexcept { return getSlot (event.setting.slot); }
    void startPlayback (const ScheduledEvent& event, bool immediate) noexcept;
    void setEqualizer (const ScheduledEvent& event) noexcept;
    void setCompressor (const ScheduledEvent& event) noexcept;
    void applyReverbSettings (const ScheduledEvent& event) noexcept;
    void renderSlots (const juce::AudioSourceChannelInfo& info, double now);
    void renderReverb (const juce::AudioSourceChannelInfo& info, bool fed);
    static juce::Reverb::Parameters defaultReverbParameters() noexcept;

    juce::OwnedArray<MIDIAudioSource> synths;
    juce::OwnedArray<TimedMidiBuffer> midiBuffers;
    const std::uint64_t numSlots;
    juce::AudioFormatManager formatManager;
    juce::TimeSliceThread fileReaderThread { "Audio File Reader Thread" };   // outlives the slots
    juce::OwnedArray<AudioSlot> slots;
    MasterReverb reverb;
    juce::AudioBuffer<float> reverbBuffer;
    bool reverbWasActive = false;

    double lastReverbInputTime = 0.0;
    const double reverbTailLimit;
    std::atomic<bool> reverbActive { false };   // written by the audio thread only

    std::atomic<std::int64_t> samplesRendered { 0 };
    std::atomic<double> currentTime { 0.0 };
    double sampleRate = 0.0;
    int blockSize = 0;
    juce::AudioBuffer<float> scratchBuffer;

    const Publisher publisher;
    const bool offline;

    DueEventQueue scheduledEvents { 16 };
    DueEventRoom dueEvents { dueRoomCapacity };
    InjectedEventQueue injectedEvents { 1024 };
    struct LiveMidi
    {
        ExtendedMidiMessage message;
        std::int32_t frame;
        std::int32_t input;
    };
    moodycamel::ReaderWriterQueue<LiveMidi> liveMidi { 1024 };
    OutgoingEventQueue outgoingEvents { outgoingQueueCapacity };
    OutgoingMessageThread outgoingThread;
    AudioRecorder recorder;

    CommandQueue commands { commandQueueCapacity };
    std::mutex deliveryLock;                      // never taken by the audio thread
    bool prepared = false;                        // under deliveryLock
    bool applyingDirectly = false;                // under deliveryLock
    std::atomic<std::thread::id> renderingThread; // the thread that rendered the last block (or prepared)
    std::vector<SlotSourceChange*> pendingSlotChanges;   // audio thread: changes waiting for their fade
    std::size_t numPendingSlotChanges = 0;

    GroupSet mutedGroups { mutedGroupsCapacity };
    NoteOwners noteOwners;

    static_assert (LiveInputNotes::numInputs <= 32, "one bit per input");
    std::atomic<std::uint32_t> stoppedInputs { 0 };   // set anywhere, taken by the audio thread
    std::uint32_t inputsStoppedThisBlock = 0;
    LiveInputNotes liveInputNotes;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainAudioSource)
};
