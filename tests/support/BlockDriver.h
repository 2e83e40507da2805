#pragma once
// The audio side driven without a device, as the audio thread and the scheduler thread
// would drive it: one scheduler pass at the start time of each block, then the block.
// Tests, benchmarks and offline renders share this loop.

#include "MainAudioSource.h"
#include "Scheduler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace TestEngine
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;

    inline const juce::File timGM { "/usr/share/sounds/sf2/TimGM6mb.sf2" };

    /** That many SoundFont synths on the small GM bank. */
    inline Configuration soundfontSynths (int count)
    {
        Configuration config;
        config.synths.clearQuick();
        for (int i = 0; i < count; ++i)
        {
            Configuration::Synth synth;
            synth.type = SynthType::soundfont;
            synth.soundfontPath = timGM;
            config.synths.add (synth);
        }
        return config;
    }

    inline ScheduledEvent midiEvent (double time, ExtendedMidiMessage message, std::int8_t synth = 0, std::uint64_t group = 0)
    {
        auto event = ScheduledEvent::make (ScheduledEvent::Type::Midi, time, 0, group);
        event.midi.message = message;
        event.midi.synth = synth;
        return event;
    }

    inline ScheduledEvent groupMute (double time, std::uint64_t group, bool mute)
    {
        auto event = ScheduledEvent::make (ScheduledEvent::Type::GroupMute, time, 0, group);
        event.setting.unmute = mute ? 0 : 1;
        return event;
    }

    struct Published
    {
        std::string text;
        double time;
        std::uint64_t group;
        std::string key;
        std::uint64_t value;
    };

    /** Collects what the outgoing thread publishes. */
    class Recorder
    {
    public:
        Publisher publisher()
        {
            return [this] (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value)
            {
                const std::lock_guard<std::mutex> lock (mutex);
                messages.push_back ({ text, time, group, key != nullptr ? key : "", value });
                arrived.notify_all();
            };
        }

        /** Waits (10 s at most) until count messages have come; returns all so far. */
        std::vector<Published> waitFor (std::size_t count)
        {
            std::unique_lock<std::mutex> lock (mutex);
            arrived.wait_for (lock, std::chrono::seconds (10), [&] { return messages.size() >= count; });
            return messages;
        }

        std::size_t size()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return messages.size();
        }

    private:
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Published> messages;
    };

    /** Renders blocks of the source, each after one scheduler pass at the block's start time. */
    inline void renderBlocks (MainAudioSource& source, Scheduler& scheduler, juce::AudioBuffer<float>& output, int blockLength = blockSize)
    {
        juce::AudioBuffer<float> block (output.getNumChannels(), blockLength);
        for (int start = 0; start < output.getNumSamples(); start += blockLength)
        {
            const int length = std::min (blockLength, output.getNumSamples() - start);
            scheduler.processBlock (source.getTimeInMilliseconds());
            block.clear();
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, length));
            for (int channel = 0; channel < output.getNumChannels(); ++channel)
                output.copyFrom (channel, start, block, channel, 0, length);
        }
    }

    /** A main audio source and its scheduler, driven without a device. */
    struct Engine
    {
        explicit Engine (int numSynths = 1) : Engine (soundfontSynths (numSynths)) {}

        explicit Engine (const Configuration& config)
            : source (config, recorder.publisher()),
              scheduler (source.getScheduledEventQueue(), 10, 80)
        {
            scheduler.timeSource = &source;
            source.prepareToPlay (blockSize, sampleRate);
        }

        juce::AudioBuffer<float> render (int numBlocks)
        {
            juce::AudioBuffer<float> output (2, numBlocks * blockSize);
            renderBlocks (source, scheduler, output);
            return output;
        }

        Recorder recorder;
        MainAudioSource source;
        Scheduler scheduler;
    };

    inline double blockEndTime (int blocks) { return blocks * blockSize / sampleRate * 1000.0; }
}
