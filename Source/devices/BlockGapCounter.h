#pragma once
// Dropouts a device recovers from without counting them. JUCE's ALSA device counts only the
// underruns its write meets; those its wait meets (where PipeWire's ALSA plugin reports them)
// it recovers from silently, and the stream then goes on after the silence the device played.
// Each write fills the device's buffer, so a block that begins longer after the one before than
// that whole buffer lasts found it run dry: one dropout for certain, never one from clock drift.
// Audio thread (blocks), message thread (restart, while no block renders), any thread (count).

#include <atomic>

namespace vantorel
{

class BlockGapCounter
{
public:
    /** While no block renders: a device starts whose whole buffer lasts bufferMs; 0 or less
        watches nothing (a device that counts its own dropouts). The count starts at 0. */
    void restart (double bufferMs) noexcept;

    /** Audio thread, as each block begins, with the time now. */
    void blockBegins (double nowMs) noexcept;

    int getCount() const noexcept { return gaps.load (std::memory_order_relaxed); }

private:
    double limitMs = 0.0;
    double lastBlockMs = -1.0;   // none yet since the start
    std::atomic<int> gaps { 0 };
};

} // namespace vantorel
