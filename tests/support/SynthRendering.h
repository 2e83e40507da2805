#pragma once
// A synthesizer driven block by block without a device, as the main audio source drives it:
// each message goes into the MIDI buffer of the block that holds its sample. And what the
// synth tests measure on what it plays.

#include "AudioAnalysis.h"
#include "synths/MIDIAudioSource.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace vantorel;

namespace TestEngine
{
    /** The rate and block length the synth tests prepare and render their synths at. */
    constexpr double synthSampleRate = 48000.0;
    constexpr int synthBlockSize = 512;

    struct TimedMessage
    {
        int sample;
        ExtendedMidiMessage message;
    };

    /** numSamples of the synth's stereo output, rendered in blocks of blockLength. */
    inline juce::AudioBuffer<float> renderSynth (MIDIAudioSource& synth, int numSamples, const std::vector<TimedMessage>& messages,
                                                 int blockLength = synthBlockSize)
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

    /** The period in samples of the equal-tempered key with A4 at 440 Hz. */
    inline double keyPeriod (int key) { return synthSampleRate / (440.0 * std::pow (2.0, (key - 69) / 12.0)); }

    /** The period of the note held from sample 0, measured after its attack: a drawbar organ
        without reverb and chorus, a steady tone without inharmonic partials or modulation. */
    inline double periodOfNote (MIDIAudioSource& synth, ExtendedMidiMessage note)
    {
        constexpr std::uint8_t organ = 16;
        const auto audio = renderSynth (synth, 36000, { { 0, { 0xc0, organ, 0, 0 } },
                                                        { 0, { 0xb0, 91, 0, 0 } },
                                                        { 0, { 0xb0, 93, 0, 0 } },
                                                        { 0, note } });
        return AudioAnalysis::measurePeriod (audio, 4800, 24000, keyPeriod (note.data1));
    }

    /** As long, and both channels equal sample for sample. */
    inline bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        if (a.getNumSamples() != b.getNumSamples())
            return false;
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < a.getNumSamples(); ++i)
                if (a.getSample (channel, i) != b.getSample (channel, i))
                    return false;
        return true;
    }
}
