#pragma once
// The synthesizer interface. MIDI, rendering, channel modes and the master tuning are
// driven from the audio thread (the engine hands a tuning in as a command) or while no
// block renders; the tuning is kept in an atomic that the render picks up, so the window
// may read it. The state flags are read without a lock by the message thread for display.

#include "events/ExtendedMidiMessage.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace vantorel
{

/** The master tuning a host may ask for: A4 in Hz. */
struct MasterTuningRange
{
    static constexpr double lowestHz = 410.0, highestHz = 460.0;
    static constexpr bool contains (double hz) noexcept { return hz >= lowestHz && hz <= highestHz; }
};

class MIDISink
{
public:
    MIDISink();
    virtual ~MIDISink() = default;

    /** Acts on the message; the sample offset may be ignored by synths that apply MIDI at once. */
    virtual void processMidiMessage (const ExtendedMidiMessage& message, unsigned int sampleOffset) = 0;
    virtual void allSoundOff() = 0;
    virtual void setChannelMode (unsigned char channel, bool drum) = 0;

    /** A4 in Hz, within MasterTuningRange; other values are ignored. It may run on the audio
        thread, so it says nothing: the request was refused before. */
    void setMasterTuning (float hz) noexcept;
    /** Channel 9 is always a drum channel, whatever the list says; numbers above 15 are ignored. */
    void setDrumChannels (const juce::Array<std::uint8_t>& channels);
    /** Applies the drum flags to every channel through setChannelMode. */
    void setChannelModes();

    bool isActive() const noexcept { return active.load (std::memory_order_relaxed); }
    std::int64_t getSoundingNotes() const noexcept { return soundingNotes.load (std::memory_order_relaxed); }
    float getMasterTuning() const noexcept { return masterTuning.load (std::memory_order_relaxed); }
    bool isDrumChannel (int channel) const noexcept { return channel >= 0 && channel < Midi::numChannels && drumChannels[(size_t) channel]; }

protected:
    std::atomic<bool> active { false };
    std::atomic<std::int64_t> soundingNotes { 0 };
    std::atomic<float> masterTuning { 440.0f };
    std::array<bool, Midi::numChannels> drumChannels {};
};

/** A synth's MIDI for one block, in order, each message at its sample offset (not juce::MidiBuffer). */
using TimedMidiBuffer = juce::Array<TimeStampedMidiMessage>;

class MIDIAudioSource : public MIDISink, public juce::AudioSource
{
public:
    /** Renders the block, applying the messages of the buffer (in order) at their offsets, and
        writes every channel: the first two (a mono block the left), any others silent. Audio thread. */
    virtual void processNextAudioBlock (const juce::AudioSourceChannelInfo& info, const TimedMidiBuffer& midi) = 0;

    /** Voices sounding now, the measure of a synth's work; 0 where the synth cannot tell.
        Read between blocks by the thread that renders the synth. */
    virtual int getActiveVoiceCount() const noexcept { return 0; }

    /** Whether a voice of the channel's key may still sound (held, sustained or releasing):
        a parted synth gives a new note on such a key to the part that sounds it. Read between
        blocks by the thread that renders the synth; true where the synth cannot tell. */
    virtual bool soundsKey (int channel, int key) const noexcept { juce::ignoreUnused (channel, key); return true; }

    /** The parts of one synth render together: another part starts a note at this offset of
        the next block, and a synth that rests while silent renders from there on as if the note
        were its own (its effects keep the same time as one synth's would). */
    virtual void wake (int sampleOffset) noexcept { juce::ignoreUnused (sampleOffset); }
};

} // namespace vantorel
