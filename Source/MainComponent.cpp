/*
 * Hosts the engine in a JUCE component: it opens the audio device, passes the audio callbacks on
 * to the engine's audio source, and serves clients through a ZeroMQ publisher and a responder
 * thread. Audio starts first, then the publisher is bound, and only then does the responder accept
 * commands. Timers publish the clocks, the xrun count and, on request, the input level. Window
 * actions may be asked for from other threads and are carried over to the message thread by
 * doOnMessageThread. Shutdown depends on its order, with the audio stopped before the engine's
 * threads.
 */
#include "MainComponent.h"

#include "Utilities/Misc.h"

namespace
{
    constexpr int statusPeriodMs = 500;
    constexpr int publisherSettleMs = 250;
}

MainComponent::MainComponent (Configuration config, juce::File settingsFile)
    : Vantorel (config, Vantorel::Mode::live),
      publisher (context, zmq::socket_type::pub),
      responder (context, 0),
      audioSettingsFile (std::move (settingsFile))
{
    setSize (520, 420);

    deviceManager.addAudioCallback (&audioSourcePlayer);
    audioSourcePlayer.setSource (this);
    initialiseAudio();

    // After a failed bind the application is already quitting; the responder and the timers are
    // not started, and serving stays false, so publish refuses every message.
    if (! bindPublisher())
        return;

    responder.setHandler (*this);
    responder.setPort (getConfiguration().responderPort);
    responder.setBindAddress (getConfiguration().bindAddress.toStdString());
    responder.startThread();

    inputLevelMeter = deviceManager.getInputLevelGetter();
    deviceManager.addChangeListener (this);
    startTimer (timeTimer, statusPeriodMs);
    startTimer (statusTimer, statusPeriodMs);

    publish ("{\"msg\":\"started\"}", false);
}

MainComponent::~MainComponent()
{
    // Set before anything else, so that a thread waiting in doOnMessageThread gives up at its next
    // 50 ms check and can be joined further down.
    shuttingDown = true;
    stopTimer (timeTimer);
    stopTimer (inputLevelTimer);
    stopTimer (statusTimer);
    deviceManager.removeChangeListener (this);
    inputLevelMeter = nullptr;

    shutdownAudio();

    // The outgoing thread belongs to the facade, which outlives the socket and its lock:
    // it must have stopped publishing before they go.
    stopEngineThreads();
    // Lowered only after the engine's threads have ended, so messages they publish while stopping
    // can still go out.
    serving = false;
}

void MainComponent::initialiseAudio()
{
    std::unique_ptr<juce::XmlElement> savedState;
    if (audioSettingsFile.getFullPathName().isNotEmpty())
    {
        savedState = juce::parseXML (audioSettingsFile);
        // An unreadable file is not fatal: savedState stays null and the preferred setup below is
        // used.
        if (savedState == nullptr)
            writeToLog ("Could not read audio settings from " + audioSettingsFile.getFullPathName(), logError);
    }

    writeToLog ("Initializing Device Manager...", logVerbose);
    juce::AudioDeviceManager::AudioDeviceSetup preferred;
    // A rate of 0 leaves the choice to the device.
    preferred.sampleRate = 0;
    preferred.bufferSize = 256;
    preferred.useDefaultInputChannels = true;
    preferred.useDefaultOutputChannels = true;
    // Asks for up to 4 inputs and 2 outputs; the true lets JUCE fall back to a default device when
    // the saved one cannot be opened.
    const auto error = deviceManager.initialise (4, 2, savedState.get(), true, {}, &preferred);
    if (error.isNotEmpty())
        writeToLog ("Audio device: " + error, logError);
    writeToLog ("Done", logVerbose);
}

bool MainComponent::bindPublisher()
{
    const int port = getConfiguration().publisherPort;
    try
    {
        writeToLog ("Setting up publisher on port " + juce::String (port), logInfo);
        // Closing the socket drops unsent messages at once, so shutdown does not wait for a slow
        // subscriber.
        publisher.set (zmq::sockopt::linger, 0);
        publisher.set (zmq::sockopt::immediate, 1);
        publisher.bind (getConfiguration().endpointFor (port));
        // A publisher drops messages for subscribers that have not joined yet; the pause gives
        // them time to connect before "started" is sent.
        juce::Thread::sleep (publisherSettleMs);
    }
    catch (const std::exception&)
    {
        writeToLog (juce::String::formatted ("Could not bind to port %d", port), logFatal);
        ResponderThread::quitApp();
        return false;
    }
    serving = true;
    return true;
}

void MainComponent::shutdownAudio()
{
    // Taking the source away first makes the player call releaseResources and keeps later
    // callbacks out of this object while the device closes.
    audioSourcePlayer.setSource (nullptr);
    deviceManager.removeAudioCallback (&audioSourcePlayer);
    deviceManager.closeAudioDevice();
}

//==============================================================================
bool MainComponent::publish (const char* data, int length, bool dontBlock)
{
    if (! serving)
        return false;

    // ZeroMQ sockets must not be used by two threads at once, and publish is called from the
    // message thread as well as the engine's outgoing thread.
    const juce::ScopedLock lock (publishLock);
    try
    {
        const auto flags = dontBlock ? zmq::send_flags::dontwait : zmq::send_flags::none;
        // With dontwait, a send that would have to wait returns an empty result, which becomes
        // false here just like an error.
        return publisher.send (zmq::const_buffer (data, (size_t) length), flags).has_value();
    }
    catch (const zmq::error_t&)
    {
        return false;
    }
}

bool MainComponent::publish (const std::string& message, bool dontBlock)
{
    return publish (message.data(), (int) message.size(), dontBlock);
}

bool MainComponent::publish (const char* text, bool dontBlock)
{
    return publish (text, (int) std::strlen (text), dontBlock);
}

//==============================================================================
std::string MainComponent::handleCommand (const std::string& command, const JsonValue& request)
{
    // Device commands join here, ahead of the engine's own.
    return Vantorel::handleCommand (command, request);
}

//==============================================================================
void MainComponent::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    // The clock restarts at 0: no event timed on the old clock may reach the audio thread after.
    getScheduler().restartClock ([&] { getAudioSource().prepareToPlay (samplesPerBlockExpected, sampleRate); });
    lastXrunCount = 0;
}

void MainComponent::releaseResources()
{
    getAudioSource().releaseResources();
}

void MainComponent::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    getAudioSource().getNextAudioBlock (info);
}

void MainComponent::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&)
{
    // MIDI input routing joins here.
}

void MainComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Device list snapshots and hot-plug messages join here.
}

void MainComponent::handleAsyncUpdate()
{
    // Hands collected MIDI input to the MIDI monitor once it exists.
}

//==============================================================================
void MainComponent::timerCallback (int timerId)
{
    switch (timerId)
    {
        case timeTimer:
            publishTime();
            publishXruns();
            break;
        case inputLevelTimer:
            if (inputLevelMeter != nullptr)
                publish ("{\"msg\":\"inputLevel\",\"level\":" + std::to_string (inputLevelMeter->getCurrentLevel()) + "}", false);
            break;
        default:
            break;
    }
}

void MainComponent::publishTime()
{
    // Both clocks are read back to back so that a client can relate them: audioTime counts
    // rendered milliseconds since the last prepareToPlay, midiTime is the system's millisecond
    // counter.
    const double audioTime = getAudioSource().getTimeInMilliseconds();
    const double midiTime = juce::Time::getMillisecondCounterHiRes();
    publish ("{\"msg\":\"time\",\"audioTime\":" + std::to_string (audioTime) + ",\"midiTime\":" + std::to_string (midiTime) + "}", false);
}

void MainComponent::publishXruns()
{
    const int count = deviceManager.getXRunCount();
    // The count is cumulative, so a message goes out only when it has grown: a rise from 2 to 5
    // between two ticks sends one message with 5.
    if (count > lastXrunCount)
    {
        lastXrunCount = count;
        publish ("{\"msg\":\"xrun\",\"xrunCount\":" + std::to_string (count) + "}", false);
    }
}

void MainComponent::publishInputLevel (int intervalMs)
{
    // An interval of 0 or less turns the messages off; calling again with another positive
    // interval changes the pace.
    if (intervalMs <= 0)
        stopTimer (inputLevelTimer);
    else
        startTimer (inputLevelTimer, intervalMs);
}

//==============================================================================
bool MainComponent::hasDisplay()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

// Runs the action on the message thread and returns true once it has finished. False means that it
// was not seen to finish: after a wait given up during shutdown, an action already posted may
// still run.
bool MainComponent::doOnMessageThread (std::function<void()> action)
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
        return false;
    // Posting and then waiting from the message thread itself would never end, so the action runs
    // directly.
    if (messageManager->isThisTheMessageThread())
    {
        action();
        return true;
    }

    struct Call
    {
        std::function<void()> action;
        juce::WaitableEvent done;
    };
    // Shared between this caller and the posted lambda, so the action and the event stay alive
    // even if the caller stops waiting first.
    auto call = std::make_shared<Call>();
    call->action = std::move (action);
    if (! juce::MessageManager::callAsync ([call] { call->action(); call->done.signal(); }))
        return false;

    // Waiting in slices: the message thread may be busy shutting the engine down, waiting
    // for this very thread to end.
    while (! call->done.wait (50))
        if (shuttingDown || juce::MessageManager::getInstance()->hasStopMessageBeenSent())
            return false;
    return true;
}

void MainComponent::playTestSound()
{
    deviceManager.playTestSound();
}

// Without a display the action is skipped and logged, which lets the same commands be sent to a
// headless engine.
void MainComponent::doWindowAction (const char* name, std::function<void()> action)
{
    if (hasDisplay())
        doOnMessageThread (std::move (action));
    else
        writeToLog ("No display: " + juce::String (name) + " does nothing", logInfo);
}

void MainComponent::bringToFront()
{
    doWindowAction ("bringToFront", [this]
    {
        juce::Process::makeForegroundProcess();
        if (auto* window = getTopLevelComponent())
        {
            window->setVisible (true);
            // False raises the window without taking the keyboard focus.
            window->toFront (false);
        }
    });
}

void MainComponent::hide()
{
    doWindowAction ("hide", [this]
    {
        if (auto* window = getTopLevelComponent())
            window->setVisible (false);
    });
}

void MainComponent::showSettings (bool showMidiInputs)
{
    doWindowAction ("showSettings", [this, showMidiInputs]
    {
        juce::Process::makeForegroundProcess();
        // Allows 0 to 512 inputs and 1 to 512 outputs. MIDI inputs appear on request; the
        // remaining flags leave out the MIDI output choice, list channels singly and keep the
        // advanced options visible.
        auto selector = std::make_unique<juce::AudioDeviceSelectorComponent> (deviceManager, 0, 512, 1, 512,
                                                                              showMidiInputs, false, false, false);
        selector->setSize (400, 600);

        juce::DialogWindow::LaunchOptions options;
        options.dialogTitle = juce::translate ("Audio Settings");
        options.dialogBackgroundColour = juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
        // The dialog takes ownership of the selector and deletes it.
        options.content.setOwned (selector.release());
        options.useNativeTitleBar = true;
        options.resizable = true;
        // Returns as soon as the dialog is open, so a thread waiting in doOnMessageThread is not
        // held until the user closes it.
        options.launchAsync();
    });
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}
