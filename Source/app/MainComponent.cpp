#include "app/MainComponent.h"

#include "app/ExitCodes.h"
#include "devices/DeviceCommands.h"

#include "util/Misc.h"

MainComponent::MainComponent (Configuration config, juce::File settingsFile, AudioDevices::TypeFactory deviceTypes)
    : Vantorel (config, Vantorel::Mode::live),
      responder (publishSocket.getContext(), 0),
      midiInput (*this, [this] { triggerAsyncUpdate(); }),
      audioDevices (std::move (settingsFile), std::move (deviceTypes), &midiInput),
      status (*this, { [this] { return audioDevices.getInputLevel(); }, [this] { return audioDevices.getXRunCount(); } },
              getAudioSource(), [this] (const std::string& message) { return publish (message, false); }),
      window (*this, *this, audioDevices)
{
    setSize (520, 420);
    window.onShowMidiMonitor = [this] { showMidiMonitorWindow(); };

    audioDevices.getMidiDevices().onInputStopped = [this] (const juce::String& identifier) { midiInput.inputStopped (identifier); };
    audioDevices.initialise (*this);

    if (! publishSocket.bind (getConfiguration()))
    {
        quitWithExitCode (exitCannotBind);
        return;
    }

    DeviceCommands::registerInto (getCommandTable(),
                                  { audioDevices,
                                    [this] (const std::string& message) { return publish (message, false); },
                                    [this] (int intervalMs) { publishInputLevel (intervalMs); } });

    responder.setHandler (*this);
    responder.setPort (getConfiguration().responderPort);
    responder.setBindAddress (getConfiguration().bindAddress.toStdString());
    responder.setBindFailureHandler ([] { quitWithExitCode (exitCannotBind); });
    responder.startThread();

    getDeviceManager().addMidiInputDeviceCallback ({}, this);
    // The first snapshot is published and saved before "started".
    audioDevices.startWatching ([this] (const std::string& message) { return publish (message, false); });
    status.start();
    getDeviceManager().addChangeListener (this);
    getScheduler().addChangeListener (this);

    publish ("{\"msg\":\"started\"}", false);
}

MainComponent::~MainComponent()
{
    // A device command waiting for this thread gives up before the responder is asked to end.
    audioDevices.beginShutdown();
    window.shutDown();
    responder.signalThreadShouldExit();
    responder.poke();
    responder.waitForThreadToExit (-1);

    status.stop();
    getDeviceManager().removeChangeListener (this);
    getScheduler().removeChangeListener (this);
    getDeviceManager().removeMidiInputDeviceCallback ({}, this);

    shutdownAudio();
    midiInput.stop();

    // The outgoing thread belongs to the facade, which outlives the socket and its lock:
    // it must have stopped publishing before they go.
    stopEngineThreads();
    publishSocket.stopServing();
}

void MainComponent::shutdownAudio() { audioDevices.shutdownAudio(); }

//==============================================================================
bool MainComponent::publish (const char* data, int length, bool dontBlock)
{
    return publishSocket.send (data, length, dontBlock);
}

bool MainComponent::publish (const std::string& message, bool dontBlock)
{
    return publishSocket.send (message.data(), (int) message.size(), dontBlock);
}

bool MainComponent::publish (const char* text, bool dontBlock)
{
    return publishSocket.send (text, (int) std::strlen (text), dontBlock);
}

//==============================================================================
std::string MainComponent::handleCommand (const std::string& command, const JsonValue& request)
{
    if (auto reply = getCommandTable().serve (CommandTable::Section::device, command, request))
        return *reply;
    return Vantorel::handleCommand (command, request);
}

//==============================================================================
void MainComponent::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    // The clock restarts at 0: no event timed on the old clock may reach the audio thread after.
    getScheduler().restartClock ([&] { getAudioSource().prepareToPlay (samplesPerBlockExpected, sampleRate); });
    status.resetXrunCount();
}

void MainComponent::releaseResources() { getAudioSource().releaseResources(); }

void MainComponent::getNextAudioBlock (const juce::AudioSourceChannelInfo& info) { getAudioSource().getNextAudioBlock (info); }

//==============================================================================
void MainComponent::handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message)
{
    midiInput.handleIncomingMidiMessage (source, message);
}

void MainComponent::handleAsyncUpdate()
{
    if (midiMonitorWindow == nullptr)
        midiInput.handOverToMonitor ({});
    else
        midiInput.handOverToMonitor ([this] (juce::Array<juce::MidiMessage>& messages) { midiMonitorWindow->getMonitor().add (messages); });
}

void MainComponent::showMidiMonitorWindow()
{
    if (midiMonitorWindow == nullptr)
        midiMonitorWindow = std::make_unique<MidiMonitorWindow> (MidiMonitorComponent::Switches { midiInput.publishIncomingMidi,
                                                                                                  [this] (bool play) { midiInput.setPlayIncomingMidi (play); },
                                                                                                  midiInput.displayIncomingMidi, midiInput.ignoreMidiClock },
                                                                 hasDisplay());
    midiMonitorWindow->setVisible (true);
    midiMonitorWindow->toFront (true);
}

void MainComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &getScheduler())
        window.schedulerChanged();
    else
        audioDevices.devicesChanged();
}

void MainComponent::timerCallback (int timerId)
{
    if (timerId == StatusPublisher::statusTimer)
        window.refreshStatus();
    else
        status.timerCallback (timerId);
}

// Any thread: JUCE's timers may be started and stopped from any thread.
void MainComponent::publishInputLevel (int intervalMs) { status.publishInputLevel (intervalMs); }

//==============================================================================
bool MainComponent::hasDisplay() { return WindowContent::hasDisplay(); }

void MainComponent::playTestSound() { window.playTestSound(); }
void MainComponent::bringToFront() { window.bringToFront(); }
void MainComponent::hide() { window.hide(); }
void MainComponent::showSettings (bool showMidiInputs) { window.showSettings (showMidiInputs); }

void MainComponent::paint (juce::Graphics& g) { window.paint (g); }
void MainComponent::resized() { window.resized(); }
