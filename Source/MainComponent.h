#pragma once
// Content of the main window and composition root of the engine: it is the engine facade,
// the audio source the device plays, the handler of the request socket and the owner of
// the ZeroMQ context, the publish socket and the audio device manager. Built and destroyed
// on the message thread; publish may be called from any thread (one lock serialises the
// socket); the audio callbacks forward straight to the main audio source.

#include "Configuration.h"
#include "Responder.h"
#include "Vantorel.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <zmq.hpp>

#include <atomic>
#include <functional>

class MainComponent : public juce::Component,
                      private juce::AudioSource,
                      public Vantorel,
                      public juce::MidiInputCallback,
                      private juce::ChangeListener,
                      private juce::MultiTimer,
                      private juce::AsyncUpdater
{
public:
    MainComponent (Configuration configuration, juce::File audioSettingsFile);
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

    std::string handleCommand (const std::string& command, const JsonValue& request) override;

    /** Timer 1: the input level every intervalMs, or never for 0 or less. */
    void publishInputLevel (int intervalMs);

    void paint (juce::Graphics& g) override;

    juce::AudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }
    /** False when the publish socket could not be bound: the engine then serves nothing. */
    bool isServing() const noexcept { return serving; }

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

    void initialiseAudio();
    bool bindPublisher();
    void publishTime();
    void publishXruns();
    /** Runs the action on the message thread and waits for it; gives up when the engine shuts down. */
    bool doOnMessageThread (std::function<void()> action);
    /** A window action on the message thread, or only a log line when there is no display. */
    void doWindowAction (const char* name, std::function<void()> action);

    enum TimerId { timeTimer = 0, inputLevelTimer = 1, statusTimer = 2 };

    zmq::context_t context;
    zmq::socket_t publisher;
    ResponderThread responder;
    juce::CriticalSection publishLock;
    juce::AudioDeviceManager deviceManager;
    juce::AudioSourcePlayer audioSourcePlayer;
    const juce::File audioSettingsFile;

    juce::AudioDeviceManager::LevelMeter::Ptr inputLevelMeter;
    std::atomic<int> lastXrunCount { 0 };
    std::atomic<bool> serving { false };
    std::atomic<bool> shuttingDown { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
