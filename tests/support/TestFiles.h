#pragma once
// Files as tests write and read them: a directory of their own, WAV files read back.

#include <juce_audio_formats/juce_audio_formats.h>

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
