#pragma once
// A synthesizer driven block by block without a device, as the main audio source drives it:
// each message goes into the MIDI buffer of the block that holds its sample.

#include "synths/MIDIAudioSource.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <vector>

namespace TestEngine
{
    struct TimedMessage
    {
        int sample;
        ExtendedMidiMessage message;
    };

    /** numSamples of the synth's stereo output, rendered in blocks of blockLength. */
    inline juce::AudioBuffer<float> renderSynth (MIDIAudioSource& synth, int numSamples, const std::vector<TimedMessage>& messages,
                                                 int blockLength)
    {
        juce::AudioBuffer<float> output (2, numSamples);
        output.clear();
        juce::AudioBuffer<float> block (2, blockLength);
        TimedMidiBuffer midi;
        for (int start = 0; start < numSamples; start += blockLength)
        {
            const int length = std::min (blockLength, numSamples - start);
            midi.clearQuick();
            for (const auto& m : messages)
                if (m.sample >= start && m.sample < start + length)
                    midi.add ({ m.message, m.sample - start });
            block.clear();
            synth.processNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, length), midi);
            for (int channel = 0; channel < 2; ++channel)
                output.copyFrom (channel, start, block, channel, 0, length);
        }
        return output;
    }
}
