#pragma once
// The audio thread's hand on the slots: starts at their sample, stops, gain, pan, reverb send,
// the equalizer's, the compressor's and the chain effects' controls, and a new source (a
// load, a rewind, an unload) installed after the fade-out of a playing slot. Audio thread (or the sender of a command
// applied directly, while no block renders).

#include "audio/BlockClock.h"
#include "audio/CommandReturns.h"
#include "slots/AudioSlot.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace vantorel
{

struct SlotSourceChange;

class SlotControl
{
public:
    SlotControl (const juce::OwnedArray<AudioSlot>& slots, const BlockClock& clock, OutgoingEventQueue& outgoing, CommandReturns& returns);

    void start (const ScheduledEvent& event, bool immediate) noexcept;
    void stop (const ScheduledEvent& event, bool immediate) noexcept;
    void setGain (const ScheduledEvent& event) noexcept;
    void setPan (const ScheduledEvent& event) noexcept;
    void setReverbSend (const ScheduledEvent& event) noexcept;
    void setEqualizer (const ScheduledEvent& event) noexcept;
    void setCompressor (const ScheduledEvent& event) noexcept;
    /** A control of an effect in the slot's chain, whatever the effect. */
    void setEffect (const ScheduledEvent& event) noexcept;
    void stopAll (double time) noexcept;

    /** A slot's new source: a stopped slot changes now, a playing one fades out in this block
        and changes after it; the command is then retired. */
    void beginSourceChange (SlotSourceChange& change) noexcept;
    /** After the block's slots are rendered: the faded slots take their new sources. */
    void finishSourceChanges() noexcept;

private:
    AudioSlot* slotFor (const ScheduledEvent& event) const noexcept;
    void finishSourceChange (std::uint64_t slot) noexcept;

    const juce::OwnedArray<AudioSlot>& slots;
    const BlockClock& clock;
    OutgoingEventQueue& outgoing;
    CommandReturns& returns;
    std::vector<SlotSourceChange*> pendingChanges;   // changes waiting for their fade
    std::size_t numPendingChanges = 0;
};

} // namespace vantorel
