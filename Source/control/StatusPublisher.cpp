/*
 * Publishes status messages as JSON text when timers fire. start() and stop() control the periodic
 * timers, while publishInputLevel() sets the level timer's own interval. timerCallback() picks the
 * message by timer id, and each one goes out through the publish function given at construction.
 */
#include "control/StatusPublisher.h"

#include "audio/MainAudioSource.h"

namespace vantorel
{

namespace
{
    constexpr int statusPeriodMs = 500;
}

StatusPublisher::StatusPublisher (juce::MultiTimer& t, DeviceFigures figures,
                                  const MainAudioSource& source, Publish p)
    : timers (t), device (std::move (figures)), audioSource (source), publish (std::move (p))
{
}

void StatusPublisher::start()
{
    running = true;
    timers.startTimer (timeTimer, statusPeriodMs);
    timers.startTimer (statusTimer, statusPeriodMs);
}

void StatusPublisher::stop()
{
    timers.stopTimer (timeTimer);
    timers.stopTimer (inputLevelTimer);
    timers.stopTimer (statusTimer);
    running = false;
}

void StatusPublisher::publishInputLevel (int intervalMs)
{
    // Zero or a negative interval turns the level messages off.
    if (intervalMs <= 0)
        timers.stopTimer (inputLevelTimer);
    else
        timers.startTimer (inputLevelTimer, intervalMs);
}

void StatusPublisher::timerCallback (int timerId)
{
    switch (timerId)
    {
        case timeTimer:
            publishTime();
            publishXruns();
            break;
        case inputLevelTimer:
            // The level timer can be started before start(), so its ticks publish nothing until
            // then.
            if (running)
                publish ("{\"msg\":\"inputLevel\",\"level\":" + std::to_string (device.inputLevel()) + "}");
            break;
        default:
            break;
    }
}

void StatusPublisher::publishTime()
{
    // Both clocks are read back to back, so the pair describes nearly the same moment.
    const double audioTime = audioSource.getTimeInMilliseconds();
    const double midiTime = juce::Time::getMillisecondCounterHiRes();
    publish ("{\"msg\":\"time\",\"audioTime\":" + std::to_string (audioTime) + ",\"midiTime\":" + std::to_string (midiTime) + "}");
}

void StatusPublisher::publishXruns()
{
    const int count = device.xrunCount();
    // Publishes the total, and only when it has grown: counts of 3, 3 and 5 give messages with 3
    // and 5.
    if (count > lastXrunCount)
    {
        lastXrunCount = count;
        publish ("{\"msg\":\"xrun\",\"xrunCount\":" + std::to_string (count) + "}");
    }
}

} // namespace vantorel
