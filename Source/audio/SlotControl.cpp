#include "audio/SlotControl.h"

#include "audio/AudioCommands.h"

#include <utility>

namespace vantorel
{

SlotControl::SlotControl (const juce::OwnedArray<AudioSlot>& slotsToControl, const BlockClock& blockClock,
                          OutgoingEventQueue& outgoingQueue, CommandReturns& commandReturns)
    : slots (slotsToControl), clock (blockClock), outgoing (outgoingQueue), returns (commandReturns),
      pendingChanges ((std::size_t) slotsToControl.size(), nullptr)
{
}

AudioSlot* SlotControl::slotFor (const ScheduledEvent& event) const noexcept
{
    return event.setting.slot < slots.size() ? slots.getUnchecked ((int) event.setting.slot) : nullptr;
}

void SlotControl::start (const ScheduledEvent& event, bool immediate) noexcept
{
    auto* slot = slotFor (event);
    if (slot == nullptr)
        return;

    // A slot whose file is being replaced renders the old one's fade in this block: a start
    // now would be cut by the replacement, so it is refused, and said so, rather than lost.
    using Kind = OutgoingEventQueue::LogNotice::Kind;
    if (pendingChanges[event.setting.slot] != nullptr)
    {
        outgoing.toOutgoingLog ({ Kind::slotSourceChanging, event, 0 });
        return;
    }

    // An event in time starts the requested position at its own sample; a late one starts
    // further into the file by its lateness, so that the file stays in time, and is logged as
    // a late MIDI event is: what it names before its lateness is never heard.
    const double now = clock.getTimeInMilliseconds();
    const double lateness = immediate ? 0.0 : std::max (0.0, now - event.time);
    const int offset = clock.sampleOffsetOf (event, immediate);
    if (! slot->transport.startFrom (std::max (0.0, ((double) event.setting.value + lateness) * 0.001),
                                     (std::uint32_t) std::max (offset, 0), clock.timeOf (event, immediate)))
        outgoing.toOutgoingLog ({ Kind::noSlotSource, event, 0 });
    else if (offset < 0)
        outgoing.toOutgoingLog ({ Kind::lateEvent, event, offset });
}

void SlotControl::stop (const ScheduledEvent& event, bool immediate) noexcept
{
    if (auto* slot = slotFor (event))
        slot->transport.stopWithoutWaiting (clock.timeOf (event, immediate));
}

void SlotControl::setGain (const ScheduledEvent& event) noexcept
{
    if (auto* slot = slotFor (event))
        slot->transport.setGain (event.setting.value);
}

void SlotControl::setPan (const ScheduledEvent& event) noexcept
{
    if (auto* slot = slotFor (event))
        slot->transport.setPan (event.setting.value);
}

void SlotControl::setReverbSend (const ScheduledEvent& event) noexcept
{
    if (auto* slot = slotFor (event))
        slot->reverbSend = event.setting.value;
}

void SlotControl::stopAll (double time) noexcept
{
    for (auto* slot : slots)
        slot->transport.stopWithoutWaiting (time);
}

void SlotControl::setEqualizer (const ScheduledEvent& event) noexcept
{
    auto* slot = slotFor (event);
    if (slot == nullptr)
        return;

    auto& eq = slot->equalizer;
    const auto band = (std::size_t) event.setting.band;
    switch (static_cast<EQBandValue::Control> (event.setting.control))
    {
        case EQBandValue::Control::Type:      eq.setBandType (band, event.setting.bandType); break;
        case EQBandValue::Control::Frequency: eq.setBandFrequency (band, event.setting.value); break;
        case EQBandValue::Control::Gain:      eq.setBandGain (band, event.setting.value); break;
        case EQBandValue::Control::Q:         eq.setBandQValue (band, event.setting.value); break;
        case EQBandValue::Control::Enabled:   eq.setBandEnabled (band, event.setting.enabled); break;
        default:                              break;
    }
}

void SlotControl::setCompressor (const ScheduledEvent& event) noexcept
{
    auto* slot = slotFor (event);
    if (slot == nullptr)
        return;

    auto& compressor = slot->compressor;
    const float value = event.setting.value;
    switch (static_cast<CompressorValue::Control> (event.setting.control))
    {
        case CompressorValue::Control::Threshold: compressor.setThreshold (value); break;
        case CompressorValue::Control::Ratio:     compressor.setRatio (value); break;
        case CompressorValue::Control::Attack:    compressor.setAttack (value); break;
        case CompressorValue::Control::Release:   compressor.setRelease (value); break;
        case CompressorValue::Control::Gain:      compressor.setMakeUpGain (value); break;
        default:                                  break;
    }
}

void SlotControl::setEffect (const ScheduledEvent& event) noexcept
{
    if (auto* slot = slotFor (event))
        slot->effects.set (event.setting.effect, event.setting.control, event.setting.value);
}

//==============================================================================
void SlotControl::beginSourceChange (SlotSourceChange& command) noexcept
{
    auto* change = &command;
    if (change->slot >= (std::uint64_t) slots.size())
    {
        returns.retire (command);
        return;
    }
    auto* slot = slots.getUnchecked ((int) change->slot);

    // An earlier change of the slot still waiting for its fade is completed first.
    if (pendingChanges[change->slot] != nullptr)
        finishSourceChange (change->slot);

    pendingChanges[change->slot] = change;
    ++numPendingChanges;

    // A stopped slot changes now, so that a start later in this block finds the new file; a
    // playing one fades out in this block and changes after it.
    if (slot->transport.isStopped() || returns.applyingDirectly)
        finishSourceChange (change->slot);
    else
        slot->transport.stopForChange (clock.getTimeInMilliseconds());
}

void SlotControl::finishSourceChange (std::uint64_t slotNumber) noexcept
{
    auto* change = std::exchange (pendingChanges[slotNumber], nullptr);
    --numPendingChanges;

    auto& transport = slots.getUnchecked ((int) slotNumber)->transport;
    if (change->replace)
        transport.swapChain (change->chain);
    if (change->positionSeconds >= 0.0)
        transport.setPosition (change->positionSeconds);

    returns.retire (*change);
}

void SlotControl::finishSourceChanges() noexcept
{
    for (std::uint64_t i = 0; numPendingChanges > 0 && i < pendingChanges.size(); ++i)
        if (pendingChanges[i] != nullptr)
            finishSourceChange (i);
}

} // namespace vantorel
