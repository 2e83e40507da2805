/*
 * Decides which part of a synth split into several gets each MIDI message. A note-on goes to the
 * part where its key still sounds, otherwise to the least loaded part, or to the channel's one
 * part if the channel is kept whole. A note-off follows its key's last note-on, and other messages
 * go to every part. The choice rests on the keys and pedals tracked from earlier messages, so
 * route must see them in playing order.
 */
#include "synths/PartRouting.h"

#include <algorithm>

namespace vantorel
{

namespace
{
    enum Controller
    {
        sustain = 64, portamento = 65, sostenuto = 66, legato = 68,
        portamentoControl = 84, monoMode = 126, polyMode = 127
    };

    constexpr bool isOn (int value) noexcept { return value >= 64; }

    // General MIDI's mute groups of percussion keys; a kit gives each one exclusive class.
    constexpr std::array<std::array<int, 3>, 6> muteGroups { {
        { 42, 44, 46 }, { 71, 72, -1 }, { 73, 74, -1 }, { 78, 79, -1 }, { 80, 81, -1 }, { 86, 87, -1 },
    } };

    /** The keys of the key's mute group, or the key alone. */
    std::array<int, 3> groupOf (int key) noexcept
    {
        // Key 44 gives 42, 44 and 46; key 60 gives itself and two -1 fillers, which callers must
        // skip.
        for (const auto& group : muteGroups)
            if (std::find (group.begin(), group.end(), key) != group.end())
                return group;
        return { key, -1, -1 };
    }
}

// Part numbers are stored as std::int8_t with -1 for none, hence the limit of 127 parts.
PartRouting::PartRouting (int parts) noexcept
    : numParts (std::clamp (parts, 1, 127))
{
    for (auto& channel : keyParts)
        channel.fill (-1);
    channelParts.fill (-1);
}

void PartRouting::keepChannelWhole (int channel) noexcept
{
    whole[(std::size_t) (channel & 0x0f)] = true;
}

int PartRouting::leastLoaded (const Parts& parts) const noexcept
{
    // On equal loads the lower part wins: loads 3, 1, 1 give part 1.
    int best = 0, bestLoad = parts.partLoad (0);
    for (int part = 1; part < numParts; ++part)
        if (const int load = parts.partLoad (part); load < bestLoad)
        {
            best = part;
            bestLoad = load;
        }
    return best;
}

int PartRouting::partStillSounding (std::size_t channel, std::size_t key, const Parts& parts) const noexcept
{
    const auto sounding = [&] (std::size_t k)
    {
        const int part = keyParts[channel][k];
        return part >= 0 && (held[channel][k] || pedalHeld[channel][k] || parts.partSoundsKey (part, (int) channel, (int) k));
    };
    if (! drum[channel])
        return sounding (key) ? keyParts[channel][key] : -1;
    // An exclusive class can only cut voices within one synth, so a closed hi-hat (42) must go to
    // the part where the open one (46) still sounds.
    for (const int k : groupOf ((int) key))
        if (k >= 0 && sounding ((std::size_t) k))
            return keyParts[channel][(std::size_t) k];
    return -1;
}

int PartRouting::route (const ExtendedMidiMessage& message, const Parts& parts) noexcept
{
    const auto channel = (std::size_t) message.channel();
    const auto key = (std::size_t) (message.data1 & 0x7f);

    if (message.startsNote())
    {
        auto& part = keyParts[channel][key];
        if (const int sounding = partStillSounding (channel, key, parts); sounding >= 0)
        {
            part = (std::int8_t) sounding;
        }
        else
        {
            if (whole[channel])
            {
                // Chosen at the channel's first note that needs it, then kept.
                if (channelParts[channel] < 0)
                    channelParts[channel] = (std::int8_t) leastLoaded (parts);
                part = channelParts[channel];
            }
            else
            {
                part = (std::int8_t) leastLoaded (parts);
            }
        }
        held[channel][key] = true;
        return part;
    }

    if (message.endsNote())
    {
        // One note-off releases every voice of the key, however many note-ons came before it.
        held[channel][key] = false;
        // A pedal may keep the voice sounding after its key is up, so the key stays tied to its
        // part.
        if (sustainDown[channel] || sostenutoDown[channel])
            pedalHeld[channel][key] = true;
        // A key that no note-on has been routed for has no part, so its note-off goes to all of
        // them.
        return keyParts[channel][key] < 0 ? everyPart : keyParts[channel][key];
    }

    if (message.kind() == Midi::controlChange)
        followController ((int) channel, message.data1 & 0x7f, message.data2 & 0x7f);
    return everyPart;
}

void PartRouting::followController (int channel, int controller, int value) noexcept
{
    const auto c = (std::size_t) channel;
    switch (controller)
    {
        case sustain:
        case sostenuto:
            (controller == sustain ? sustainDown : sostenutoDown)[c] = isOn (value);
            // Waits for both pedals: with both down, lifting sustain alone keeps the marks, and
            // lifting sostenuto as well clears them.
            if (! sustainDown[c] && ! sostenutoDown[c])
                pedalHeld[c].fill (false);
            break;
        case portamento:
        case legato:
            // Gliding or legato playing links a note to the one before it, so both must be in one
            // part. Switching the controller off does not split the channel again.
            if (isOn (value))
                keepChannelWhole (channel);
            break;
        case portamentoControl:
        case monoMode:
        case polyMode:
            // These count at any value, including 0.
            keepChannelWhole (channel);
            break;
        default:
            break;
    }
}

} // namespace vantorel
