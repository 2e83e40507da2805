/*
 * Opens the audio and MIDI devices through a JUCE device manager, lets callers change or restart
 * them, and publishes changes as JSON. The engine path gets its source and is registered with the
 * manager before a device is opened; from then on blocks run through that path. Each look at the
 * devices compares them with a stored snapshot, publishes what differs and saves the manager's
 * state. Requests to change or restart devices are carried out on the message thread, which
 * shutdown closes to them before it stops the device.
 */
#include "devices/AudioDevices.h"

#include "devices/JackAudioDevices.h"

#include "util/Misc.h"

#include <algorithm>
#include <sstream>

// An empty factory selects the standard types. Both routes get the engine path and the JACK MIDI
// receiver, so a custom factory can build devices that call the engine directly.
void AudioDevices::DeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    (factory ? factory : standardTypes) (types, enginePath, jackMidiReceiver);
}

void AudioDevices::standardTypes (juce::OwnedArray<juce::AudioIODeviceType>& types, juce::AudioIODeviceCallback& enginePath,
                                  JackAudioDevices::MidiReceiver* jackMidi)
{
    // JUCE's types for this platform, with the engine's own JACK type in place of JUCE's.
    if (auto* alsa = juce::AudioIODeviceType::createAudioIODeviceType_ALSA())
        types.add (alsa);
    // The array owns its types, hence the release. ALSA is added first because JUCE starts with
    // the first type in the list.
    types.add (JackAudioDevices::createType (jackMidi, &enginePath).release());
}

// Opens nothing yet; initialise does that once there is a source to play.
AudioDevices::AudioDevices (juce::File settingsFile, TypeFactory factory, JackAudioDevices::MidiReceiver* jackMidi)
    : deviceManager (std::move (factory), enginePath, jackMidi),
      audioSettingsFile (std::move (settingsFile))
{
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
    // An empty path means that settings are not kept. Without saved state, whether for that reason
    // or because the file is missing or malformed, the preferred setup below applies.
    if (audioSettingsFile.getFullPathName().isNotEmpty())
    {
        savedState = juce::parseXML (audioSettingsFile);
        if (savedState == nullptr)
            writeToLog ("Could not read audio settings from " + audioSettingsFile.getFullPathName(), logError);
    }

    writeToLog ("Initializing Device Manager...", logVerbose);
    juce::AudioDeviceManager::AudioDeviceSetup preferred;
    // Zero asks for no particular rate, so JUCE picks one that the device offers.
    preferred.sampleRate = 0;
    preferred.bufferSize = 256;
    preferred.useDefaultInputChannels = true;
    preferred.useDefaultOutputChannels = true;
    // Up to 4 inputs and 2 outputs; the true lets JUCE fall back to a default device when the
    // saved one fails to open. An error is only logged, and the engine goes on without a device.
    const auto error = deviceManager.initialise (4, 2, savedState.get(), true, {}, &preferred);
    if (error.isNotEmpty())
        writeToLog ("Audio device: " + error, logError);
    writeToLog ("Done", logVerbose);
}

void AudioDevices::shutdownAudio()
{
    // Closed first, so that a request from another thread cannot reopen the device during the
    // steps below.
    messageThread.close();
    // Every block short from here on, so that the device stops within a period or so.
    enginePath.close();
    deviceManager.closeAudioDevice();
    // Only with no device running: the manager would release the path under a running block.
    deviceManager.removeAudioCallback (&enginePath);
    enginePath.detach();
}

int AudioDevices::getXRunCount() const
{
    // The manager's own load measure is not fed: no engine block goes through it.
    const auto* device = deviceManager.getCurrentAudioDevice();
    // JUCE devices that cannot count report -1, which must not reduce the sum: -1 with 3 overruns
    // gives 3, not 2. With no device open, the path's overruns stand alone.
    return std::max (0, device != nullptr ? device->getXRunCount() : 0) + enginePath.getOverrunCount();
}

//==============================================================================
void AudioDevices::startWatching (Publish publishMessage)
{
    publish = std::move (publishMessage);
    snapshot.collectHosts();
    devicesChanged();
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
juce::Result AudioDevices::setDevices (const juce::String* audioInput, const juce::String* audioOutput,
                                       const juce::String* midiInput, const juce::String* midiPlayback, bool allMidiInputs)
{
    // Capturing by reference works because the call waits for its result. An empty string means
    // success, and "shuttingDown" is the answer when the work cannot run.
    const auto error = messageThread.callFor<juce::String> ([&]
    {
        return setDevicesOnMessageThread (audioInput, audioOutput, midiInput, midiPlayback, allMidiInputs);
    }, "shuttingDown");
    return error.isEmpty() ? juce::Result::ok() : juce::Result::fail (error);
}

// A null pointer leaves that device alone, while an empty audio name selects the default. MIDI
// changes are made before the audio setup is tried, so they stay even if the audio setup is
// refused.
juce::String AudioDevices::setDevicesOnMessageThread (const juce::String* audioInput, const juce::String* audioOutput,
                                                      const juce::String* midiInput, const juce::String* midiPlayback,
                                                      bool allMidiInputs)
{
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    if (type == nullptr)
        return "noAudioHost";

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
            // Without devices the index is out of range and StringArray yields an empty name,
            // which JUCE takes as no device.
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
        // On a host without separate devices the output wins: input "A" and output "B" first set
        // both names to "A", then both to "B".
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
        // Every other input is switched off, so a name that matches nothing disables them all.
        // Devices sharing the name are all enabled.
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
                // The first match is taken, as there is one default output; without a match the
                // present output stays.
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
        // The true marks this as an explicit choice, which JUCE then includes in the saved state.
        // Updating the snapshot on success keeps the next devicesChanged from publishing this same
        // change again.
        const auto error = deviceManager.setAudioDeviceSetup (setup, true);
        if (error.isEmpty())
            snapshot.updateAudioDeviceList();
        return error;
    }
    if (! midiChanged)
        writeRawToLog ("setDevices called with no changes!");
    return {};
}

juce::Result AudioDevices::setAudioHost (const juce::String& host)
{
    if (! snapshot.getHosts().contains (host))   // exact: StringArray::contains is case-sensitive
        return juce::Result::fail ("noSuchHost");
    // The result says only that the host is known, not that one of its devices opened.
    messageThread.call ([&] { deviceManager.setCurrentAudioDeviceType (host, true); });
    return juce::Result::ok();
}

void AudioDevices::setAudioSettings (double sampleRate, int bufferSize)
{
    messageThread.call ([&]
    {
        auto setup = deviceManager.getAudioDeviceSetup();
        // Negative means keep: -1 and 512 change only the buffer size. Zero is passed on and
        // leaves the choice to JUCE.
        if (sampleRate >= 0)
            setup.sampleRate = sampleRate;
        if (bufferSize >= 0)
            setup.bufferSize = bufferSize;
        // A refused setup leaves the device as it was; the host asks for the settings to see.
        deviceManager.setAudioDeviceSetup (setup, true);
    });
}

void AudioDevices::restartAudio()
{
    messageThread.call ([this]
    {
        if (deviceManager.getCurrentAudioDevice() != nullptr)
        {
            writeRawToLog ("restartAudio: Closing audio device...");
            // Before closing, since afterwards there is no current device and nothing would be
            // stored.
            rememberOpenDevice();
            deviceManager.closeAudioDevice();
        }
        else
        {
            writeRawToLog ("restartAudio: no current audio device so nothing to close");
        }
        writeRawToLog ("restartAudio: Restarting...");
        // The host's device list may be from a time its server was gone (JACK): look again, so
        // that a server that came back is found.
        if (auto* type = deviceManager.getCurrentDeviceTypeObject())
            type->scanForDevices();
        reopenLastDevice();
        writeRawToLog ("restartAudio: Done");
    });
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
    if (deviceManager.getCurrentAudioDevice() == nullptr && setup.inputDeviceName.isEmpty()
        && setup.outputDeviceName.isEmpty() && lastOpenSetup.outputDeviceName.isNotEmpty())
    {
        // The false keeps this from counting as a new explicit choice, so the settings to be saved
        // stay as they were.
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
