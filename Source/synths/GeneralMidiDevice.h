#pragma once
// The system's General MIDI synthesizer as a music device: FluidSynth playing the GM bank the
// machine provides. It offers what the "dls" synth needs of such a device and nothing more.
// open() and the set-up calls (sample rate, maximum frames, reset, initialize, uninitialize)
// run off the audio thread: opening loads the bank and allocates. Once initialized, events,
// parameters and render come from the audio thread only; they neither allocate, lock nor log.
//
// Timing: an event's frame offset counts from the start of the next render. FluidSynth starts
// voices and applies MIDI only where its own output crosses a 64-frame boundary, so render
// splits its FluidSynth calls around events and applies each one at the boundary nearest to
// its frame: a note sounds between 31 frames early and 32 frames late (at the next boundary
// when the nearest one was already rendered, which happens only with renders that are not a
// multiple of 64 frames long). Events wait in fixed room in the order they were sent.

#include "events/ExtendedMidiMessage.h"
#include "synths/FluidSynthInstance.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <memory>

namespace vantorel
{

class GeneralMidiDevice
{
public:
    /** What an operation returns: 0 for success, otherwise the reason (logged as its number). */
    enum Status : std::int32_t
    {
        noError = 0,
        invalidParameter = 1,
        tooManyFramesToProcess = 2,
        uninitialized = 3
    };

    /** Identifies a started note for stopNote; never 0. */
    using NoteInstanceID = std::uint32_t;

    /** Where the bank is looked for, in order: $VANTOREL_GM_BANK when set, then the system's
        default GM SoundFont, FluidR3 GM and TimGM6mb. */
    static juce::Array<juce::File> systemBankSearchOrder();

    /** The device playing the first of the files that loads as a SoundFont; null when none
        does, after one log line naming the places searched (once per process for the same
        places). Not the audio thread: loads the bank. */
    static std::unique_ptr<GeneralMidiDevice> open (const juce::Array<juce::File>& searchOrder = systemBankSearchOrder());

    ~GeneralMidiDevice();

    const juce::File& getBank() const noexcept { return bank; }

    //==============================================================================
    // Set-up, off the audio thread.
    Status setSampleRate (double rate);
    /** render accepts up to this many frames per call. */
    Status setMaximumFramesPerSlice (std::uint32_t frames);
    /** Silences every voice, drops waiting events and resets every channel (programs,
        controllers, drum channels back to 9 alone); keeps the tuning and reverb volume. */
    Status reset();
    Status initialize();
    /** Silences every voice and drops waiting events; events and render fail until initialize. */
    Status uninitialize();

    //==============================================================================
    // Audio thread, once initialized.
    /** A channel message (note, controller, program, pressure, pitch bend) at a frame offset;
        system messages are accepted and have no effect. */
    Status midiEvent (std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t offsetFrames);
    /** Starts a note at a fractional pitch (note number, 60.25 = a quarter semitone above middle
        C): the nearest key's sound, retuned by the difference in whole cents (-128 to 127, so
        -1.28 to 128.27). Sets the instance to stop it by. */
    Status startNote (std::uint8_t channel, float pitch, std::uint8_t velocity, std::uint32_t offsetFrames, NoteInstanceID& instance);
    /** Releases the note (sustain pedals hold it as for a note-off). A note already released by a
        later note on its key is left alone. */
    Status stopNote (std::uint8_t channel, NoteInstanceID instance, std::uint32_t offsetFrames);
    /** A complete System Exclusive message (F0 ... F7), applied at once, ahead of events still
        waiting for their frame. Among others the GS message that makes a part a rhythm part.
        MIDI tuning messages are refused: they would allocate. */
    Status sysEx (const std::uint8_t* data, std::uint32_t length);
    /** Transposes the whole device, -1200 to 1200 cents. */
    Status setTuning (float cents);
    /** The device's reverb volume that turns its reverb off. */
    static constexpr float reverbOffDecibels = -120.0f;
    /** Level of the device's own reverb, -120 dB (off) to 0 dB. */
    Status setReverbVolume (float decibels);
    /** Renders stereo, non-interleaved, applying the waiting events at their frames. */
    Status render (float* left, float* right, std::uint32_t numFrames);

    /** Voices sounding now. Not while render runs on another thread. */
    int getActiveVoiceCount() const noexcept;
    /** Whether a voice of the channel's key still sounds. Not while render runs on another thread. */
    bool soundsKey (int channel, int key) const noexcept { return synth.soundsKey (channel, key); }

    /** FluidSynth's render grid: the granularity of event timing. */
    static constexpr int gridFrames = 64;
    /** Events that can wait for their frame; beyond that an event is applied at once. */
    static constexpr int eventCapacity = 1024;

private:
    GeneralMidiDevice();
    bool load (const juce::File& file);

    struct Event
    {
        enum class Kind : std::uint8_t { midi, start, stop };

        std::uint64_t frame = 0;   // on the device's output timeline
        Kind kind = Kind::midi;
        std::uint8_t status = 0, data1 = 0, data2 = 0;
        std::int16_t detune = 0;   // cents, for starts
        NoteInstanceID instance = 0;
    };

    Status enqueue (const Event& event);
    void apply (const Event& event);
    void applyEventsDueBy (std::uint64_t frame);
    void applyMidi (const Event& event);
    void applyStart (const Event& event);
    void applyStop (const Event& event);
    void selectDetune (int channel, int cents);
    void forgetDetunes() noexcept;
    void applyTuning();
    void dropEvents() noexcept { firstEvent = numEvents = 0; }

    FluidSynthInstance synth;
    juce::File bank;

    bool initialized = false;
    std::uint32_t maximumFrames = 4096;
    float tuningCents = 0.0f;
    double standardReverbLevel = 0.0;
    std::uint64_t framesRendered = 0;

    std::array<Event, eventCapacity> events {};
    int firstEvent = 0, numEvents = 0;

    // The instance that holds each key of each channel, 0 when released.
    std::array<std::array<NoteInstanceID, Midi::numKeys>, Midi::numChannels> keyHolders {};
    std::uint32_t nextSerial = 1;

    // Per-note detune: the detune whose tuning is selected on each channel.
    std::array<int, Midi::numChannels> channelDetunes {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GeneralMidiDevice)
};

} // namespace vantorel
