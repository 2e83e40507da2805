/*
 * Plays one audio source through a JUCE device manager, with a gate in between that can turn the
 * output to silence at once. initialise() connects source, gate, player and device in that order,
 * and shutdownAudio() takes them apart, also from the destructor. The source must outlive that
 * shutdown, because detaching the gate releases the source's resources.
 */
#include "AudioDevices.h"

#include "Utilities/Misc.h"

void AudioDevices::DeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    // A given factory replaces the platform's device types altogether; it does not add to them.
    if (factory)
        factory (types);
    else
        juce::AudioDeviceManager::createAudioDeviceTypes (types);
}

AudioDevices::AudioDevices (juce::File settingsFile, TypeFactory factory)
    : deviceManager (std::move (factory)),
      audioSettingsFile (std::move (settingsFile))
{
}

AudioDevices::~AudioDevices()
{
    shutdownAudio();
}

void AudioDevices::Gate::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    source->prepareToPlay (samplesPerBlockExpected, sampleRate);
}

void AudioDevices::Gate::releaseResources() { source->releaseResources(); }

void AudioDevices::Gate::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (open.load (std::memory_order_acquire))
        source->getNextAudioBlock (info);
    else
        info.clearActiveBufferRegion();
}

//==============================================================================
void AudioDevices::initialise (juce::AudioSource& source)
{
    // The pointer is set before the gate opens, so an audio callback that sees it open also sees
    // the source.
    gate.source = &source;
    gate.open = true;
    deviceManager.addAudioCallback (&audioSourcePlayer);
    audioSourcePlayer.setSource (&gate);
    openDevice();
}

void AudioDevices::openDevice()
{
    std::unique_ptr<juce::XmlElement> savedState;
    if (audioSettingsFile.getFullPathName().isNotEmpty())
    {
        // A missing or unreadable file gives null, which is logged and then treated as having no
        // saved state.
        savedState = juce::parseXML (audioSettingsFile);
        if (savedState == nullptr)
            writeToLog ("Could not read audio settings from " + audioSettingsFile.getFullPathName(), logError);
    }

    writeToLog ("Initializing Device Manager...", logVerbose);
    juce::AudioDeviceManager::AudioDeviceSetup preferred;
    // Zero leaves the sample rate to JUCE. 256 samples last about 5.3 ms at 48 kHz.
    preferred.sampleRate = 0;
    preferred.bufferSize = 256;
    preferred.useDefaultInputChannels = true;
    preferred.useDefaultOutputChannels = true;
    const auto error = deviceManager.initialise (4, 2, savedState.get(), true, {}, &preferred);
    if (error.isNotEmpty())
        writeToLog ("Audio device: " + error, logError);
    writeToLog ("Done", logVerbose);
}

void AudioDevices::shutdownAudio()
{
    // First make every callback short, so that the locks below are free most of each period.
    gate.open = false;
    // Does nothing when no source is set, so a second shutdown is harmless.
    audioSourcePlayer.setSource (nullptr);
    deviceManager.removeAudioCallback (&audioSourcePlayer);
    deviceManager.closeAudioDevice();
}
