#pragma once
// Real audio files for the slot tests, written with JUCE's own writers into a directory
// that lives as long as the test. The test signal is exact in 16 bits, never zero and
// different in every channel, so that a played file can be found and compared sample by
// sample in rendered or captured audio.

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace AudioFiles
{
    enum class Format { wav, aiff, flac, ogg };

    inline const char* extension (Format format)
    {
        switch (format)
        {
            case Format::wav:  return ".wav";
            case Format::aiff: return ".aiff";
            case Format::flac: return ".flac";
            case Format::ogg:  return ".ogg";
        }
        return "";
    }

    inline bool isLossless (Format format) { return format != Format::ogg; }

    /** Sample i of a channel: a multiple of 1/32768, never 0. */
    inline float testSample (int channel, juce::int64 i)
    {
        auto k = (int) ((i * 37 + channel * 1001) % 20000) - 10000;
        if (k == 0)
            k = 1;
        return (float) k / 32768.0f;
    }

    using Signal = std::function<float (int channel, juce::int64 sample)>;

    inline Signal sine (double hz, float level, double rate)
    {
        return [=] (int, juce::int64 i) { return level * (float) std::sin (juce::MathConstants<double>::twoPi * hz * (double) i / rate); };
    }

    /** A temporary directory, removed with everything in it. */
    struct ScratchDirectory
    {
        ScratchDirectory()
            : directory (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("vantorel-audio-files", ""))
        {
            directory.createDirectory();
        }
        ~ScratchDirectory() { directory.deleteRecursively(); }

        juce::File file (const std::string& name) const { return directory.getChildFile (name); }

        juce::File directory;
    };

    inline std::unique_ptr<juce::AudioFormat> makeFormat (Format format)
    {
        switch (format)
        {
            case Format::wav:  return std::make_unique<juce::WavAudioFormat>();
            case Format::aiff: return std::make_unique<juce::AiffAudioFormat>();
            case Format::flac: return std::make_unique<juce::FlacAudioFormat>();
            case Format::ogg:  return std::make_unique<juce::OggVorbisAudioFormat>();
        }
        return {};
    }

    /** Writes numSamples of the signal; returns false when the format could not write. A WAV file
        of 32 bits holds floats, so that any float signal comes back exactly. */
    inline bool write (const juce::File& file, Format format, int numChannels, juce::int64 numSamples, double rate,
                       const Signal& signal = testSample, int bitsPerSample = 16)
    {
        file.deleteFile();
        auto audioFormat = makeFormat (format);
        auto stream = file.createOutputStream();
        if (stream == nullptr)
            return false;
        const int quality = format == Format::ogg ? 8 : 0;
        std::unique_ptr<juce::AudioFormatWriter> writer (audioFormat->createWriterFor (stream.get(), rate, (unsigned int) numChannels, bitsPerSample, {}, quality));
        if (writer == nullptr)
            return false;
        stream.release();   // the writer owns it now

        constexpr int chunk = 65536;
        juce::AudioBuffer<float> buffer (numChannels, chunk);
        for (juce::int64 start = 0; start < numSamples; start += chunk)
        {
            const int length = (int) std::min<juce::int64> (chunk, numSamples - start);
            for (int channel = 0; channel < numChannels; ++channel)
                for (int i = 0; i < length; ++i)
                    buffer.setSample (channel, i, signal (channel, start + i));
            if (! writer->writeFromAudioSampleBuffer (buffer, 0, length))
                return false;
        }
        return true;
    }

    /** The whole file decoded by JUCE's readers, for comparison. */
    inline juce::AudioBuffer<float> decode (const juce::File& file)
    {
        juce::AudioFormatManager manager;
        manager.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
        return buffer;
    }
}
