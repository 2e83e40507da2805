#pragma once
// Notices an open device that stopped calling the engine: a JACK client the server no longer
// wakes (a client before it in the graph that stalls, or libjack's own faults), PipeWire's daemon
// gone without a word to its JACK clients, a hung ALSA device. A timer on the message thread
// compares the blocks the device has asked for (EngineAudioPath counts them as they begin) with
// its last look: none for four periods or 100 ms, whichever is longer, is a stall; so are blocks
// far faster than the device's clock (JUCE's ALSA thread calls without end once PipeWire's
// daemon behind its plugin is gone), looked at over a tenth of a second, and a device that stops
// playing by itself (JUCE's ALSA device on an error) with nobody to say so. The decision
// is StallDetector's, which knows no clock of its own (tests drive it with theirs).

#include "devices/EngineAudioPath.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>
#include <functional>

namespace vantorel
{

class StallDetector
{
public:
    enum class Change
    {
        none,
        stalled,        // no block for the bound: the device counts as gone
        stillStalled,   // a while longer (growing) since the last start: worth another reopening
        flowing,        // blocks again after a stall
        gone            // the stalled device is no longer open: nothing is stalled
    };

    /** One look at a running device: how often it has been started, the blocks it asked for so
        far, its period and the time now. A new start is watched afresh; a stall lasts until
        blocks flow, whichever start brings them. */
    Change look (std::uint64_t starts, std::uint64_t blocks, double periodMs, double nowMs) noexcept;
    /** No device runs: nothing is watched and a stall is over. */
    void idle() noexcept;

    bool isStalled() const noexcept { return stalled; }

    static double boundMs (double periodMs) noexcept { return std::max (4.0 * periodMs, minimumBoundMs); }
    static constexpr double minimumBoundMs = 100.0;
    /** After a reopening that brought no block: the next one waits this long, then twice as
        long each time, up to maximumRetryMs. */
    static constexpr double firstRetryMs = 250.0, maximumRetryMs = 5000.0;
    /** Blocks more than this many times as fast as the period allows, over at least raceWindowMs
        (and eight periods), are no blocks of the device's clock. */
    static constexpr double racingFactor = 4.0, raceWindowMs = 100.0;

private:
    bool watching = false, stalled = false, racing = false;
    std::uint64_t lastStarts = 0, lastBlocks = 0, windowStartBlocks = 0;
    double lastProgressMs = 0, retryMs = firstRetryMs, windowStartMs = 0;
};

class DeviceWatchdog final : private juce::Timer
{
public:
    /** Message thread, with every change that is not none. */
    using OnChange = std::function<void (StallDetector::Change)>;

    DeviceWatchdog (juce::AudioDeviceManager& manager, const EngineAudioPath& path, OnChange onChange);
    ~DeviceWatchdog() override { stopTimer(); }

    void start() { startTimer (lookIntervalMs); }
    void stop() { stopTimer(); }

    /** Message thread. */
    bool isStalled() const noexcept { return detector.isStalled(); }

    static constexpr int lookIntervalMs = 20;

private:
    void timerCallback() override;

    juce::AudioDeviceManager& deviceManager;
    const EngineAudioPath& enginePath;
    const OnChange onChange;
    StallDetector detector;
    std::uint64_t playingStarts = 0;   // the start of the device seen playing, 0 for none

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceWatchdog)
};

} // namespace vantorel
