#pragma once
// Content of the main window and composition root of the engine: it is the engine facade, the
// audio source the device plays and the handler of the request socket, and it wires the roles
// it owns: the publish socket, the audio devices, the MIDI input router, the status publisher
// and the window content. Built and destroyed on the message thread; each callback of its bases
// hands over to one role. publish may be called from any thread; the audio callbacks run on the
// device's thread (under the device's own entry, which the realtime sanitizer checks from) and
// forward straight to the main audio source.

#include "devices/AudioDevices.h"
#include "util/Configuration.h"
#include "devices/MidiInputRouter.h"
#include "ui/MidiMonitorComponent.h"
#include "control/CurveAuthenticator.h"
#include "control/PublishSocket.h"
#include "control/Responder.h"
#include "control/StatusPublisher.h"
#include "control/Vantorel.h"
#include "ui/WindowContent.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace vantorel
{

class MainComponent : public juce::Component,
                      private juce::AudioSource,
                      public Vantorel,
                      public juce::MidiInputCallback,
                      private juce::ChangeListener,
                      private juce::MultiTimer,
                      private juce::AsyncUpdater
{
public:
    /** deviceTypes: where the audio device types come from; empty means JUCE's own. */
    MainComponent (Configuration configuration, juce::File audioSettingsFile,
                   AudioDevices::TypeFactory deviceTypes = {});
    ~MainComponent() override;

    // Any thread: one message on the publish socket; false when it was not handed over.
    bool publish (const std::string& message, bool dontBlock) override;
    bool publish (const char* data, int length, bool dontBlock) override;
    bool publish (const char* text, bool dontBlock) override;

    // Window actions: run on the message thread, the caller waits (playTestSound runs here).
    void playTestSound() override;
    void bringToFront() override;
    void hide() override;
    void showSettings (bool showMidiInputs) override;

    /** Responder thread: device commands first, then the engine's. */
    std::string handleCommand (const std::string& command, const JsonValue& request) override;

    /** Any thread. Timer 1: the input level every intervalMs, or never for 0 or less. */
    void publishInputLevel (int intervalMs);

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Message thread: the MIDI monitor, made on first use, shown and brought to the front. */
    void showMidiMonitorWindow();
    MidiInputRouter& getMidiInput() noexcept { return midiInput; }
    MidiDevices& getMidiDevices() noexcept { return audioDevices.getMidiDevices(); }
    /** Message thread: null until first shown. */
    MidiMonitorWindow* getMidiMonitorWindow() const noexcept { return midiMonitorWindow.get(); }

    /** The window's widgets and auxiliary windows. Message thread. */
    WindowContent& getWindowContent() noexcept { return window; }

    juce::AudioDeviceManager& getDeviceManager() noexcept { return audioDevices.getDeviceManager(); }
    AudioDevices& getAudioDevices() noexcept { return audioDevices; }
    /** False when the publish socket could not be bound: the engine then serves nothing. */
    bool isServing() const noexcept { return publishSocket.isServing(); }

    void shutdownAudio();

    /** False on a machine without an X server: then no window gets a peer and window actions only log. */
    static bool hasDisplay();

private:
    // Audio thread.
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void timerCallback (int timerId) override;
    void handleAsyncUpdate() override;

    /** Sets up CURVE when keys are given; false (the fatal line logged) when the control sockets
        must not be bound: bad keys, or a non-loopback address without keys and without
        "--insecure-bind". */
    bool secureControlChannel();

    PublishSocket publishSocket;
    std::unique_ptr<CurveAuthenticator> authenticator;   // on publishSocket's context; gone before it
    ResponderThread responder;
    MidiInputRouter midiInput;   // the JACK device calls it until the device is closed
    AudioDevices audioDevices;
    StatusPublisher status;
    WindowContent window;
    std::unique_ptr<MidiMonitorWindow> midiMonitorWindow;   // goes before the router whose switches it writes

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};

} // namespace vantorel
