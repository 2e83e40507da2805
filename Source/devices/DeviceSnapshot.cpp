/*
 * Keeps a copy of what JUCE last reported about hosts, audio devices, channels and MIDI devices,
 * and writes it as JSON. The two update methods compare the current state with the copy, replace
 * it and return whether it changed, while getDevicesJson() only reads it and never asks the
 * devices. The host names are filled by collectHosts() alone, so the list stays empty until that
 * has run. JUCE calls that may take long are thus kept away from the reading side, which at most
 * waits for a lock.
 */
#include "devices/DeviceSnapshot.h"

#include "util/Log.h"
#include "util/Misc.h"

#include <algorithm>
#include <sstream>

namespace vantorel
{

namespace
{
    // The four bytes of a code, most significant first, up to the first zero. Local rather than
    // the shared codeToString, whose one buffer would be raced by the two threads that write here.
    void writeCode (std::ostream& out, std::uint32_t code)
    {
        // 0x41424300 gives "ABC", and 0 gives an empty text, which is what the device codes here
        // come to.
        std::string text;
        for (int shift = 24; shift >= 0; shift -= 8)
        {
            const auto byte = static_cast<char> ((code >> shift) & 0xff);
            if (byte == 0)
                break;
            text += byte;
        }
        quote (out, text);
    }

    void writeText (std::ostream& out, const juce::String& text) { quote (out, text.toStdString()); }

    // Writes a JSON array, with writeElement putting out one complete value per entry; an empty
    // list gives []. The array has no lock of its own, so the caller holds the one that guards it.
    template <typename Element, typename WriteElement>
    void writeList (std::ostream& out, const juce::Array<Element>& list, WriteElement writeElement)
    {
        out << '[';
        for (int i = 0; i < list.size(); ++i)
        {
            if (i > 0)
                out << ',';
            writeElement (out, list.getReference (i));
        }
        out << ']';
    }

    void writeDevice (std::ostream& out, const AudioDeviceInfoA& device)
    {
        out << "{\"type\":\"audio\",\"name\":";
        writeText (out, device.name);
        out << ",\"transportType\":";
        writeCode (out, device.transportType);
        out << ",\"sourceName\":";
        writeCode (out, device.sourceName);
        out << '}';
    }

    void writeChannel (std::ostream& out, const AudioChannelInfo& channel)
    {
        out << "{\"name\":";
        writeText (out, channel.name);
        out << ",\"active\":" << (channel.active ? "true" : "false") << '}';
    }

    void writeMidiList (std::ostream& out, const MidiDeviceList& list)
    {
        // Held over the whole loop, so that the size stays true for the unchecked access and no
        // other list is swapped in halfway.
        const juce::ScopedLock sl (list.getLock());
        out << '[';
        for (int i = 0; i < list.size(); ++i)
        {
            if (i > 0)
                out << ',';
            const auto& info = list.getObjectPointerUnchecked (i)->deviceInfo;
            out << "{\"type\":\"midi\",\"name\":";
            writeText (out, info.name);
            out << ",\"id\":";
            writeText (out, info.identifier);
            out << '}';
        }
        out << ']';
    }

    // Pairs each name with the bit of the same index. Names "L" and "R" with only bit 0 set give
    // an active "L" and an inactive "R"; a bit beyond the highest one set reads as false.
    juce::Array<AudioChannelInfo> channelsOf (const juce::StringArray& names, const juce::BigInteger& active)
    {
        juce::Array<AudioChannelInfo> channels;
        for (int i = 0; i < names.size(); ++i)
            channels.add ({ names[i], active[i] });
        return channels;
    }
}

DeviceSnapshot::DeviceSnapshot (juce::AudioDeviceManager& manager, MidiDevices& midi) : deviceManager (manager), midiDevices (midi) {}

void DeviceSnapshot::collectHosts()
{
    const juce::ScopedLock sl (deviceListLock);
    // Cleared first, so that a second call replaces the names and does not add them again.
    hosts.clearQuick();
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        hosts.add (type->getTypeName());
}

std::string DeviceSnapshot::getDevicesJson (bool audio, bool midi) const
{
    std::ostringstream out;
    // Held until the text is complete, so the audio fields all stem from one refresh. The MIDI
    // list locks are taken inside it; code that holds one of those must not then ask for this
    // lock, or two threads could block each other.
    const juce::ScopedLock sl (deviceListLock);
    out << "{\"hosts\":";
    writeList (out, juce::Array<juce::String> (hosts.strings), writeText);
    if (audio)
    {
        out << ",\"currentHost\":";
        writeText (out, currentHost);
        out << ",\"separateInputsAndOutputs\":" << (separateInputsAndOutputs ? "true" : "false");
        out << ",\"audioInputs\":";
        writeList (out, audioInputs, writeDevice);
        out << ",\"audioOutputs\":";
        writeList (out, audioOutputs, writeDevice);
        out << ",\"currentAudioInput\":";
        writeText (out, currentAudioInput);
        out << ",\"currentAudioOutput\":";
        writeText (out, currentAudioOutput);
        // Comes out with six decimals, 48000 as 48000.000000.
        out << ",\"currentSampleRate\":" << std::to_string (currentSampleRate)
            << ",\"currentBufferSize\":" << currentBufferSize
            << ",\"currentInputLatency\":" << currentInputLatency
            << ",\"currentOutputLatency\":" << currentOutputLatency
            << ",\"currentLatency\":" << currentLatency;
        out << ",\"audioInputChannels\":";
        writeList (out, audioInputChannels, writeChannel);
        out << ",\"audioOutputChannels\":";
        writeList (out, audioOutputChannels, writeChannel);
    }
    if (midi)
    {
        out << ",\"midiInputs\":";
        writeMidiList (out, midiInputs);
        out << ",\"midiOutputs\":";
        writeMidiList (out, midiOutputs);
    }
    out << '}';
    return out.str();
}

//==============================================================================
juce::Array<AudioDeviceInfoA> DeviceSnapshot::getAudioDevices (juce::AudioDeviceManager& manager, bool isInput)
{
    // The entries keep the order of getDeviceNames(), because updateAudioDeviceList() uses the
    // index of the open device to look up its name in them.
    juce::Array<AudioDeviceInfoA> devices;
    for (const auto& name : manager.getCurrentDeviceTypeObject()->getDeviceNames (isInput))
    {
        const auto id = getAudioDeviceIDFromName (name);
        devices.add ({ name, getDeviceTransportType (id), getDeviceSourceName (id, isInput) });
    }
    return devices;
}

juce::Array<AudioDeviceInfoA> DeviceSnapshot::getAudioInputs (juce::AudioDeviceManager& manager) { return getAudioDevices (manager, true); }
juce::Array<AudioDeviceInfoA> DeviceSnapshot::getAudioOutputs (juce::AudioDeviceManager& manager) { return getAudioDevices (manager, false); }

bool DeviceSnapshot::updateAudioDeviceList()
{
    const juce::ScopedLock sl (deviceListLock);
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    // Without a current type the snapshot stays as it was. This check also meets the precondition
    // of getAudioInputs() and getAudioOutputs(), which use the type unchecked.
    if (type == nullptr)
    {
        writeToLog ("No active device type!", logError);
        return false;
    }

    bool changed = false;
    const auto typeName = type->getTypeName();
    // Each comparison in this method has to come before its field is overwritten; the results add
    // up in changed.
    changed |= typeName != currentHost;
    currentHost = typeName;
    separateInputsAndOutputs = type->hasSeparateInputsAndOutputs();
    // The name lists read next are those of the last scan, so devices plugged in since then would
    // otherwise be missed.
    type->scanForDevices();

    auto newInputs = getAudioInputs (deviceManager);
    auto newOutputs = getAudioOutputs (deviceManager);
    changed |= newInputs != audioInputs || newOutputs != audioOutputs;
    // Taken before the old lists are replaced. It only picks the wording of the log line further
    // down.
    const bool sameLengths = newInputs.size() == audioInputs.size() && newOutputs.size() == audioOutputs.size();
    audioInputs = std::move (newInputs);
    audioOutputs = std::move (newOutputs);

    // The names are cleared up front, so when no device is playing they stay empty and still
    // differ from the old ones.
    const auto oldInput = currentAudioInput, oldOutput = currentAudioOutput;
    currentAudioInput = {};
    currentAudioOutput = {};

    // A device whose server went away stays current but closed: that is no open device. It
    // stops calling back before it is marked closed, and the manager's change broadcast for the
    // stop may be handled in between: a device that no longer plays counts as gone already, and
    // so does one that stopped calling the engine without a word.
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device != nullptr && device->isOpen() && device->isPlaying() && ! deviceStalled)
    {
        // The index is negative when the device has no entry on that side, as with an output used
        // without an input; the name then stays empty.
        const auto inputIndex = type->getIndexOfDevice (device, true);
        const auto outputIndex = type->getIndexOfDevice (device, false);
        if (inputIndex >= 0 && inputIndex < audioInputs.size())
            currentAudioInput = audioInputs.getReference (inputIndex).name;
        if (outputIndex >= 0 && outputIndex < audioOutputs.size())
            currentAudioOutput = audioOutputs.getReference (outputIndex).name;
        if (currentAudioInput != oldInput)
        {
            writeToLog ("updateAudioDeviceList Audio input changed!", logInfo);
            changed = true;
        }
        if (currentAudioOutput != oldOutput)
        {
            writeToLog ("updateAudioDeviceList Audio output changed!", logInfo);
            changed = true;
        }

        const auto rate = device->getCurrentSampleRate();
        const auto size = device->getCurrentBufferSizeSamples();
        changed |= rate != currentSampleRate || size != currentBufferSize;
        currentSampleRate = rate;
        currentBufferSize = size;

        currentInputLatency = device->getInputLatencyInSamples();
        currentOutputLatency = device->getOutputLatencyInSamples();
        currentLatency = currentInputLatency + currentOutputLatency;

        audioInputChannels = channelsOf (device->getInputChannelNames(), device->getActiveInputChannels());
        audioOutputChannels = channelsOf (device->getOutputChannelNames(), device->getActiveOutputChannels());
    }
    else
    {
        // The rate going to 0 is how the host learns that the device went away.
        changed |= currentSampleRate != 0;
        // A loss counts as a change once: the next refresh already finds 0 here. The buffer size
        // and the channel lists keep the values of the last open device.
        currentSampleRate = 0;
        currentInputLatency = currentOutputLatency = currentLatency = 0;
    }

    if (currentAudioInput != oldInput || currentAudioOutput != oldOutput)
        writeToLog (sameLengths ? "updateAudioDeviceList User selected a new audio input/output device"
                                : "updateAudioDeviceList The number of input devices have changed", logInfo);

    if (changed)
        writeToLog ("updateAudioDeviceList Audio device list is changed...", logInfo);
    return changed;
}

//==============================================================================
bool DeviceSnapshot::hasMidiDeviceListChanged (const juce::Array<juce::MidiDeviceInfo>& available, bool isInput) const
{
    const auto& list = midiList (isInput);
    const juce::ScopedLock sl (list.getLock());
    // Compared place by place, so the same devices in another order count as a change too.
    if (list.size() != available.size())
        return true;
    for (int i = 0; i < available.size(); ++i)
        if (list.getObjectPointerUnchecked (i)->deviceInfo != available.getReference (i))
            return true;
    return false;
}

void DeviceSnapshot::closeUnpluggedMidiDevices (const juce::Array<juce::MidiDeviceInfo>& available, bool isInput)
{
    // Gathered under the lock but passed on after its release, so inputUnplugged() does not run
    // while the list is locked.
    juce::StringArray unplugged;
    {
        auto& list = midiList (isInput);
        const juce::ScopedLock sl (list.getLock());
        // Backwards, since removing an entry moves the later ones down and a forward loop would
        // skip one.
        for (int i = list.size(); --i >= 0;)
        {
            // A reference into the entry, so it may not be used after the entry is removed below.
            const auto& device = list.getObjectPointerUnchecked (i)->deviceInfo;
            if (available.contains (device))
                continue;
            // An entry goes when its name or identifier no longer matches, but it counts as
            // unplugged only when the identifier is gone. A device renamed from "Keys" to "Keys 2"
            // under the same identifier loses its entry, gets a new one later, and its input is
            // not reported as unplugged.
            if (std::none_of (available.begin(), available.end(), [&] (const auto& d) { return d.identifier == device.identifier; }))
                unplugged.add (device.identifier);
            list.remove (i);
        }
    }
    // An input that went is no longer played: what it holds is let go.
    if (isInput)
        for (const auto& identifier : unplugged)
            midiDevices.inputUnplugged (identifier);
}

MidiDeviceListEntry::Ptr DeviceSnapshot::findMidiDevice (const juce::MidiDeviceInfo& device, bool isInput) const
{
    // The counted pointer that is returned keeps the entry alive after the lock is released, even
    // if the list drops it.
    const auto& list = midiList (isInput);
    const juce::ScopedLock sl (list.getLock());
    for (auto* entry : list)
        if (entry->deviceInfo == device)
            return entry;
    return nullptr;
}

bool DeviceSnapshot::updateMidiDeviceList (bool isInput)
{
    // Read once and used for every step below, so that comparing, closing and rebuilding all go by
    // the same list.
    const auto available = midiDevices.getAvailableDevices (isInput);
    if (! hasMidiDeviceListChanged (available, isInput))
        return false;

    closeUnpluggedMidiDevices (available, isInput);

    MidiDeviceList newList;
    for (const auto& device : available)
    {
        // A device that stayed keeps its entry object, so pointers held to it still match the
        // list; only new devices get a new one.
        auto entry = findMidiDevice (device, isInput);
        newList.add (entry != nullptr ? entry : MidiDeviceListEntry::Ptr (new MidiDeviceListEntry (device)));
        if (isInput)
            midiDevices.setInputEnabled (device.identifier, true);
    }

    // The new list is built aside and the lock is held just for the swap. The old entries end up
    // in newList and are let go when the method returns, outside the lock.
    auto& list = midiList (isInput);
    {
        const juce::ScopedLock sl (list.getLock());
        list.swapWith (newList);
    }
    writeToLog (juce::String ("MIDI ") + (isInput ? "Input" : "Output") + " Setup Changed", logInfo);
    return true;
}

} // namespace vantorel
