#pragma once
// The audio side driven without a device for tests, through the engine's own block loop.

#include "audio/BlockRenderer.h"
#include "MidiEvents.h"
#include "PublisherRecorder.h"
#include "SoundFonts.h"

using namespace vantorel;

namespace TestEngine
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;

    /** Renders blocks of the source, each after one scheduler pass at the block's start time. */
    inline void renderBlocks (MainAudioSource& source, Scheduler& scheduler, juce::AudioBuffer<float>& output, int blockLength = blockSize)
    {
        juce::AudioBuffer<float> block (output.getNumChannels(), blockLength);
        for (int start = 0; start < output.getNumSamples(); start += blockLength)
        {
            const int length = std::min (blockLength, output.getNumSamples() - start);
            block.clear();
            renderNextBlock (source, scheduler, block, length);
            for (int channel = 0; channel < output.getNumChannels(); ++channel)
                output.copyFrom (channel, start, block, channel, 0, length);
        }
    }

    /** A main audio source and its scheduler, driven without a device. */
    struct Engine
    {
        explicit Engine (int numSynths = 1) : Engine (soundfontSynths (numSynths)) {}

        explicit Engine (const Configuration& config, MainAudioSource::Mode mode = MainAudioSource::Mode::live)
            : source (config, recorder.publisher(), mode),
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

    /** The engine time at which the sample starts: what the engine publishes for an event
        that lands on it. */
    inline double timeOfSample (std::int64_t sample) { return (double) sample / sampleRate * 1000.0; }

    /** A time inside the sample, half a sample past its start, so that no rounding can take
        an event scheduled at it to the sample before. */
    inline double timeWithinSample (std::int64_t sample) { return ((double) sample + 0.5) / sampleRate * 1000.0; }
}
