// Note timing and render cost of the two synthesizers on the same bank (TimGM6mb), 48 kHz,
// 256-sample blocks. Prints figures only:
//   onsets: a note-on at every offset inside a block; the error is where the note starts
//           against where it was asked to start, in samples (negative = early), measured
//           against the same note at offset 0 (where the two line up best). The SoundFont
//           synth applies MIDI at the start of its 64-sample chunk; the General MIDI device at
//           the nearest 64-sample grid point.
//   cost:   time per block with 16 notes held (a drawbar organ, one note per key), wall clock
//           on this thread, as the mean over the blocks and as a share of the block's duration.
//           The General MIDI device runs without its reverb, as the "dls" synth sets it; the
//           SoundFont synth with FluidSynth's default reverb and chorus.

#include "AudioAnalysis.h"
#include "synths/DLSAudioSource.h"
#include "synths/SoundfontAudioSource.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

using namespace vantorel;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;
    const juce::File bank ("/usr/share/sounds/sf2/TimGM6mb.sf2");

    /** Three blocks from a silent synth, with a note asked for at the offset in the second one. */
    juce::AudioBuffer<float> noteAt (MIDIAudioSource& synth, const std::function<void()>& silence, int offset)
    {
        silence();
        juce::AudioBuffer<float> audio (2, 3 * blockSize);
        audio.clear();
        TimedMidiBuffer midi;
        // Until every trace of the note before is gone (a bounded wait: the reset may only release it).
        for (int block = 0; block < 4000; ++block)
        {
            synth.processNextAudioBlock (juce::AudioSourceChannelInfo (&audio, 0, blockSize), midi);
            if (audio.getMagnitude (0, blockSize) == 0.0f)
                break;
        }
        audio.clear();
        for (int block = 0; block < 3; ++block)
        {
            midi.clearQuick();
            if (block == 1)
                midi.add ({ { 0x90, 60, 100, 0 }, offset });
            synth.processNextAudioBlock (juce::AudioSourceChannelInfo (&audio, block * blockSize, blockSize), midi);
        }
        return audio;
    }

    void printOnsetErrors (const char* name, MIDIAudioSource& synth, const std::function<void()>& silence)
    {
        // Each onset is where the note lines up best with the same note asked for at offset 0.
        const auto reference = noteAt (synth, silence, 0);
        std::vector<int> errors;
        for (int offset = 0; offset < blockSize; ++offset)
            errors.push_back (AudioAnalysis::delayAgainst (noteAt (synth, silence, offset), reference, blockSize + 64) - offset);
        std::sort (errors.begin(), errors.end());
        long absolute = 0;
        for (const int e : errors)
            absolute += std::abs (e);
        std::printf ("  %-22s min %4d  median %4d  max %4d  mean |error| %5.1f samples\n", name, errors.front(),
                     errors[errors.size() / 2], errors.back(), (double) absolute / (double) errors.size());
    }

    void printRenderCost (const char* name, MIDIAudioSource& synth)
    {
        TimedMidiBuffer midi;
        midi.add ({ { 0xc0, 16, 0, 0 }, 0 });
        for (int key = 48; key < 64; ++key)
            midi.add ({ { 0x90, (std::uint8_t) key, 100, 0 }, (key - 48) * 16 });
        juce::AudioBuffer<float> block (2, blockSize);
        const juce::AudioSourceChannelInfo info (&block, 0, blockSize);
        synth.processNextAudioBlock (info, midi);
        midi.clearQuick();
        for (int i = 0; i < 200; ++i)   // past the attacks
            synth.processNextAudioBlock (info, midi);

        constexpr int blocks = 4000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; ++i)
            synth.processNextAudioBlock (info, midi);
        const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
        const double perBlock = elapsed.count() / blocks;
        std::printf ("  %-22s %7.1f us per block  (%.1f %% of a %d-sample block)\n", name, perBlock,
                     100.0 * perBlock / (blockSize / sampleRate * 1.0e6), blockSize);
    }
}

int main()
{
    auto gm = std::make_unique<DLSAudioSource> (GeneralMidiDevice::open ({ bank }));
    SoundfontAudioSource soundfont (bank, 256);
    if (! gm->hasDevice())
    {
        std::printf ("no General MIDI bank at %s\n", bank.getFullPathName().toRawUTF8());
        return 1;
    }
    gm->prepareToPlay (blockSize, sampleRate);
    soundfont.prepareToPlay (blockSize, sampleRate);

    std::printf ("Onset error of a note-on at each of the %d offsets of a block (samples):\n", blockSize);
    printOnsetErrors ("General MIDI device", *gm, [&] { gm->prepareToPlay (blockSize, sampleRate); });
    printOnsetErrors ("SoundFont synth", soundfont, [&] { soundfont.systemReset(); });

    std::printf ("Render cost, 16 notes held:\n");
    gm->prepareToPlay (blockSize, sampleRate);
    soundfont.systemReset();
    printRenderCost ("General MIDI device", *gm);
    printRenderCost ("SoundFont synth", soundfont);
    return 0;
}
