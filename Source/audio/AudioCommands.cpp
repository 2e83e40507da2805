/*
 * Implements the receipt's one-way flag: because done is set under the mutex, a sender that waits
 * late still finds it.
 */
#include "audio/AudioCommands.h"

#include <chrono>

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
    return completed.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return done; });
}

AudioCommand::~AudioCommand()
{
    receipt->complete();
}
