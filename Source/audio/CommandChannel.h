#pragma once
// How the engine's commands (a slot's source, a recording's writer, the master tuning) reach the
// audio thread: made under the delivery lock, then pushed on the bounded command queue that the
// audio thread empties at the start of each block, or applied at once by the sender when no block
// can render (no device, offline, or the sender is the thread that renders). A command whose reply
// depends on the audio side waits for its receipt. Senders: the responder and message threads;
// the audio thread only takes from the queue (through the engine's root, which names the thread
// that renders).

#include "audio/AudioCommands.h"
#include "events/CommandQueue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vantorel
{

class CommandChannel
{
public:
    /** How long a command waits for room in the queue, and for the audio thread to apply it. */
    static constexpr int boundMs = 1000;
    /** Commands that can wait at once for the audio thread. */
    static constexpr std::size_t capacity = 256;

    /** applyDirectly carries a command out on the sender's thread while no block renders. */
    CommandChannel (bool offline, std::function<void (AudioCommand&)> applyDirectly);
    /** Frees what never reached the audio thread. */
    ~CommandChannel();

    enum class Reply { waits, doesNotWait };

    /** Makes the command under the delivery lock, then applies it at once or queues it (waiting
        for room, then, when the reply waits, for its receipt, each up to boundMs). False when the
        queue stayed full: the command was dropped. No command made is nothing to send. */
    bool toAudio (const std::function<std::unique_ptr<AudioCommand>()>& makeCommand, Reply reply);

    /** The device starts (prepared) or stops: under the delivery lock, what waits is applied
        first (it was made for the old device), then whileHeld runs. */
    void changeDevice (bool prepared, const std::function<void()>& whileHeld);

    /** The audio thread's side. */
    CommandQueue<AudioCommand*>& queue() noexcept { return commands; }
    void blockRendersOn (std::thread::id thread) noexcept { renderingThread.store (thread, std::memory_order_relaxed); }

    /** Any thread: commands sent that the audio thread has not taken yet. */
    std::size_t numWaiting() const noexcept { return commands.size(); }

private:
    void applyWaiting();

    const bool offline;
    const std::function<void (AudioCommand&)> applyDirectly;
    CommandQueue<AudioCommand*> commands { capacity };
    std::mutex deliveryLock;                      // never taken by the audio thread
    bool prepared = false;                        // under deliveryLock
    std::atomic<std::thread::id> renderingThread; // the thread that rendered the last block (or prepared)
};

} // namespace vantorel
