#include "audio/CommandChannel.h"

#include "util/Misc.h"

CommandChannel::CommandChannel (bool isOffline, std::function<void (ScheduledEvent&)> apply)
    : offline (isOffline), applyDirectly (std::move (apply))
{
}

CommandChannel::~CommandChannel()
{
    ScheduledEvent command;
    while (commands.tryPop (command))
        command.disposeUndelivered();
}

void CommandChannel::changeDevice (bool nowPrepared, const std::function<void()>& whileHeld)
{
    const std::lock_guard<std::mutex> lock (deliveryLock);
    applyWaiting();
    prepared = nowPrepared;
    renderingThread.store (nowPrepared ? std::this_thread::get_id() : std::thread::id());
    whileHeld();
}

void CommandChannel::applyWaiting()
{
    ScheduledEvent command;
    while (commands.tryPop (command))
        applyDirectly (command);
}

bool CommandChannel::deliver (const std::function<Command()>& makeCommand)
{
    Command command;
    bool made = false;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) boundMs;

    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock (deliveryLock);
            if (! made)
            {
                command = makeCommand();
                made = true;
                if (command.event.type == ScheduledEvent::Type::None)
                    return true;
            }

            // No block can render meanwhile: offline, no device, or the caller is the thread
            // that renders (a test driving the blocks itself).
            const bool waits = command.receipt != nullptr;
            const bool rendersElsewhere = ! offline && prepared
                                          && ! (waits && renderingThread.load() == std::this_thread::get_id());
            if (! rendersElsewhere)
            {
                applyDirectly (command.event);
                return true;
            }
            if (commands.tryPush (command.event))
                break;
        }

        // Full: the audio thread empties the queue at every block.
        if (juce::Time::getMillisecondCounter() >= deadline)
        {
            writeToLog ("The audio thread took no commands for " + juce::String (boundMs) + " ms: "
                            + command.event.getDescription() + " dropped", logError);
            command.event.disposeUndelivered();
            return false;
        }
        juce::Thread::sleep (1);
    }

    if (command.receipt != nullptr && ! command.receipt->waitFor (boundMs))
        writeToLog ("The audio thread has not applied " + command.event.getDescription() + " within "
                        + juce::String (boundMs) + " ms: it will when it renders again", logWarning);
    return true;
}
