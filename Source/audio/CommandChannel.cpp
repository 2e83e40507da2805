/*
 * Carries commands to the audio side, through a queue while another thread renders and by a direct
 * call when none does. The delivery lock covers making a command, choosing its way and changing
 * the device, so the choice cannot go stale halfway. A command is owned by whoever applies it.
 */
#include "audio/CommandChannel.h"

#include "util/Log.h"

namespace vantorel
{

CommandChannel::CommandChannel (bool isOffline, std::function<void (AudioCommand&)> apply)
    : offline (isOffline), applyDirectly (std::move (apply))
{
}

CommandChannel::~CommandChannel()
{
    // The queue holds raw pointers, so commands nobody applied are deleted here.
    AudioCommand* command = nullptr;
    while (commands.tryPop (command))
        delete command;
}

void CommandChannel::changeDevice (bool nowPrepared, const std::function<void()>& whileHeld)
{
    const std::lock_guard<std::mutex> lock (deliveryLock);
    // Waiting commands go first, ahead of the device change and of whatever whileHeld does. As the
    // lock is not recursive, whileHeld must not call toAudio.
    applyWaiting();
    prepared = nowPrepared;
    renderingThread.store (nowPrepared ? std::this_thread::get_id() : std::thread::id());
    whileHeld();
}

void CommandChannel::applyWaiting()
{
    AudioCommand* command = nullptr;
    while (commands.tryPop (command))
        applyDirectly (*command);
}

bool CommandChannel::toAudio (const std::function<std::unique_ptr<AudioCommand>()>& makeCommand, Reply reply)
{
    std::unique_ptr<AudioCommand> command;
    std::shared_ptr<CommandReceipt> receipt;
    juce::String description;
    const bool waits = reply == Reply::waits;
    // Bounds only the tries to queue; the wait for the receipt below has its own boundMs.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) boundMs;

    for (bool made = false;;)
    {
        {
            // Taken anew for each try, so a device change can come in between and the next try may
            // apply directly.
            const std::lock_guard<std::mutex> lock (deliveryLock);
            if (! made)
            {
                command = makeCommand();
                made = true;
                if (command == nullptr)
                    return true;
                // Copied now, because after the push the audio side may already have deleted the
                // command.
                receipt = command->receipt;
                description = command->describe();
            }

            // No block can render meanwhile: offline, no device, or the caller is the thread
            // that renders (a test driving the blocks itself).
            const bool rendersElsewhere = ! offline && prepared
                                          && ! (waits && renderingThread.load() == std::this_thread::get_id());
            if (! rendersElsewhere)
            {
                applyDirectly (*command.release());
                return true;
            }
            // On a full queue the command stays owned here for the next try, or is deleted when
            // time runs out.
            if (commands.tryPush (command.get()))
            {
                command.release();   // the audio side's now
                break;
            }
        }

        // Full: the audio thread empties the queue at every block.
        if (juce::Time::getMillisecondCounter() >= deadline)
        {
            writeToLog ("The audio thread took no commands for " + juce::String (boundMs) + " ms: " + description + " dropped", logError);
            return false;
        }
        juce::Thread::sleep (1);
    }

    if (waits && ! receipt->waitFor (boundMs))
        writeToLog ("The audio thread has not applied " + description + " within " + juce::String (boundMs)
                        + " ms: it will when it renders again", logWarning);
    return true;
}

} // namespace vantorel
