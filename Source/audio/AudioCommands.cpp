#include "audio/AudioCommands.h"

#include <chrono>

void CommandReceipt::complete()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        done = true;
    }
    completed.notify_all();
}

bool CommandReceipt::waitFor (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (mutex);
    return completed.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return done; });
}

AudioCommand::~AudioCommand()
{
    receipt->complete();
}

TestSound::TestSound (double sampleRate)
{
    const auto length = (int) sampleRate;
    constexpr double frequency = 440.0;
    constexpr float amplitude = 0.5f;
    const auto phasePerSample = juce::MathConstants<double>::twoPi / (sampleRate / frequency);

    samples.setSize (1, length);
    for (int i = 0; i < length; ++i)
        samples.setSample (0, i, amplitude * (float) std::sin (i * phasePerSample));

    samples.applyGainRamp (0, 0, length / 10, 0.0f, 1.0f);
    samples.applyGainRamp (0, length - length / 4, length / 4, 1.0f, 0.0f);
}
