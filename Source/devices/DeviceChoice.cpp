/*
 * Turns the audio hosts of the device manager into an ordered list of devices and tries them one
 * after another until one is open. candidates() scans the hosts and notes those without devices,
 * and openFirstThatOpens() passes its list to tryOpen() entry by entry and gathers the reasons of
 * those that failed. The open device and the selected host live in the manager, so each attempt
 * starts from what the one before left there.
 */
#include "devices/DeviceChoice.h"

#include <algorithm>

namespace vantorel
{

bool DeviceChoice::isOpen (juce::AudioDeviceManager& manager)
{
    auto* device = manager.getCurrentAudioDevice();
    return device != nullptr && device->isOpen();
}

juce::AudioIODeviceType* DeviceChoice::findType (const juce::String& name) const
{
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (type->getTypeName() == name)
            return type;
    return nullptr;
}

juce::Array<DeviceChoice::Candidate> DeviceChoice::candidates (const juce::String& onlyType, juce::StringArray& unavailable)
{
    juce::Array<juce::AudioIODeviceType*> types;
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (onlyType.isEmpty() || type->getTypeName() == onlyType)
            types.add (type);
    // JACK first wherever the manager has it.
    std::stable_partition (types.begin(), types.end(), [] (auto* type) { return type->getTypeName() == jackType; });

    juce::Array<Candidate> found;
    for (auto* type : types)
    {
        const auto name = type->getTypeName();
        const bool isJack = name == jackType;
        // The names and default indexes below come from the last scan, so the scan has to run
        // first.
        type->scanForDevices();
        const auto outputs = type->getDeviceNames (false), inputs = type->getDeviceNames (true);
        if (outputs.isEmpty() && inputs.isEmpty())
        {
            unavailable.add (name + (isJack ? ": no server running" : ": no devices"));
            continue;
        }

        // An index outside the list gives an empty name, so a host with inputs only still yields a
        // candidate, with an empty output.
        const auto defaultOutput = outputs[type->getDefaultDeviceIndex (false)];
        const auto defaultInput = inputs[type->getDefaultDeviceIndex (true)];
        found.add ({ name, defaultInput, defaultOutput });
        // JACK's devices are the clients of one server: its default stands for the server.
        if (isJack)
            continue;
        // With separate lists an output is paired with the input of the same name, or with none.
        // Outputs "default", "A", "B" and inputs "default", "A" give the outputs "A" with input
        // "A" and "B" without input, after the default pair.
        const bool separate = type->hasSeparateInputsAndOutputs();
        for (const auto& output : outputs)
            if (output != defaultOutput)
                found.add ({ name, ! separate || inputs.contains (output) ? output : juce::String(), output });
    }
    return found;
}

juce::String DeviceChoice::openFirstThatOpens (const juce::AudioDeviceManager::AudioDeviceSetup& preferred, const juce::String& onlyType)
{
    juce::StringArray failures;
    // The list is complete before the first attempt, so the hosts without devices come first in
    // the failures.
    for (const auto& candidate : candidates (onlyType, failures))
    {
        const auto reason = tryOpen (candidate, preferred);
        if (reason.isEmpty())
            return {};
        failures.add (reason);
    }
    // Only an empty list of hosts gets here without a failure.
    if (failures.isEmpty())
        failures.add (onlyType.isEmpty() ? juce::String ("no audio host") : onlyType + ": no such host");
    return failures.joinIntoString ("; ");
}

juce::String DeviceChoice::tryOpen (const Candidate& candidate, const juce::AudioDeviceManager::AudioDeviceSetup& preferred)
{
    const auto opensCandidate = [&]
    {
        const auto setup = deviceManager.getAudioDeviceSetup();
        return isOpen (deviceManager) && setup.inputDeviceName == candidate.input && setup.outputDeviceName == candidate.output;
    };

    if (deviceManager.getCurrentAudioDeviceType() != candidate.type)
    {
        // With no device open the manager switches at once (it waits a moment after closing one),
        // and opens the type's default device.
        deviceManager.closeAudioDevice();
        deviceManager.setCurrentAudioDeviceType (candidate.type, false);
    }

    juce::String error;
    // Switching the host may already have opened this very pair, which is then not opened a second
    // time.
    if (! opensCandidate())
    {
        auto setup = preferred;
        setup.inputDeviceName = candidate.input;
        setup.outputDeviceName = candidate.output;
        error = deviceManager.setAudioDeviceSetup (setup, false);
    }
    if (isOpen (deviceManager))
        return {};
    const auto device = candidate.output.isNotEmpty() ? candidate.output : candidate.input;
    // JUCE's longer texts come in paragraphs.
    const auto reason = error.replace ("\n\n", " ").replace ("\n", " ").trim();
    // Reads, for example, ALSA "default": did not open.
    return candidate.type + " \"" + device + "\": " + (reason.isNotEmpty() ? reason : juce::String ("did not open"));
}

} // namespace vantorel
