#include "app/ParentChecker.h"

#include "util/Log.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vantorel
{

namespace
{
    const char* const quitMessage = "juce::Process parent (%zu) seems to have terminated, quitting";
    constexpr int checkIntervalMs = 5000;

    /** A descriptor that becomes readable when the process ends, or -1 (no such process, or a
        kernel before 5.3). */
    int openProcessDescriptor (int processId)
    {
       #ifdef SYS_pidfd_open
        return (int) ::syscall (SYS_pidfd_open, processId, 0);
       #else
        juce::ignoreUnused (processId);
        return -1;
       #endif
    }
}

ParentChecker::ParentChecker (int processId, juce::JUCEApplicationBase& app)
    : juce::Thread ("ParentChecker"), application (app), trackedProcessId (processId),
      wakeDescriptor (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ParentChecker::~ParentChecker()
{
    stop();
    if (wakeDescriptor >= 0)
        ::close (wakeDescriptor);
}

void ParentChecker::stop()
{
    signalThreadShouldExit();
    if (wakeDescriptor >= 0)
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wakeDescriptor, &one, sizeof (one));
    }
    // Joined, never killed: without a wake descriptor its wait ends within the check interval.
    stopThread (-1);
}

bool ParentChecker::waitForTheTrackedProcess (int processDescriptor)
{
    pollfd descriptors[] { { wakeDescriptor, POLLIN, 0 }, { processDescriptor, POLLIN, 0 } };
    const int count = processDescriptor >= 0 ? 2 : 1;
    if (wakeDescriptor < 0)
    {
        wait (checkIntervalMs);
        return false;
    }
    while (::poll (descriptors, (nfds_t) count, checkIntervalMs) < 0 && errno == EINTR)
    {
    }
    return count == 2 && (descriptors[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void ParentChecker::run()
{
    // Opened before the first check: a parent that ends after it is seen ending.
    const int processDescriptor = openProcessDescriptor (trackedProcessId);
    bool ended = false;
    while (! threadShouldExit() && ! ended && getppid() == trackedProcessId)
        ended = waitForTheTrackedProcess (processDescriptor);

    if (processDescriptor >= 0)
        ::close (processDescriptor);
    if (threadShouldExit())
        return;

    writeToLog (juce::String (quitMessage).replace ("%zu", juce::String (trackedProcessId)), logInfo);
    application.quit();  // only posts the request to the message thread
}

} // namespace vantorel
