#pragma once
// Files as tests write and read them: a directory of their own, WAV files read back.

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstring>
#include <memory>
#include <string>

namespace TestEngine
{
    /** A fresh directory, removed with everything in it at the end of the test. */
    struct TempDirectory
    {
        TempDirectory() : dir (juce::File::createTempFile ("vantorel-test")) { dir.createDirectory(); }
        ~TempDirectory() { dir.deleteRecursively(); }
        juce::File file (const char* name) const { return dir.getChildFile (name); }
        std::string path (const char* name) const { return file (name).getFullPathName().toStdString(); }
        juce::File dir;
    };

    inline std::unique_ptr<juce::AudioFormatReader> openWav (const juce::File& file)
    {
        juce::WavAudioFormat wav;
        return std::unique_ptr<juce::AudioFormatReader> (wav.createReaderFor (new juce::FileInputStream (file), true));
    }

    /** Where a WAV file's data chunk starts and how many bytes its header says it holds (-1: none). */
    struct WavDataChunk
    {
        long long offset = -1, size = -1;
    };

    inline WavDataChunk wavDataChunkOf (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        const auto* data = static_cast<const unsigned char*> (bytes.getData());
        const auto word = [&] (std::size_t at)
        {
            return (long long) data[at] | (long long) data[at + 1] << 8 | (long long) data[at + 2] << 16 | (long long) data[at + 3] << 24;
        };
        for (std::size_t at = 12; at + 8 <= bytes.getSize(); at += 8 + (std::size_t) word (at + 4))
            if (std::memcmp (data + at, "data", 4) == 0)
                return { (long long) at + 8, word (at + 4) };
        return {};
    }

    /** Every sample of the file, or an empty buffer when it is no WAV file; its rate into *rate. */
    inline juce::AudioBuffer<float> readWav (const juce::File& file, double* rate = nullptr)
    {
        const auto reader = openWav (file);
        if (reader == nullptr)
            return {};
        if (rate != nullptr)
            *rate = reader->sampleRate;
        juce::AudioBuffer<float> samples ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&samples, 0, (int) reader->lengthInSamples, 0, true, true);
        return samples;
    }
}
