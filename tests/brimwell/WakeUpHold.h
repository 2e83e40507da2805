// Holds the library's X thread at the moment it takes in its wake-ups, so that a host call can be
// made exactly then. The library's thread reads its wake-ups from an eventfd; this test program
// puts its own read() in front of libc's, and an armed hold makes the next eventfd read wait until
// a wake-up is there. Only for the child process of one scenario: arm, then wait until held.
#pragma once

#include <chrono>

namespace brimwell::test
{
void armWakeUpHold();

// True once the X thread waits inside the hold (false when it did not get there in time).
bool wakeUpHeld (std::chrono::milliseconds bound);
} // namespace brimwell::test
