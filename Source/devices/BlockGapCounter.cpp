/*
 * Compares each block's start with the one before it and counts gaps over the limit.
 */
#include "devices/BlockGapCounter.h"

namespace vantorel
{

void BlockGapCounter::restart (double bufferMs) noexcept
{
    limitMs = bufferMs;
    lastBlockMs = -1.0;
    gaps.store (0, std::memory_order_relaxed);
}

void BlockGapCounter::blockBegins (double nowMs) noexcept
{
    if (limitMs <= 0.0)
        return;
    // With a limit of 20, starts at 100 and 121 count one; 100 and 120 none.
    if (lastBlockMs >= 0.0 && nowMs - lastBlockMs > limitMs)
        gaps.fetch_add (1, std::memory_order_relaxed);
    lastBlockMs = nowMs;
}

} // namespace vantorel
