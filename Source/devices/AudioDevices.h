#pragma once
// The audio devices of the engine: the device manager, the player that feeds it from the engine's
// audio source, the saved settings file, the device snapshot and the device operations behind
// the device commands. Built, initialised and shut down on the message thread; the device calls
// the source on its own audio thread. The operations are called on the responder thread and do
// their work on the message thread while the caller waits (MessageThreadGate: never past the
// start of shutdown). Device types come from a factory, so that tests can install a device they
// drive block by block; the engine keeps JUCE's own (ALSA, JACK).

#include "devices/DeviceSnapshot.h"
#include "devices/JackAudioDevices.h"
#include "util/MessageThreadGate.h"
#include "devices/MidiDevices.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>
#include <functional>
#include <string>

class AudioDevices
{
public:
    /** Fills the list of device types the manager offers; message thread. */
    using TypeFactory = std::function<void (juce::OwnedArray<juce::AudioIODeviceType>&)>;
    using Publish = std::function<bool (const std::string&)>;

    /** An empty factory means JUCE's own device types, with the engine's JACK type in place of
        JUCE's; jackMidi (may be null) then receives the events of the enabled JACK MIDI inputs. */
    AudioDevices (juce::File settingsFile, TypeFactory factory = {}, JackAudioDevices::MidiReceiver* jackMidi = nullptr);
    ~AudioDevices();

    /** Message thread: makes source the player's source, reads the saved settings and opens the
        default device (4 inputs, 2 outputs, 256 samples). Opening no device is not an error. */
    void initialise (juce::AudioSource& source);

    /** Message thread, after initialise: takes the first snapshot (publishing it through publish)
        and saves the settings; from then on every change does the same. */
    void startWatching (Publish publish);

    /** Message thread, first thing in shutdown: waiting callers give up, queued work is dropped. */
    void beginShutdown() noexcept { messageThread.close(); }

    /** Message thread: detaches the source, removes the player and closes the device. */
    void shutdownAudio();

    /** Message thread: the device manager changed (devices, setup): refresh, publish, save. */
    void devicesChanged();

    //==============================================================================
    // Device operations: any thread; the work runs on the message thread while the caller waits.

    /** A null pointer leaves that device unchanged. */
    juce::Result setDevices (const juce::String* audioInput, const juce::String* audioOutput,
                             const juce::String* midiInput, const juce::String* midiPlayback, bool allMidiInputs);
    juce::Result setAudioHost (const juce::String& host);
    /** A negative value leaves that setting unchanged; 0 lets the device choose. */
    void setAudioSettings (double sampleRate, int bufferSize);
    void restartAudio();
    std::string getAudioSettingsJson();

    /** Any thread. */
    std::string getDevicesJson (bool audio, bool midi) const { return snapshot.getDevicesJson (audio, midi); }
    int getXRunCount() const { return deviceManager.getXRunCount(); }

    /** Message thread. */
    void playTestSound() { deviceManager.playTestSound(); }

    juce::AudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }
    MidiDevices& getMidiDevices() noexcept { return midiDevices; }
    const juce::File& getSettingsFile() const noexcept { return audioSettingsFile; }

private:
    struct DeviceManager : juce::AudioDeviceManager
    {
        DeviceManager (TypeFactory f, JackAudioDevices::MidiReceiver* jackMidi) : factory (std::move (f)), jackMidiReceiver (jackMidi) {}
        void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;
        TypeFactory factory;
        JackAudioDevices::MidiReceiver* const jackMidiReceiver;
    };

    /** Between the player and the engine's source. Once closed, a callback returns silence at
        once: under a flood of due events a callback can outlast its period and JACK then calls
        again straight away, so the player's lock (not a fair one) is free only for an instant
        between callbacks, and the message thread that waits for it in shutdownAudio could wait
        as long as the flood lasts. */
    struct Gate : juce::AudioSource
    {
        void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
        void releaseResources() override;
        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

        juce::AudioSource* source = nullptr;
        std::atomic<bool> open { false };
    };

    void openDevice();
    void saveSettings();
    juce::String setDevicesOnMessageThread (const juce::String* audioInput, const juce::String* audioOutput,
                                            const juce::String* midiInput, const juce::String* midiPlayback,
                                            bool allMidiInputs);

    DeviceManager deviceManager;
    Gate gate;
    juce::AudioSourcePlayer audioSourcePlayer;
    const juce::File audioSettingsFile;
    MidiDevices midiDevices { deviceManager };
    DeviceSnapshot snapshot { deviceManager, midiDevices };
    Publish publish;
    MessageThreadGate messageThread;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioDevices)
};
