#pragma once
// The audio devices of the engine: the device manager, the path that feeds the engine's audio
// source from the device, the saved settings file, the device snapshot and the device
// operations behind the device commands. Built, initialised and shut down on the message thread;
// the device calls the path on its own audio thread (the engine's own device types straight,
// past the manager). The operations are called on the responder thread and do their work on the
// message thread while the caller waits (MessageThreadGate: never past the start of shutdown).
// Device types come from a factory, so that tests can install a device they drive block by
// block; the engine keeps its own JACK type and JUCE's ALSA type, in that order. When nothing
// chosen opens, the next device that opens is taken (DeviceChoice), and a device operation that
// ends with no open device says what could not be opened. The engine's own types' devices are
// watched for blocks that stop coming (DeviceWatchdog); a factory's devices are driven by their
// tests and are not.

#include "devices/DeviceChoice.h"
#include "devices/DeviceSnapshot.h"
#include "devices/DeviceWatchdog.h"
#include "devices/EngineAudioPath.h"
#include "devices/JackAudioDevices.h"
#include "util/MessageThreadGate.h"
#include "devices/MidiDevices.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace vantorel
{

/** What a device operation left: its own refusal (ok, or a text such as "noSuchHost") and, when
    it ends with no open device, what could not be opened and why. */
struct DeviceOutcome
{
    juce::Result result = juce::Result::ok();
    juce::String notOpened;

    bool hasOpenDevice() const noexcept { return notOpened.isEmpty(); }
};

class AudioDevices : private juce::Timer
{
public:
    /** Fills the list of device types the manager offers; message thread. A type of the
        engine's own has its devices render every block through enginePath; jackMidi (may be
        null) receives the events of the enabled JACK MIDI inputs. */
    using TypeFactory = std::function<void (juce::OwnedArray<juce::AudioIODeviceType>& types,
                                            juce::AudioIODeviceCallback& enginePath,
                                            JackAudioDevices::MidiReceiver* jackMidi)>;
    using Publish = std::function<bool (const std::string&)>;

    /** An empty factory means JUCE's own device types, with the engine's JACK type in place of
        JUCE's (standardTypes); jackMidi is given to the factory. */
    AudioDevices (juce::File settingsFile, TypeFactory factory = {}, JackAudioDevices::MidiReceiver* jackMidi = nullptr);
    ~AudioDevices();

    /** The engine's JACK type and the ALSA type of JUCE. */
    static void standardTypes (juce::OwnedArray<juce::AudioIODeviceType>& types, juce::AudioIODeviceCallback& enginePath,
                               JackAudioDevices::MidiReceiver* jackMidi);

    /** Message thread: makes source what the device plays, reads the saved settings and opens the
        device they name, else the first that opens (the default channels, 256 samples). Opening
        no device is not an error: the log says what could not be opened. */
    void initialise (juce::AudioSource& source);

    /** Message thread, after initialise: takes the first snapshot (publishing it through publish)
        and saves the settings; from then on every change does the same. */
    void startWatching (Publish publish);

    /** Message thread, first thing in shutdown: waiting callers give up, queued work is dropped. */
    void beginShutdown() noexcept { messageThread.close(); }

    /** Message thread: silences the blocks, closes the device and detaches the source. */
    void shutdownAudio();

    /** Message thread: the device manager changed (devices, setup): refresh, publish, save. */
    void devicesChanged();

    //==============================================================================
    // Device operations: any thread; the work runs on the message thread while the caller waits.

    /** A null pointer leaves that device unchanged. */
    DeviceOutcome setDevices (const juce::String* audioInput, const juce::String* audioOutput,
                              const juce::String* midiInput, const juce::String* midiPlayback, bool allMidiInputs);
    DeviceOutcome setAudioHost (const juce::String& host);
    /** A negative value leaves that setting unchanged; 0 lets the device choose. */
    DeviceOutcome setAudioSettings (double sampleRate, int bufferSize);
    DeviceOutcome restartAudio();
    std::string getAudioSettingsJson();

    /** Any thread. */
    std::string getDevicesJson (bool audio, bool midi) const { return snapshot.getDevicesJson (audio, midi); }
    /** The device's dropouts and the blocks that outlasted their period, as JUCE's manager counts,
        with the dropouts JUCE's ALSA device recovers from without counting. */
    int getXRunCount() const;
    /** The level of the device's inputs, as JUCE's manager's input level meter has it. */
    double getInputLevel() const noexcept { return enginePath.getInputLevel(); }
    /** The share of each period the blocks take, 0 to 1. */
    double getCpuUsage() const { return enginePath.getCpuUsage(); }

    /** Message thread: a callback that plays and records beside the engine (the latency
        tester); false when there is no room for one more. */
    bool addAudioCallback (juce::AudioIODeviceCallback* callback) { return enginePath.addExtraCallback (callback); }
    /** Message thread: no block calls callback once this returns. */
    void removeAudioCallback (juce::AudioIODeviceCallback* callback) { enginePath.removeExtraCallback (callback); }

    /** Any thread: the test tone into the running device. (Not JUCE's: its manager plays that
        only on devices that call it for their blocks, and frees it on the audio thread.) */
    void playTestSound() noexcept { enginePath.playTestSound(); }

    juce::AudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }
    MidiDevices& getMidiDevices() noexcept { return midiDevices; }
    const juce::File& getSettingsFile() const noexcept { return audioSettingsFile; }

private:
    struct DeviceManager : juce::AudioDeviceManager
    {
        DeviceManager (TypeFactory f, juce::AudioIODeviceCallback& path, JackAudioDevices::MidiReceiver* jackMidi)
            : factory (std::move (f)), enginePath (path), jackMidiReceiver (jackMidi) {}
        void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;
        TypeFactory factory;
        juce::AudioIODeviceCallback& enginePath;
        JackAudioDevices::MidiReceiver* const jackMidiReceiver;
    };

    void openDevice();
    void saveSettings();
    /** Message thread: what restartAudio opens again when the manager has lost it. */
    void rememberOpenDevice();
    void reopenLastDevice();
    /** Message thread: the open device is closed and opened again (the last one when none is
        open), else the first that opens; empty when one is open afterwards, else why not. The
        log lines begin with who asked. */
    juce::String reopen (const juce::String& who);
    /** Message thread: after a stall, the device is opened again; when its server does not
        answer yet, the timer tries again later, retryBackoffMs doubling each time. */
    void reopenStalledDevice();
    void timerCallback() override;
    int retryBackoffMs = 0;
    /** Message thread: empty while a device is open; otherwise the next that opens is tried,
        after attempt (the operation's own refusal, if any). */
    juce::String fallBackIfNoDevice (const juce::String& attempt);
    juce::String setDevicesOnMessageThread (const juce::String* audioInput, const juce::String* audioOutput,
                                            const juce::String* midiInput, const juce::String* midiPlayback,
                                            bool allMidiInputs, juce::String& notOpened);
    /** Message thread: the watchdog saw the device stop (or start again) calling the engine. */
    void stallChanged (StallDetector::Change change);
    /** The settings every device is opened with unless asked otherwise. */
    static juce::AudioDeviceManager::AudioDeviceSetup preferredSetup();

    EngineAudioPath enginePath;   // outlives the manager, whose devices call it
    DeviceManager deviceManager;
    const juce::File audioSettingsFile;
    MidiDevices midiDevices { deviceManager };
    DeviceSnapshot snapshot { deviceManager, midiDevices };
    Publish publish;
    MessageThreadGate messageThread;
    juce::AudioDeviceManager::AudioDeviceSetup lastOpenSetup;   // message thread
    DeviceChoice choice { deviceManager };
    std::unique_ptr<DeviceWatchdog> watchdog;   // the engine's own device types only

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioDevices)
};

} // namespace vantorel
