#pragma once
// What the engine tells the host about its devices: the audio hosts, the devices of the current
// host, the open device's settings, latencies and channels, and the MIDI inputs and outputs.
// Refreshed on the message thread after every change the device manager broadcasts; read as
// JSON on the responder thread ("devices") and the message thread (status messages). The audio
// part is guarded by deviceListLock, each MIDI list by its own lock.

#include "devices/MidiDevices.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>
#include <string>

namespace vantorel
{

struct AudioDeviceInfoA
{
    juce::String name;
    std::uint32_t transportType = 0;
    std::uint32_t sourceName = 0;

    bool operator== (const AudioDeviceInfoA& other) const noexcept
    {
        return name == other.name && transportType == other.transportType && sourceName == other.sourceName;
    }
    bool operator!= (const AudioDeviceInfoA& other) const noexcept { return ! operator== (other); }
};

struct AudioChannelInfo
{
    juce::String name;
    bool active = false;
};

struct MidiDeviceListEntry : juce::ReferenceCountedObject
{
    explicit MidiDeviceListEntry (juce::MidiDeviceInfo info) : deviceInfo (std::move (info)) {}

    juce::MidiDeviceInfo deviceInfo;
    using Ptr = juce::ReferenceCountedObjectPtr<MidiDeviceListEntry>;
};

using MidiDeviceList = juce::ReferenceCountedArray<MidiDeviceListEntry, juce::CriticalSection>;

class DeviceSnapshot
{
public:
    DeviceSnapshot (juce::AudioDeviceManager& manager, MidiDevices& midiDevices);

    /** Message thread, once: the names of the manager's device types. */
    void collectHosts();
    const juce::StringArray& getHosts() const noexcept { return hosts; }

    /** Any thread: the snapshot as JSON, audio and MIDI parts as asked. */
    std::string getDevicesJson (bool audio, bool midi) const;

    /** Message thread: true when something reportable changed. */
    bool updateAudioDeviceList();
    /** Message thread: a device that stopped calling the engine counts as gone until it calls
        again (the next refresh shows it so). */
    void setDeviceStalled (bool stalled) noexcept { deviceStalled = stalled; }
    /** Message thread: true when the list changed; new inputs are all enabled. */
    bool updateMidiDeviceList (bool isInput);

    /** The devices of the current host (the caller makes sure there is one). */
    static juce::Array<AudioDeviceInfoA> getAudioInputs (juce::AudioDeviceManager& manager);
    static juce::Array<AudioDeviceInfoA> getAudioOutputs (juce::AudioDeviceManager& manager);

    // No CoreAudio here: no device has an id, a transport type or a data source.
    static std::uint32_t getAudioDeviceIDFromName (const juce::String&) { return 0; }
    static std::uint32_t getDeviceTransportType (std::uint32_t) { return 0; }
    static std::uint32_t getDeviceSourceName (std::uint32_t, bool) { return 0; }

private:
    static juce::Array<AudioDeviceInfoA> getAudioDevices (juce::AudioDeviceManager& manager, bool isInput);

    bool hasMidiDeviceListChanged (const juce::Array<juce::MidiDeviceInfo>& available, bool isInput) const;
    void closeUnpluggedMidiDevices (const juce::Array<juce::MidiDeviceInfo>& available, bool isInput);
    MidiDeviceListEntry::Ptr findMidiDevice (const juce::MidiDeviceInfo& device, bool isInput) const;
    MidiDeviceList& midiList (bool isInput) noexcept { return isInput ? midiInputs : midiOutputs; }
    const MidiDeviceList& midiList (bool isInput) const noexcept { return isInput ? midiInputs : midiOutputs; }

    juce::AudioDeviceManager& deviceManager;
    MidiDevices& midiDevices;

    juce::CriticalSection deviceListLock;
    juce::StringArray hosts;
    juce::String currentHost;
    bool separateInputsAndOutputs = false;
    juce::Array<AudioDeviceInfoA> audioInputs, audioOutputs;
    juce::String currentAudioInput, currentAudioOutput;
    double currentSampleRate = 0;
    int currentBufferSize = 0;
    int currentInputLatency = 0, currentOutputLatency = 0, currentLatency = 0;
    juce::Array<AudioChannelInfo> audioInputChannels, audioOutputChannels;
    MidiDeviceList midiInputs, midiOutputs;
    bool deviceStalled = false;   // message thread

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceSnapshot)
};

} // namespace vantorel
