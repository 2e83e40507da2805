/*
 * One process-wide flag joins the signal handler that sets it to the loops that poll it; nothing
 * here clears it, so a request to stop stays in force.
 */
#include "Interruption.h"

#include <atomic>
#include <csignal>

namespace cli
{
    namespace
    {
        std::atomic<bool> requested { false };

        void onSignal (int) { requested.store (true); }
    }

    void catchInterruptions()
    {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset (&action.sa_mask);
        action.sa_flags = 0;   // no SA_RESTART: a wait that the signal interrupts returns at once
        sigaction (SIGINT, &action, nullptr);
        sigaction (SIGTERM, &action, nullptr);
    }

    bool interruptionRequested() noexcept { return requested.load(); }
}
