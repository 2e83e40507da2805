/*
 * Keeps the drum flags and master tuning of a synth, and hands each channel's flag to the synth
 * through the virtual setChannelMode.
 */
#include "synths/MIDIAudioSource.h"

#include "util/Log.h"

namespace vantorel
{

namespace
{
    constexpr int alwaysDrumChannel = 9;
}

MIDISink::MIDISink()
{
    drumChannels[alwaysDrumChannel] = true;
}

void MIDISink::setMasterTuning (float hz) noexcept
{
    if (MasterTuningRange::contains (hz))
        masterTuning.store (hz);
}

// Only stores the flags; setChannelModes has to run afterwards to pass them on.
void MIDISink::setDrumChannels (const juce::Array<std::uint8_t>& channels)
{
    writeToLog ("setDrumChannels", logVerbose);
    drumChannels.fill (false);
    for (const auto channel : channels)
    {
        if (channel >= drumChannels.size())
            continue;
        writeToLog ("setDrumChannels drum: " + juce::String (channel), logVerbose);
        drumChannels[channel] = true;
    }
    // The fill above cleared this flag too.
    drumChannels[alwaysDrumChannel] = true;
}

void MIDISink::setChannelModes()
{
    writeToLog ("setChannelModes", logVerbose);
    for (unsigned char channel = 0; channel < Midi::numChannels; ++channel)
        setChannelMode (channel, drumChannels[channel]);
}

} // namespace vantorel
