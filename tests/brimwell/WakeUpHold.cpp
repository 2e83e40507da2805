#include "WakeUpHold.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
std::atomic<bool> armed { false };
std::atomic<bool> held { false };

// How long a held read waits for a wake-up at most: the hold must never hang a scenario itself.
constexpr int holdBoundMs = 10000;

bool isEventFd (int fd)
{
    char link[64] {};
    const std::string path = "/proc/self/fd/" + std::to_string (fd);
    const ssize_t length = readlink (path.c_str(), link, sizeof link - 1);
    return length > 0 && std::strcmp (link, "anon_inode:[eventfd]") == 0;
}
} // namespace

// Interposes libc's read() for the whole test program; everything but an armed eventfd read goes
// straight to the system call.
extern "C" ssize_t read (int fd, void* buffer, size_t size)
{
    if (armed.load() && isEventFd (fd) && armed.exchange (false))
    {
        held = true;
        pollfd wakeUp { fd, POLLIN, 0 };
        poll (&wakeUp, 1, holdBoundMs);
    }
    return syscall (SYS_read, fd, buffer, size);
}

namespace brimwell::test
{
void armWakeUpHold()
{
    held = false;
    armed = true;
}

bool wakeUpHeld (std::chrono::milliseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (! held.load())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}
} // namespace brimwell::test
