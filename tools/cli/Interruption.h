#pragma once
// Ctrl-C (SIGINT) and SIGTERM as a request to stop, noticed by the main thread's loops: the
// handler only sets a flag, and a socket wait that a signal wakes reports nothing.

namespace cli
{
    void catchInterruptions();
    bool interruptionRequested() noexcept;
}
