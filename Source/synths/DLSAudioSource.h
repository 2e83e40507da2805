#pragma once
// Synthesizer for type "dls" entries: the system's General MIDI music device (GeneralMidiDevice,
// FluidSynth with the system's GM bank) behind the synth interface. Unlike the SoundFont synth it hands every MIDI message to the device with its
// sample offset, renders every block, and plays per-note detune as fractional note numbers.
// Built on the message thread (opening the device loads the bank); prepared and released with
// the audio device; MIDI and rendering come from the audio thread only. Without a GM bank it
// renders silence and ignores MIDI. The device's errors on the audio thread are not logged
// there: they are kept (last status and count per kind) and written when the synth is
// released or destroyed.

#include "synths/GeneralMidiDevice.h"
#include "synths/MIDIAudioSource.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantorel
{

class DLSAudioSource : public MIDIAudioSource
{
public:
    /** Opens the system's General MIDI device. Message thread. */
    DLSAudioSource();
    /** Plays the given device; none means a silent synth that ignores MIDI. */
    explicit DLSAudioSource (std::unique_ptr<GeneralMidiDevice> device);
    ~DLSAudioSource() override;

    void processMidiMessage (const ExtendedMidiMessage& message, unsigned int sampleOffset) override;
    void allSoundOff() override;
    void setChannelMode (unsigned char channel, bool drum) override;

    void processNextAudioBlock (const juce::AudioSourceChannelInfo& info, const TimedMidiBuffer& midi) override;
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    int getActiveVoiceCount() const noexcept override { return unit != nullptr ? unit->getActiveVoiceCount() : 0; }
    bool soundsKey (int channel, int key) const noexcept override { return unit != nullptr && unit->soundsKey (channel, key); }

    /** Keeps the channel's volume, pan, bank and program values that the message sets. */
    void saveMidiParameter (const ExtendedMidiMessage& message);
    /** Sends the kept values of every channel to the device again. Not the audio thread: logs. */
    void restoreMidiParameters();
    /** Gives the device the current master tuning as a transposition in cents. */
    void internalUpdateMasterTuning();

    /** Whether a General MIDI bank was found. */
    bool hasDevice() const noexcept { return unit != nullptr; }
    const GeneralMidiDevice* getDevice() const noexcept { return unit.get(); }

    /** The GS message that makes the channel's part a rhythm part (drum) or a normal one. */
    static std::array<std::uint8_t, 11> rhythmPartMessage (unsigned char channel, bool drum) noexcept;

private:
    enum class DeviceCall { noteOn, noteOff, masterTuning };
    void noteDeviceError (DeviceCall call, GeneralMidiDevice::Status status) noexcept;
    void writeDeviceErrors();
    void startNote (int channel, const ExtendedMidiMessage& message, unsigned int offset);
    void stopNote (int channel, int key, unsigned int offset);

    struct SavedControllers
    {
        std::uint8_t volume = 64, volumeFine = 64, pan = 64, panFine = 0, program = 0, bank = 0, bankFine = 0;
        bool programSaved = false;
    };

    struct DeviceErrors
    {
        std::atomic<std::int32_t> lastStatus { 0 };
        std::atomic<std::uint32_t> count { 0 };
    };

    std::unique_ptr<GeneralMidiDevice> unit;
    std::array<std::array<GeneralMidiDevice::NoteInstanceID, Midi::numKeys>, Midi::numChannels> noteInstances {};
    std::array<SavedControllers, Midi::numChannels> savedControllers {};
    float appliedTuning = 0.0f;
    std::vector<float> discardedChannel;   // the right channel of a mono output
    std::array<DeviceErrors, 3> deviceErrors;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DLSAudioSource)
};

} // namespace vantorel
