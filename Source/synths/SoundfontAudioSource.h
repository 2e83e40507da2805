#pragma once
// SoundFont synthesizer (SF2 and SF3) on FluidSynth, with per-note detune through tunings made
// up front (one per detune, selected on the channel as a note starts) and the master tuning as
// a per-channel transposition. Built on the message thread (loading the bank allocates and
// takes time); afterwards only the audio thread calls it, so FluidSynth's own API lock is
// switched off, and nothing it calls there makes a heap call (see OpenMpRegions.h). An idle
// synth does not call FluidSynth at all.

#include "synths/FluidSynthInstance.h"
#include "synths/MIDIAudioSource.h"

#include <array>
#include <cstdint>
#include <memory>

namespace vantorel
{

class SoundfontAudioSource : public MIDIAudioSource
{
public:
    /** Throws FileDoesNotExist ("Could not load soundfont <path>", with ": no such file" when it
        is missing) when the bank cannot be loaded; logs which file it loaded. */
    SoundfontAudioSource (const juce::File& file, int polyphony);
    ~SoundfontAudioSource() override;

    void processMidiMessage (const ExtendedMidiMessage& message, unsigned int sampleOffset) override;
    void allSoundOff() override;
    void setChannelMode (unsigned char channel, bool drum) override;

    void processNextAudioBlock (const juce::AudioSourceChannelInfo& info, const TimedMidiBuffer& midi) override;
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    int getActiveVoiceCount() const noexcept override;
    void wake (int sampleOffset) noexcept override;
    bool soundsKey (int channel, int key) const noexcept override { return synth.soundsKey (channel, key); }

    /** Every key of every channel back to equal temperament. */
    void resetTuning();
    void systemReset();

    // Direct channel operations, each one FluidSynth call. Audio thread.
    void noteOn (int key, int velocity, int channel, int unused);
    void noteOff (int key, int channel);
    void programChange (int program, int channel);
    void cc (int controller, int value, int channel);
    void pitchBend (int value, int channel);
    void bankSelect (unsigned int bank, int channel);
    int getCc (int controller, int channel);
    int getPitchBend (int channel);
    void setPitchBendRange (int semitones, int channel);
    int getPitchBendRange (int channel);

    const juce::File& getFile() const noexcept { return file; }

    /** Samples rendered per FluidSynth call: MIDI takes effect at the start of the chunk holding its offset. */
    static constexpr int chunkSize = 64;
    /** How long release tails keep rendering after all sound was stopped. */
    static constexpr int tailSamples = 240000;

private:
    void noteOnWithDetune (int channel, int key, int velocity, std::int8_t detune);
    /** Selects the tuning of the key's detune on the channel, then starts the note. */
    void startNote (int channel, int key, int velocity);
    void applyMasterTuning (float tuning);
    void countDownSilence (int numSamples);
    void wakeWithin (int chunkEnd) noexcept;
    void render (const juce::AudioSourceChannelInfo& info, int offset, int numSamples);

    FluidSynthInstance synth;
    const juce::File file;
    int fontId = -1;
    float appliedTuning = 0.0f;
    std::array<std::array<std::int8_t, Midi::numKeys>, Midi::numChannels> detunes {};
    /** Detune of the tuning selected on each channel. */
    std::array<int, Midi::numChannels> selectedDetunes {};
    int silenceCountdown = -1;
    int wakeOffset = -1;   // where the next block starts rendering for another part's note
    std::array<float, chunkSize> discardedChannel {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SoundfontAudioSource)
};

} // namespace vantorel
