#pragma once
// Which audio device the engine opens when nothing chosen opens: a running JACK server first
// (JACK2's, or PipeWire's JACK), then ALSA's default device (a sound card, or PipeWire and
// PulseAudio through their ALSA plugins), then the other devices, each type's default first; the
// first that opens is kept. Message thread, on the device manager; opening may take a moment per
// device that is tried.

#include <juce_audio_devices/juce_audio_devices.h>

namespace vantorel
{

class DeviceChoice
{
public:
    /** One device to try: its type (host) and device names. */
    struct Candidate
    {
        juce::String type, input, output;
    };

    explicit DeviceChoice (juce::AudioDeviceManager& manager) : deviceManager (manager) {}

    /** A device is open (and not only made). */
    static bool isOpen (juce::AudioDeviceManager& manager);

    /** Tries the candidates in order (those of onlyType alone when given) with the preferred
        setup's other settings, until one opens. Empty when one opened; otherwise what was tried
        and why it did not open, one "host device: reason" after the other. */
    juce::String openFirstThatOpens (const juce::AudioDeviceManager::AudioDeviceSetup& preferred,
                                     const juce::String& onlyType = {});

    /** The manager's type of that name, or null. */
    juce::AudioIODeviceType* findType (const juce::String& name) const;

    /** The devices to try, in order; the hosts without any device are named in unavailable. */
    juce::Array<Candidate> candidates (const juce::String& onlyType, juce::StringArray& unavailable);

    /** The JACK type comes first among the hosts. */
    static constexpr const char* jackType = "JACK";

private:
    /** Empty when it opened; otherwise why not. */
    juce::String tryOpen (const Candidate& candidate, const juce::AudioDeviceManager::AudioDeviceSetup& preferred);

    juce::AudioDeviceManager& deviceManager;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceChoice)
};

} // namespace vantorel
