/*
 * Carries out the commands on the slots, the recorder or the synths, and completes a command's
 * receipt when it is deleted.
 */
#include "audio/AudioCommands.h"

#include "audio/AudioRecorder.h"
#include "audio/CommandReturns.h"
#include "audio/SlotControl.h"

#include <chrono>

namespace vantorel
{

void CommandReceipt::complete()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        done = true;
    }
    completed.notify_all();
}

bool CommandReceipt::waitFor (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (mutex);
    // The flag is tested before waiting, so a receipt completed earlier returns true at once.
    return completed.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return done; });
}

AudioCommand::~AudioCommand()
{
    // A base destructor runs after the derived members are destroyed, so the chain or writer held
    // by the command is gone before the sender wakes.
    receipt->complete();
}

void SlotSourceChange::apply (CommandTarget& target) noexcept
{
    // The slots keep it until the slot's fade is rendered, then give it back.
    target.slots.beginSourceChange (*this);
}

void RecordingFileChange::apply (CommandTarget& target) noexcept
{
    target.recorder.install (*this);
    target.returns.retire (*this);
}

void MasterTuningChange::apply (CommandTarget& target) noexcept
{
    for (auto* synth : target.synths)
        synth->setMasterTuning (hz);
    target.returns.retire (*this);
}

} // namespace vantorel
