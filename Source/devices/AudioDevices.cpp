#include "devices/AudioDevices.h"

#include "devices/JackAudioDevices.h"
#include "devices/JackClient.h"

#include "util/Log.h"
#include "util/Misc.h"

#include <algorithm>
#include <sstream>

namespace vantorel
{

namespace
{
    constexpr int shutdownCloseWaitMs = 2000;
}

// An empty factory selects the standard types. Both routes get the engine path and the JACK MIDI
// receiver, so a custom factory can build devices that call the engine directly.
void AudioDevices::DeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    (factory ? factory : standardTypes) (types, enginePath, jackMidiReceiver);
}

void AudioDevices::standardTypes (juce::OwnedArray<juce::AudioIODeviceType>& types, juce::AudioIODeviceCallback& enginePath,
                                  JackAudioDevices::MidiReceiver* jackMidi)
{
    // JUCE's types for this platform, with the engine's own JACK type in place of JUCE's, first:
    // a JACK server that runs is the user's choice of audio system (the manager starts on the
    // first type that lists devices), and ALSA's default may be PipeWire or PulseAudio with no
    // daemon behind it.
    types.add (JackAudioDevices::createType (jackMidi, &enginePath).release());
    if (auto* alsa = juce::AudioIODeviceType::createAudioIODeviceType_ALSA())
        types.add (alsa);
}

AudioDevices::AudioDevices (juce::File settingsFile, TypeFactory factory, JackAudioDevices::MidiReceiver* jackMidi)
    : deviceManager (factory, enginePath, jackMidi),
      audioSettingsFile (std::move (settingsFile))
{
    if (! factory)
        watchdog = std::make_unique<DeviceWatchdog> (deviceManager, enginePath, [this] (StallDetector::Change change) { stallChanged (change); });
}

AudioDevices::~AudioDevices()
{
    // The device must stop while the manager and the engine path still exist, and members are
    // destroyed only after this body.
    shutdownAudio();
}

//==============================================================================
void AudioDevices::initialise (juce::AudioSource& source)
{
    // The source comes first, since the device may ask for blocks as soon as it is open.
    enginePath.setSource (&source);
    // The manager tells the path of every start and stop; the blocks of JUCE's devices reach it
    // through the manager, those of the engine's own devices straight.
    deviceManager.addAudioCallback (&enginePath);
    openDevice();
}

void AudioDevices::openDevice()
{
    std::unique_ptr<juce::XmlElement> savedState;
    if (audioSettingsFile.getFullPathName().isNotEmpty())
    {
        savedState = juce::parseXML (audioSettingsFile);
        if (savedState == nullptr)
            writeToLog ("Could not read audio settings from " + audioSettingsFile.getFullPathName(), logError);
    }

    writeToLog ("Initializing Device Manager...", logVerbose);
    const auto preferred = preferredSetup();
    const auto error = deviceManager.initialise (EngineAudioPath::defaultInputChannels, EngineAudioPath::defaultOutputChannels, savedState.get(), true, {}, &preferred);
    if (error.isNotEmpty())
        writeToLog ("Audio device: " + error, logError);
    // The manager gives up after one device (and says nothing when no type lists any).
    const auto failures = fallBackIfNoDevice ({});
    if (failures.isNotEmpty())
        writeToLog ("No audio device could be opened: " + failures, logError);
    writeToLog ("Done", logVerbose);
}

juce::AudioDeviceManager::AudioDeviceSetup AudioDevices::preferredSetup()
{
    juce::AudioDeviceManager::AudioDeviceSetup preferred;
    // PipeWire's graph and most sound cards run at 48 kHz: a device that offers that rate opens
    // at it rather than at the lowest rate from 44.1 kHz up (which PipeWire would resample).
    // A device without it, or a JACK server, opens at its own.
    preferred.sampleRate = 48000;
    preferred.bufferSize = 256;
    preferred.useDefaultInputChannels = true;
    preferred.useDefaultOutputChannels = true;
    return preferred;
}

juce::String AudioDevices::fallBackIfNoDevice (const juce::String& attempt)
{
    if (DeviceChoice::isOpen (deviceManager))
        return {};
    auto setup = preferredSetup();
    if (lastOpenSetup.bufferSize > 0)
        setup.bufferSize = lastOpenSetup.bufferSize;
    const auto failures = choice.openFirstThatOpens (setup);
    if (failures.isEmpty())
        return {};
    return attempt.isEmpty() ? failures : attempt + "; " + failures;
}

void AudioDevices::shutdownAudio()
{
    messageThread.close();
    if (watchdog != nullptr)
        watchdog->stop();
    // Every block short from here on, so that the device stops within a period or so.
    enginePath.silenceForShutdown();
    deviceManager.closeAudioDevice();
    stopTimer();
    // The engine's last JACK client is closed before the process goes on to end.
    JackClient::waitForBackgroundCloses (shutdownCloseWaitMs);
    // Only with no device running: the manager would release the path under a running block.
    deviceManager.removeAudioCallback (&enginePath);
    enginePath.detach();
}

int AudioDevices::getXRunCount() const
{
    // The manager's own load measure is not fed: no engine block goes through it.
    const auto* device = deviceManager.getCurrentAudioDevice();
    return std::max (0, device != nullptr ? device->getXRunCount() : 0) + enginePath.getOverrunCount() + enginePath.getUncountedDropouts();
}

//==============================================================================
void AudioDevices::startWatching (Publish publishMessage)
{
    publish = std::move (publishMessage);
    snapshot.collectHosts();
    devicesChanged();
    if (watchdog != nullptr)
        watchdog->start();
}

void AudioDevices::stallChanged (StallDetector::Change change)
{
    using Change = StallDetector::Change;
    auto* device = deviceManager.getCurrentAudioDevice();
    const auto name = device != nullptr ? device->getTypeName() + " \"" + device->getName() + "\"" : juce::String ("The audio device");
    snapshot.setDeviceStalled (watchdog->isStalled());
    switch (change)
    {
        case Change::stalled:
            writeToLog (name + " stopped calling the engine: counted as gone, opening it again", logError);
            devicesChanged();   // the rate goes to 0
            break;
        case Change::stillStalled:
            writeToLog (name + " still calls the engine for no block: opening it again", logWarning);
            break;
        case Change::flowing:
            writeToLog (name + " calls the engine again", logInfo);
            devicesChanged();
            return;
        case Change::gone:
            devicesChanged();
            return;
        case Change::none:
            return;
    }
    // Its server may still be there: a new client (or device) plays where the old one stalled.
    retryBackoffMs = (int) StallDetector::firstRetryMs;
    reopenStalledDevice();
}

void AudioDevices::reopenStalledDevice()
{
    const auto failures = reopen ("Reopening the stalled audio device");
    if (failures.isEmpty())
        return;
    writeToLog ("No audio device could be opened: " + failures, logError);
    // Only a server that is still there and does not answer yet is tried again; one that is
    // gone waits for the host's restartAudio.
    if (! JackClient::waitForBackgroundCloses (0) || JackClient::isOpenPending())
    {
        startTimer (retryBackoffMs);
        retryBackoffMs = (int) std::min (2.0 * retryBackoffMs, StallDetector::maximumRetryMs);
    }
}

void AudioDevices::timerCallback()
{
    stopTimer();
    if (! DeviceChoice::isOpen (deviceManager))
        reopenStalledDevice();
}

void AudioDevices::devicesChanged()
{
    // Must run while the device is open, because restartAudio may later need this setup when JUCE
    // has lost it.
    rememberOpenDevice();
    midiDevices.followAudioDevice();
    // The update stands before the publish test so that the snapshot stays current even without a
    // publisher.
    if (snapshot.updateAudioDeviceList() && publish)
        publish ("{\"msg\":\"audioStatusChange\",\"devices\":" + snapshot.getDevicesJson (true, false) + "}");

    // Both lists are updated before the test. Calling them inside the || would skip the outputs
    // whenever the inputs changed, and leave that difference for a later round.
    const bool inputsChanged = snapshot.updateMidiDeviceList (true);
    const bool outputsChanged = snapshot.updateMidiDeviceList (false);
    if ((inputsChanged || outputsChanged) && publish)
        publish ("{\"msg\":\"midiStatusChange\",\"devices\":" + snapshot.getDevicesJson (false, true) + "}");

    saveSettings();
}

void AudioDevices::saveSettings()
{
    const auto path = audioSettingsFile.getFullPathName();
    if (path.isEmpty())
        return;
    // Null until a choice was made that JUCE counts as explicit; the file then keeps what it has.
    const auto state = deviceManager.createStateXml();
    if (state == nullptr)
        return;
    if (state->writeTo (audioSettingsFile))
        writeToLog ("Wrote audio settings to " + path, logInfo);
    else
        writeToLog ("Could not write audio settings to " + path, logError);
}

//==============================================================================
DeviceOutcome AudioDevices::setDevices (const juce::String* audioInput, const juce::String* audioOutput,
                                        const juce::String* midiInput, const juce::String* midiPlayback, bool allMidiInputs)
{
    return messageThread.callFor<DeviceOutcome> ([&]
    {
        DeviceOutcome outcome;
        const auto error = setDevicesOnMessageThread (audioInput, audioOutput, midiInput, midiPlayback, allMidiInputs, outcome.notOpened);
        if (error.isNotEmpty())
            outcome.result = juce::Result::fail (error);
        return outcome;
    }, DeviceOutcome { juce::Result::fail ("shuttingDown"), {} });
}

juce::String AudioDevices::setDevicesOnMessageThread (const juce::String* audioInput, const juce::String* audioOutput,
                                                      const juce::String* midiInput, const juce::String* midiPlayback,
                                                      bool allMidiInputs, juce::String& notOpened)
{
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    if (type == nullptr)
        return "noAudioHost";

    // An input nobody has is refused as an audio device nobody has is, before anything changes.
    if (midiInput != nullptr && midiInput->isNotEmpty() && ! allMidiInputs)
    {
        const auto inputs = midiDevices.getAvailableDevices (true);
        if (std::none_of (inputs.begin(), inputs.end(), [&] (const auto& device) { return *midiInput == device.name || *midiInput == device.identifier; }))
            return "No such MIDI input: " + *midiInput;
    }

    auto setup = deviceManager.getAudioDeviceSetup();
    const bool separate = type->hasSeparateInputsAndOutputs();

    const auto chooseDevice = [&] (const juce::String& name, bool isInput, juce::String& target)
    {
        writeRawToLog (juce::String (isInput ? "Setting input to " : "Setting output to ")
                       + (name.isEmpty() ? juce::String ("[default]") : name));
        if (name.isNotEmpty())
        {
            target = name;
        }
        else
        {
            target = type->getDeviceNames (isInput)[type->getDefaultDeviceIndex (isInput)];
            writeRawToLog ("  -> " + target);
        }
    };

    if (audioInput != nullptr)
    {
        chooseDevice (*audioInput, true, setup.inputDeviceName);
        if (! separate)
            setup.outputDeviceName = setup.inputDeviceName;
    }
    if (audioOutput != nullptr)
    {
        chooseDevice (*audioOutput, false, setup.outputDeviceName);
        if (! separate)
            setup.inputDeviceName = setup.outputDeviceName;
    }

    bool midiChanged = false;
    if (allMidiInputs)
    {
        writeToLog ("Setting all MIDI inputs", logDebug);
        for (const auto& device : midiDevices.getAvailableDevices (true))
            midiDevices.setInputEnabled (device.identifier, true);
        midiChanged = true;
    }
    else if (midiInput != nullptr)
    {
        writeToLog ("Setting MIDI input to " + *midiInput, logDebug);
        for (const auto& device : midiDevices.getAvailableDevices (true))
            midiDevices.setInputEnabled (device.identifier, *midiInput == device.name || *midiInput == device.identifier);
        midiChanged = true;
    }

    if (midiPlayback != nullptr)
    {
        writeRawToLog ("Setting MIDI playback to " + *midiPlayback);
        if (midiPlayback->isEmpty())
        {
            deviceManager.setDefaultMidiOutputDevice ({});
        }
        else
        {
            for (const auto& device : midiDevices.getAvailableDevices (false))
            {
                if (*midiPlayback == device.name || *midiPlayback == device.identifier)
                {
                    deviceManager.setDefaultMidiOutputDevice (device.identifier);
                    break;
                }
            }
        }
        midiChanged = true;
    }

    if (audioInput != nullptr || audioOutput != nullptr)
    {
        rememberOpenDevice();
        const auto error = deviceManager.setAudioDeviceSetup (setup, true);
        if (DeviceChoice::isOpen (deviceManager))
        {
            if (error.isEmpty())
                snapshot.updateAudioDeviceList();
        }
        else
        {
            // The manager closed the device before it refused the new one (or the host has no
            // device to name): the one that played comes back, or the next that opens.
            reopenLastDevice();
            const auto asked = setup.outputDeviceName.isNotEmpty() ? setup.outputDeviceName : setup.inputDeviceName;
            notOpened = fallBackIfNoDevice (asked.isEmpty() ? type->getTypeName() + ": no devices"
                                                            : type->getTypeName() + " \"" + asked + "\": "
                                                                  + (error.isNotEmpty() ? error : juce::String ("did not open")));
        }
        return error;
    }
    if (! midiChanged)
        writeRawToLog ("setDevices called with no changes!");
    return {};
}

DeviceOutcome AudioDevices::setAudioHost (const juce::String& host)
{
    if (! snapshot.getHosts().contains (host))   // exact: StringArray::contains is case-sensitive
        return { juce::Result::fail ("noSuchHost"), {} };
    return messageThread.callFor<DeviceOutcome> ([&]
    {
        // Its devices are looked for again (a JACK server may have started since), and when the
        // host was current already but nothing plays, its devices are opened.
        if (auto* type = choice.findType (host))
            type->scanForDevices();
        deviceManager.setCurrentAudioDeviceType (host, true);
        DeviceOutcome outcome;
        if (! DeviceChoice::isOpen (deviceManager))
            outcome.notOpened = choice.openFirstThatOpens (preferredSetup(), host);
        return outcome;
    }, DeviceOutcome {});
}

DeviceOutcome AudioDevices::setAudioSettings (double sampleRate, int bufferSize)
{
    return messageThread.callFor<DeviceOutcome> ([&]
    {
        rememberOpenDevice();
        auto setup = deviceManager.getAudioDeviceSetup();
        if (sampleRate >= 0)
            setup.sampleRate = sampleRate;
        if (bufferSize >= 0)
            setup.bufferSize = bufferSize;
        // A refused setup leaves the device as it was (the host asks for the settings to see),
        // unless the manager closed it on the way: then it is opened as it was.
        DeviceOutcome outcome;
        const auto error = deviceManager.setAudioDeviceSetup (setup, true);
        if (! DeviceChoice::isOpen (deviceManager))
        {
            reopenLastDevice();
            outcome.notOpened = fallBackIfNoDevice (error);
        }
        return outcome;
    }, DeviceOutcome {});
}

DeviceOutcome AudioDevices::restartAudio()
{
    return messageThread.callFor<DeviceOutcome> ([this]
    {
        DeviceOutcome outcome;
        stopTimer();   // the host's restart replaces one after a stall
        outcome.notOpened = reopen ("restartAudio");
        return outcome;
    }, DeviceOutcome {});
}

juce::String AudioDevices::reopen (const juce::String& who)
{
    if (deviceManager.getCurrentAudioDevice() != nullptr)
    {
        writeRawToLog (who + ": Closing audio device...");
        rememberOpenDevice();
        deviceManager.closeAudioDevice();
    }
    else
    {
        writeRawToLog (who + ": no current audio device so nothing to close");
    }
    writeRawToLog (who + ": Restarting...");
    // The host's device list may be from a time its server was gone (JACK): look again, so
    // that a server that came back is found.
    if (auto* type = deviceManager.getCurrentDeviceTypeObject())
        type->scanForDevices();
    reopenLastDevice();
    // Nothing played before, or it does not open now: the first that opens (a JACK server
    // that started since, say).
    const auto failures = fallBackIfNoDevice ({});
    writeRawToLog (who + ": Done");
    return failures;
}

void AudioDevices::rememberOpenDevice()
{
    // Without an open device the last good setup is kept, so failed attempts to reopen do not
    // erase it.
    if (deviceManager.getCurrentAudioDevice() != nullptr)
        lastOpenSetup = deviceManager.getAudioDeviceSetup();
}

void AudioDevices::reopenLastDevice()
{
    // JUCE forgets the device's names when reopening it fails (its server was gone), and then
    // restarts nothing ever after; the names of the device that last ran are kept here.
    const auto setup = deviceManager.getAudioDeviceSetup();
    if (deviceManager.getCurrentAudioDevice() == nullptr && setup.inputDeviceName.isEmpty() && setup.outputDeviceName.isEmpty())
    {
        if (lastOpenSetup.outputDeviceName.isNotEmpty() || lastOpenSetup.inputDeviceName.isNotEmpty())
            deviceManager.setAudioDeviceSetup (lastOpenSetup, false);
        return;
    }
    deviceManager.restartLastAudioDevice();
}

std::string AudioDevices::getAudioSettingsJson()
{
    // Reading on the message thread keeps the four values from one moment; "{}" is the answer when
    // the call cannot run.
    return messageThread.callFor<std::string> ([this]
    {
        const auto setup = deviceManager.getAudioDeviceSetup();
        std::ostringstream out;
        out << "{\"inputDevice\":";
        quote (out, setup.inputDeviceName.toStdString());
        out << ",\"outputDevice\":";
        quote (out, setup.outputDeviceName.toStdString());
        out << ",\"bufferSize\":" << setup.bufferSize << ",\"sampleRate\":" << setup.sampleRate << '}';
        return out.str();
    }, "{}");
}

} // namespace vantorel
