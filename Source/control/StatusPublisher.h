#pragma once
// The engine's status messages, driven by the main component's timers on the message thread:
// "time" and "xrun" every 500 ms, "inputLevel" at the host's chosen period, and the status
// timer. The device's figures (input level, dropouts) come from the audio devices through two
// functions. The dropout count it reports from is reset when the device is prepared again (an
// atomic store, nothing else).

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <string>

namespace vantorel
{

class MainAudioSource;

class StatusPublisher
{
public:
    enum TimerId { timeTimer = 0, inputLevelTimer = 1, statusTimer = 2 };

    using Publish = std::function<bool (const std::string&)>;

    /** What the device measures; message thread. */
    struct DeviceFigures
    {
        std::function<double()> inputLevel;
        std::function<int()> xrunCount;
    };

    StatusPublisher (juce::MultiTimer& timers, DeviceFigures deviceFigures,
                     const MainAudioSource& audioSource, Publish publish);

    /** Message thread: starts the time and status timers. */
    void start();
    /** Message thread: stops every timer; no input level is published after. */
    void stop();

    /** Message thread: the input level every intervalMs, or never for 0 or less. */
    void publishInputLevel (int intervalMs);

    /** Message thread: one tick of the timer. */
    void timerCallback (int timerId);

    /** Audio thread (device prepared again): the next dropout is counted from 0. */
    void resetXrunCount() noexcept { lastXrunCount = 0; }

private:
    void publishTime();
    void publishXruns();

    juce::MultiTimer& timers;
    const DeviceFigures device;
    const MainAudioSource& audioSource;
    const Publish publish;

    bool running = false;
    std::atomic<int> lastXrunCount { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StatusPublisher)
};

} // namespace vantorel
