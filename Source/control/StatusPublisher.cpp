#include "control/StatusPublisher.h"

#include "audio/MainAudioSource.h"

namespace
{
    constexpr int statusPeriodMs = 500;
}

StatusPublisher::StatusPublisher (juce::MultiTimer& t, juce::AudioDeviceManager& manager,
                                  const MainAudioSource& source, Publish p)
    : timers (t), deviceManager (manager), audioSource (source), publish (std::move (p))
{
}

void StatusPublisher::start()
{
    inputLevelMeter = deviceManager.getInputLevelGetter();
    timers.startTimer (timeTimer, statusPeriodMs);
    timers.startTimer (statusTimer, statusPeriodMs);
}

void StatusPublisher::stop()
{
    timers.stopTimer (timeTimer);
    timers.stopTimer (inputLevelTimer);
    timers.stopTimer (statusTimer);
    inputLevelMeter = nullptr;
}

void StatusPublisher::publishInputLevel (int intervalMs)
{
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
            if (inputLevelMeter != nullptr)
                publish ("{\"msg\":\"inputLevel\",\"level\":" + std::to_string (inputLevelMeter->getCurrentLevel()) + "}");
            break;
        default:
            break;
    }
}

void StatusPublisher::publishTime()
{
    const double audioTime = audioSource.getTimeInMilliseconds();
    const double midiTime = juce::Time::getMillisecondCounterHiRes();
    publish ("{\"msg\":\"time\",\"audioTime\":" + std::to_string (audioTime) + ",\"midiTime\":" + std::to_string (midiTime) + "}");
}

void StatusPublisher::publishXruns()
{
    const int count = deviceManager.getXRunCount();
    if (count > lastXrunCount)
    {
        lastXrunCount = count;
        publish ("{\"msg\":\"xrun\",\"xrunCount\":" + std::to_string (count) + "}");
    }
}
