#pragma once
// Where the MIDI of a block goes: each event to its synth's MIDI room at its sample (or to the
// synth at once when immediate), who started each sounding note (so that a muted, cancelled or
// reset group's notes end), the muted groups, and what the live inputs hold. Audio thread; the
// thread that prepares, while no block renders. Two entries take live input from elsewhere
// without a lock or an allocation: toAudioLiveMidi (JACK's process callback, on the audio thread
// before the block) and stopLiveInput (any thread: an atomic the block takes).

#include "audio/BlockClock.h"
#include "audio/DueEventRoom.h"
#include "audio/LiveInputNotes.h"
#include "audio/NoteOwners.h"
#include "events/OutgoingEventQueue.h"
#include "synths/MIDIAudioSource.h"
#include "util/GroupSet.h"

#include <juce_core/juce_core.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <cstdint>

namespace vantorel
{

class MidiRouter
{
public:
    /** MIDI events a synth can take in one block: all the room of due events can hold, the live
        input's queue, and a note-off for every key of every channel. Beyond it an event is
        dropped and counted, never given room on the audio thread. */
    static constexpr int liveMidiCapacity = 1024;
    static constexpr int eventsPerBlock = (int) dueRoomCapacity + liveMidiCapacity + Midi::numNotes;
    /** How many groups can be muted at once. */
    static constexpr std::size_t mutedGroupsCapacity = 65536;

    MidiRouter (const juce::OwnedArray<MIDIAudioSource>& synths, const BlockClock& clock, OutgoingEventQueue& outgoing);

    /** While no block renders: nothing sounds, nothing is muted, nothing waits. */
    void restart() noexcept;

    //==============================================================================
    // Audio thread.
    /** The start of a block: every synth's MIDI room is empty again. */
    void beginBlock() noexcept;
    const TimedMidiBuffer& midiFor (int synth) const noexcept { return *midiBuffers.getUnchecked (synth); }

    void route (const ScheduledEvent& event, bool immediate) noexcept;
    void muteGroup (const ScheduledEvent& event, bool immediate) noexcept;
    bool isMuted (const ScheduledEvent& event) const noexcept;
    /** The group's notes end now (its note-offs went with its cancelled events); the id is free again. */
    void cancelGroup (std::uint64_t group) noexcept;
    /** Every note a scheduled event started ends now. */
    void endScheduledNotes() noexcept;
    /** Every synth's all-sound-off; nothing is owned any more. */
    void allSoundOff() noexcept;

    /** The stopped inputs' notes end, before this block's input is read. */
    void releaseStoppedInputs() noexcept;
    /** What JACK's MIDI brought for this block, each at its frame, after what is due there. */
    void playLiveMidi (int numSamples) noexcept;

    /** JACK's process callback, before the block: an event of a live input at its frame. */
    void toAudioLiveMidi (int input, const ExtendedMidiMessage& message, int frame) noexcept;

    //==============================================================================
    // Any thread, no allocation, no lock.
    void stopLiveInput (int input) noexcept;
    void stopAllLiveInputs() noexcept;

    /** While no block renders. */
    void dropLiveMidi() noexcept;

private:
    bool hasRoom (int synth) noexcept;
    void addToMidiBuffer (int synth, const ExtendedMidiMessage& message, int offset) noexcept;
    void sendToSynth (int synth, const ExtendedMidiMessage& message, bool immediate, int offset) noexcept;
    void followNoteOwner (int synth, const ScheduledEvent& event, bool immediate) noexcept;
    bool followLiveInput (int input, const ExtendedMidiMessage& message) noexcept;
    template <typename Which>
    void endNotes (bool immediate, int offset, Which&& which) noexcept;

    struct LiveMidi
    {
        ExtendedMidiMessage message;
        std::int32_t frame;
        std::int32_t input;
    };

    const juce::OwnedArray<MIDIAudioSource>& synths;
    const BlockClock& clock;
    OutgoingEventQueue& outgoing;

    juce::OwnedArray<TimedMidiBuffer> midiBuffers;
    GroupSet mutedGroups { mutedGroupsCapacity };
    NoteOwners noteOwners;

    moodycamel::ReaderWriterQueue<LiveMidi> liveMidi { liveMidiCapacity };
    static_assert (LiveInputNotes::numInputs <= 32, "one bit per input");
    std::atomic<std::uint32_t> stoppedInputs { 0 };   // set anywhere, taken by the audio thread
    std::uint32_t inputsStoppedThisBlock = 0;
    LiveInputNotes liveInputNotes;
};

} // namespace vantorel
