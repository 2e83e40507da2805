/*
 * Builds the engine's parts, connects them and takes them down again. The constructor initialises
 * the audio devices, then settles the keys and binds the publish socket, and only after that
 * starts the responder thread, the status publisher and the listeners; a refused or failed bind
 * ends it early. From then on requests arrive in handleCommand on the responder thread, while
 * audio, MIDI, change and timer callbacks are passed on to the member that deals with them. The
 * destructor ends the callers first and the publish socket last, because the others publish
 * through it.
 */
#include "app/MainComponent.h"

#include "app/ExitCodes.h"
#include "devices/DeviceCommands.h"

#include "util/Log.h"

namespace vantorel
{

// Members are built in the order the class declares them, whatever the order written here.
// publishSocket has to precede the responder, which shares its ZeroMQ context, and midiInput has
// to precede audioDevices, which is given its address. The lambdas only capture this, so they may
// name members built later as long as nobody calls them before then.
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

    // Set before initialise, so that an input stopped from that point on is reported to the
    // router.
    audioDevices.getMidiDevices().onInputStopped = [this] (const juce::String& identifier) { midiInput.inputStopped (identifier); };
    audioDevices.initialise (*this);

    // The order matters: secureControlChannel makes the authenticator that bind is given, and a
    // refusal there means bind is not even tried. The pointer is null when the sockets run without
    // keys.
    if (! secureControlChannel() || ! publishSocket.bind (getConfiguration(), authenticator.get()))
    {
        // The object still counts as fully constructed after this return, so the destructor runs
        // all its steps, including those for a responder never started and listeners never added;
        // JUCE ignores the removal of an unknown listener.
        quitWithExitCode (exitCannotBind);
        return;
    }

    // Done before the responder thread starts, since handleCommand looks commands up in this table
    // on that thread.
    DeviceCommands::registerInto (getCommandTable(),
                                  { audioDevices,
                                    [this] (const std::string& message) { return publish (message, false); },
                                    [this] (int intervalMs) { publishInputLevel (intervalMs); } });

    // Handler, port, address and authenticator are all in place before startThread, so the thread
    // does not run with half of its settings.
    responder.setHandler (*this);
    responder.setPort (getConfiguration().responderPort);
    responder.setBindAddress (getConfiguration().bindAddress.toStdString());
    responder.setAuthenticator (authenticator.get());
    responder.setBindFailureHandler ([] { quitWithExitCode (exitCannotBind); });
    responder.startThread();

    // The empty identifier asks JUCE for the messages of every enabled MIDI input; the destructor
    // must pass the same one to remove the callback.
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
    // The exit flag is set before the poke, so a thread woken by it finds the flag already up. The
    // wait of -1 has no time limit: the thread calls handleCommand on this object and must be gone
    // before any member is.
    responder.signalThreadShouldExit();
    responder.poke();
    responder.waitForThreadToExit (-1);

    status.stop();
    getDeviceManager().removeChangeListener (this);
    getScheduler().removeChangeListener (this);
    getDeviceManager().removeMidiInputDeviceCallback ({}, this);

    shutdownAudio();
    // Comes after shutdownAudio because an open device may still be delivering MIDI to the router.
    midiInput.stop();

    // The outgoing thread belongs to the facade, which outlives the socket and its lock:
    // it must have stopped publishing before they go.
    stopEngineThreads();
    publishSocket.stopServing();
}

// Given keys, CURVE is set up whatever the address. Without them, a loopback address passes
// silently, another address passes with a warning if insecureBind is set, and otherwise the result
// is false. In the two keyless cases that pass, authenticator stays null.
bool MainComponent::secureControlChannel()
{
    const auto& configuration = getConfiguration();
    const auto& address = configuration.bindAddress;
    if (! configuration.hasCurveKeys())
    {
        if (configuration.bindsLoopbackOnly())
            return true;
        if (! configuration.insecureBind)
        {
            writeToLog ("Refusing to bind the control sockets to " + address + " without keys: give --secret-key and "
                        "--authorized-keys, or --insecure-bind to let anyone who reaches it in", logFatal);
            return false;
        }
        writeToLog ("The control sockets on " + address + " let anyone in (--insecure-bind)", logWarning);
        return true;
    }

    juce::String problem;
    auto keys = CurveAuthenticator::readKeys (configuration, problem);
    if (! keys)
    {
        writeToLog (problem, logFatal);
        return false;
    }
    // Put together here because the keys are moved into the authenticator below, but logged only
    // once that has succeeded.
    const auto summary = "Control sockets require CURVE: public key " + juce::String (keys->publicKey) + ", "
                       + juce::String ((int) keys->authorisedKeys.size()) + " authorised client keys";
    try
    {
        authenticator = std::make_unique<CurveAuthenticator> (publishSocket.getContext(), std::move (*keys));
    }
    catch (const zmq::error_t& e)
    {
        writeToLog ("Could not start the control authenticator: " + juce::String (e.what()), logFatal);
        return false;
    }
    writeToLog (summary, logInfo);
    return true;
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
    // The length is counted up to the first zero byte, so text must not be null; data that may
    // contain zero bytes needs one of the overloads that carry a length.
    return publishSocket.send (text, (int) std::strlen (text), dontBlock);
}

//==============================================================================
std::string MainComponent::handleCommand (const std::string& command, const JsonValue& request)
{
    // An empty result means the device section has no answer for this command, and the engine's
    // own handler gets it.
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

// Runs on the message thread after the router's trigger. JUCE merges triggers that come before
// delivery, so one call may have several messages to hand over. Without a monitor window the
// router is passed an empty function.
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
    // Only the scheduler and the device manager are listened to, so whatever is not the scheduler
    // is taken for the devices. Listening to a third broadcaster would need a branch of its own.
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

} // namespace vantorel
