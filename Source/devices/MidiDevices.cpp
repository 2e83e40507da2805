#include "devices/MidiDevices.h"

#include "devices/JackAudioDevices.h"

namespace vantorel
{

MidiDevices::MidiDevices (juce::AudioDeviceManager& manager) : deviceManager (manager) {}

juce::Array<juce::MidiDeviceInfo> MidiDevices::getAvailableDevices (bool isInput) const
{
    auto devices = platformList ? platformList (isInput)
                                : (isInput ? juce::MidiInput::getAvailableDevices() : juce::MidiOutput::getAvailableDevices());
    if (isInput)
        devices.addArray (JackAudioDevices::getMidiSources (deviceManager.getCurrentAudioDevice()));
    return devices;
}

void MidiDevices::setInputEnabled (const juce::String& identifier, bool enabled)
{
    if (JackAudioDevices::setMidiSourceEnabled (deviceManager.getCurrentAudioDevice(), identifier, enabled))
    {
        if (enabled)
            enabledJackInputs.addIfNotAlreadyThere (identifier);
        else
            enabledJackInputs.removeString (identifier);
        return;
    }
    deviceManager.setMidiInputDeviceEnabled (identifier, enabled);
    if (! enabled && onInputStopped)
        onInputStopped (identifier);
}

bool MidiDevices::isInputEnabled (const juce::String& identifier) const
{
    return enabledJackInputs.contains (identifier) || deviceManager.isMidiInputDeviceEnabled (identifier);
}

void MidiDevices::inputUnplugged (const juce::String& identifier)
{
    // A JACK input needs nothing here: its device told the receiver when the port went, and the
    // wish to have it enabled stays for when the port comes back.
    if (enabledJackInputs.contains (identifier))
        return;
    deviceManager.setMidiInputDeviceEnabled (identifier, false);
    if (onInputStopped)
        onInputStopped (identifier);
}

void MidiDevices::followAudioDevice()
{
    // A port that is not there now keeps its wish: it may come back with the server.
    for (const auto& identifier : enabledJackInputs)
        JackAudioDevices::setMidiSourceEnabled (deviceManager.getCurrentAudioDevice(), identifier, true);
}

} // namespace vantorel
