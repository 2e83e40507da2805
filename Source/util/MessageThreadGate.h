#pragma once
// Runs work on the message thread for another thread that waits for it, without ever
// deadlocking with shutdown: the owner closes the gate on the message thread when it starts to
// shut down; a waiter then stops waiting, and work still queued is dropped instead of running
// on a half-destroyed owner. Callable from any thread; close from the message thread only.

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace vantorel
{

class MessageThreadGate
{
public:
    MessageThreadGate() = default;
    ~MessageThreadGate() { close(); }

    /** Runs the work on the message thread and returns when it has run (directly when called
        there). False when it did not run: no message loop, the application quitting, or the
        gate closed first. */
    bool call (std::function<void()> work)
    {
        auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        if (messageManager == nullptr || closed->load())
            return false;
        if (messageManager->isThisTheMessageThread())
        {
            work();
            return true;
        }

        // Once the application is quitting nothing new is queued: the message loop ends only
        // after its queue has run dry, which work queued back to back would never let happen.
        if (messageManager->hasStopMessageBeenSent())
            return false;

        auto job = std::make_shared<Job>();
        job->work = std::move (work);
        // The flag is read on the message thread, where close also runs: queued work either runs
        // before the owner starts shutting down or not at all.
        if (! juce::MessageManager::callAsync ([job, gateClosed = closed]
                                               {
                                                   if (! gateClosed->load())
                                                   {
                                                       job->work();
                                                       job->ran = true;
                                                   }
                                                   job->done.signal();
                                               }))
            return false;

        // In slices: the message thread may be shutting down, waiting for this very thread. Only
        // a closed gate ends the wait, because only then can the work no longer run later.
        while (! job->done.wait (50))
            if (closed->load())
                return false;
        return job->ran.load();
    }

    /** Message thread: from now on nothing runs and nobody waits. */
    void close() noexcept { closed->store (true); }

    /** Work of type R returning its value, or the fallback when it did not run. */
    template <typename R, typename Work>
    R callFor (Work work, R fallback)
    {
        R result = fallback;
        call ([&] { result = work(); });
        return result;
    }

private:
    struct Job
    {
        std::function<void()> work;
        juce::WaitableEvent done;
        std::atomic<bool> ran { false };
    };

    const std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>> (false);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MessageThreadGate)
};

} // namespace vantorel
