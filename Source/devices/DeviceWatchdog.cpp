/*
 * Judges from the engine's start and block counters whether the open device still delivers audio,
 * and reports each turn through onChange. On every tick timerCallback() hands the counters, the
 * block period and the time to look(), which compares them with earlier looks. Silence and blocks
 * far too fast both count as a stall, reported again at growing intervals while it lasts. When
 * nothing plays the detector goes idle and the next look starts afresh.
 */
#include "devices/DeviceWatchdog.h"

#include <algorithm>

namespace vantorel
{

StallDetector::Change StallDetector::look (std::uint64_t starts, std::uint64_t blocks, double periodMs, double nowMs) noexcept
{
    // The first look, or a new start, only sets the baselines. A stall under way is kept, so a
    // reopened device has to deliver blocks before it counts as flowing.
    if (! watching || starts != lastStarts)
    {
        watching = true;
        lastStarts = starts;
        lastBlocks = blocks;
        lastProgressMs = nowMs;
        windowStartMs = nowMs;
        windowStartBlocks = blocks;
        racing = false;
        return Change::none;
    }

    if (nowMs - windowStartMs >= std::max (raceWindowMs, 8.0 * periodMs))
    {
        // With a period of 10 ms a window of 1000 ms expects 100 blocks. The 4 extra allow for a
        // burst in a short window, and the verdict stands until the next window ends.
        const double expected = (nowMs - windowStartMs) / periodMs;
        racing = (double) (blocks - windowStartBlocks) > racingFactor * expected + 4.0;
        windowStartMs = nowMs;
        windowStartBlocks = blocks;
    }
    if (racing)
    {
        // Blocks far faster than the device's clock: what ALSA's thread does once the server
        // behind a plugin is gone. No block counts as one.
        lastBlocks = blocks;
        if (! stalled)
        {
            stalled = true;
            retryMs = firstRetryMs;
            lastProgressMs = nowMs;
            return Change::stalled;
        }
    }
    else if (blocks != lastBlocks)
    {
        lastBlocks = blocks;
        lastProgressMs = nowMs;
        if (! stalled)
            return Change::none;
        stalled = false;
        retryMs = firstRetryMs;
        return Change::flowing;
    }

    // Time since the last block or, during a stall, since the last report.
    const double quiet = nowMs - lastProgressMs;
    if (! stalled)
    {
        if (quiet <= boundMs (periodMs))
            return Change::none;
        stalled = true;
        retryMs = firstRetryMs;
        return Change::stalled;
    }
    if (quiet <= retryMs)
        return Change::none;
    // Counted from now, as a reopening starts the device again.
    lastProgressMs = nowMs;
    // The wait doubles after each report up to the maximum, so a dead device is tried less and
    // less often.
    retryMs = std::min (retryMs * 2.0, maximumRetryMs);
    return Change::stillStalled;
}

void StallDetector::idle() noexcept
{
    watching = false;
    stalled = false;
    retryMs = firstRetryMs;
}

//==============================================================================
DeviceWatchdog::DeviceWatchdog (juce::AudioDeviceManager& manager, const EngineAudioPath& path, OnChange change)
    : deviceManager (manager), enginePath (path), onChange (std::move (change))
{
}

void DeviceWatchdog::timerCallback()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    const double rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    const auto starts = enginePath.getStartCount();
    if (device == nullptr || ! device->isOpen() || ! device->isPlaying() || rate <= 0)
    {
        // Still open but no longer playing, with no new start: it stopped by itself (JUCE's ALSA
        // device does on an error), and nobody else says so.
        const bool stoppedByItself = device != nullptr && device->isOpen() && starts == playingStarts;
        // Makes the stop count once: with 3 starts the first tick finds 3 equal to 3, the next
        // compares 3 with 0.
        playingStarts = 0;
        // Read before idle(), which clears it.
        const bool wasStalled = detector.isStalled();
        detector.idle();
        if (stoppedByItself)
            onChange (StallDetector::Change::stalled);
        else if (wasStalled)
            onChange (StallDetector::Change::gone);
        return;
    }

    playingStarts = starts;
    // 480 samples at 48000 Hz give 10 ms; a rate of 0 has been turned away above.
    const double periodMs = 1000.0 * device->getCurrentBufferSizeSamples() / rate;
    const auto change = detector.look (starts, enginePath.getBlockCount(), periodMs, juce::Time::getMillisecondCounterHiRes());
    if (change != StallDetector::Change::none)
        onChange (change);
}

} // namespace vantorel
