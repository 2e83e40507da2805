#pragma once
// Bounded waits for tests. A condition is checked until it holds or the bound passes; between
// checks a pump does what lets the awaited thing happen: the message loop runs, blocks are
// rendered, or the test thread only pauses while other threads work. A fault then fails the
// test instead of hanging it, and a busy machine only makes the wait longer.
//
// The calling thread runs the pump; MessageLoop belongs on the message thread.

#include <juce_events/juce_events.h>

#include <chrono>
#include <thread>

/** Bound waiting on something that must happen: far beyond what it takes on a busy machine. */
inline constexpr std::chrono::seconds livenessBound { 20 };

namespace Polling
{
    /** A short pause while other threads do the work. */
    struct Pause
    {
        std::chrono::milliseconds length { 10 };
        void operator()() const { std::this_thread::sleep_for (length); }
    };

    /** Delivers what was posted to this (the message) thread, for a short while. */
    struct MessageLoop
    {
        int milliseconds = 10;
        void operator()() const { juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds); }
    };

    /** True as soon as the condition holds, false when it still does not once the bound has
        passed. The pump runs between checks, never after the last one. */
    template <typename Condition, typename Pump = Pause>
    bool eventually (Condition condition, Pump pump = {}, std::chrono::milliseconds bound = livenessBound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (! condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            pump();
        }
        return true;
    }
}
