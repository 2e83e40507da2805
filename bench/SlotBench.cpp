// Cost of audio-file slots: 8 and 16 stereo slots streaming a long WAV file at 48 kHz in
// 256-sample blocks, each with its compressor, four equalizer bands and a reverb send, so
// that the master reverb runs too. Prints figures only:
//   live:    read ahead on the file reader thread; the time is that of the audio thread's
//            blocks alone (the loop waits for the read-ahead between blocks, as a device would);
//   offline: every slot reads its file directly on the rendering thread; the time is all of it.
// The real-time factor is seconds of audio per second of rendering; peak memory is the
// process's resident peak so far.

#include "AudioFiles.h"
#include "audio/MainAudioSource.h"
#include "SlotEvents.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

using namespace vantorel;

using TestEngine::slotEvent;
using TestEngine::slotsOnly;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;
    constexpr double seconds = 20.0;

    void setUpSlot (MainAudioSource& source, int slot)
    {
        using EQ = EQBandValue::Control;
        using Band = EQAudioSource::Band::Type;
        using Comp = CompressorValue::Control;
        const auto s = (std::uint8_t) slot;
        for (const auto& event : {
                 ScheduledEvent::EQBandValue (0, 0, s, 0, Band::lowShelf), ScheduledEvent::EQBandValue (0, 0, s, 0, EQ::Gain, 3.0f),
                 ScheduledEvent::EQBandValue (0, 0, s, 1, EQ::Gain, -4.0f), ScheduledEvent::EQBandValue (0, 0, s, 2, EQ::Frequency, 4000.0f),
                 ScheduledEvent::EQBandValue (0, 0, s, 2, EQ::Gain, 2.0f), ScheduledEvent::EQBandValue (0, 0, s, 3, Band::highShelf),
                 ScheduledEvent::EQBandValue (0, 0, s, 3, EQ::Gain, -2.0f),
                 ScheduledEvent::CompressorValue (0, 0, s, Comp::Threshold, -18.0f), ScheduledEvent::CompressorValue (0, 0, s, Comp::Ratio, 3.0f),
                 ScheduledEvent::CompressorValue (0, 0, s, Comp::Gain, 2.0f),
                 slotEvent (ScheduledEvent::Type::ReverbSend, 0, slot, 0.3f), slotEvent (ScheduledEvent::Type::AudioGain, 0, slot, 0.1f),
                 slotEvent (ScheduledEvent::Type::StartPlayback, 0, slot) })
            source.inject (event);
    }

    long peakResidentKilobytes()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    }

    enum class Parts { all, noEqualizer, noCompressor };

    /** The real-time factor. */
    double run (const juce::File& file, int numSlots, MainAudioSource::Mode mode, Parts parts = Parts::all)
    {
        auto config = slotsOnly (numSlots);
        config.reverbTailLimit = 0.0;   // the reverb runs in every block
        MainAudioSource source (config, [] (const std::string&, double, std::uint64_t, const char*, std::uint64_t, std::string_view) {}, mode);
        source.prepareToPlay (blockSize, sampleRate);
        for (int slot = 0; slot < numSlots; ++slot)
        {
            const auto result = source.loadAudioFile ((std::uint64_t) slot, file, 0.0, 5000.0);
            if (result.failed())
            {
                std::printf ("load failed: %s\n", result.getErrorMessage().toRawUTF8());
                return 0.0;
            }
            setUpSlot (source, slot);
            if (auto* loaded = source.getSlot ((std::uint64_t) slot))
            {
                loaded->equalizer.bypassed = parts == Parts::noEqualizer;
                loaded->compressor.bypassed = parts == Parts::noCompressor;
            }
        }

        const bool live = mode == MainAudioSource::Mode::live;
        juce::AudioBuffer<float> block (2, blockSize);
        const int blocks = (int) (seconds * sampleRate / blockSize);
        std::chrono::steady_clock::duration rendering {};
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; ++i)
        {
            if (live)
                for (int slot = 0; slot < numSlots; ++slot)
                    source.getSlot ((std::uint64_t) slot)->transport.waitUntilBuffered (blockSize, 5000);
            const auto before = std::chrono::steady_clock::now();
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
            rendering += std::chrono::steady_clock::now() - before;
        }
        const double measured = std::chrono::duration<double> (live ? rendering : std::chrono::steady_clock::now() - started).count();
        std::printf ("[ figures  ] %2d streaming stereo slots, %s: %.1f s of audio in %.3f s = %.0fx real time, %.1f us per block; peak memory %.1f MB\n",
                     numSlots, parts == Parts::noEqualizer ? "live, equalizers bypassed" : parts == Parts::noCompressor ? "live, compressors bypassed"
                                 : live ? "live (audio thread, read ahead)" : "offline (direct reads)", seconds, measured,
                     seconds / measured, measured / blocks * 1.0e6, peakResidentKilobytes() / 1024.0);
        return seconds / measured;
    }
}

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("long.wav");
    if (! AudioFiles::write (file, AudioFiles::Format::wav, 2, (juce::int64) ((seconds + 5.0) * sampleRate), sampleRate,
                             AudioFiles::sine (220.0, 0.5f, sampleRate)))
    {
        std::printf ("could not write the test file\n");
        return 1;
    }

    std::printf ("[ figures  ] before rendering: peak memory %.1f MB\n", peakResidentKilobytes() / 1024.0);
    double live[17] {}, offline[17] {};
    for (const int numSlots : { 8, 16 })
    {
        live[numSlots] = run (file, numSlots, MainAudioSource::Mode::live);
        offline[numSlots] = run (file, numSlots, MainAudioSource::Mode::offline);
    }

    // Where the time of 8 slots goes.
    run (file, 8, MainAudioSource::Mode::live, Parts::noEqualizer);
    run (file, 8, MainAudioSource::Mode::live, Parts::noCompressor);

    // For scripts/bench: key, our figure, the anchor's (offline against live).
    for (const int numSlots : { 8, 16 })
    {
        // A block's time against the audio period it has to fit in: the share of the period.
        const double periodUs = blockSize / sampleRate * 1.0e6;
        std::printf ("bench-row slots.live.%d %.2f %.1f\n", numSlots, periodUs / live[numSlots], periodUs);
        std::printf ("bench-row slots.offline.%d %.1f %.1f\n", numSlots, offline[numSlots], live[numSlots]);
    }
    return 0;
}
