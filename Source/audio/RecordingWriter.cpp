#include "audio/RecordingWriter.h"

#include "util/Log.h"
#include "util/WritableFileStream.h"

#include <cmath>

namespace vantorel
{

namespace
{
    // A FIFO of 32768 samples lasts 170 ms even at 192 kHz.
    constexpr int pollIntervalMs = 5;
    // Well within the second a crash may cost.
    constexpr juce::uint32 fileUpdateIntervalMs = 500;

    const juce::String couldNotWrite = "Could not write to file";

}

juce::Result RecordingWriter::create (const juce::File& path, const Format& format, juce::TimeSliceThread& thread,
                                      int fifoSamples, std::function<void()> whenClosed, std::unique_ptr<RecordingWriter>& made)
{
    auto file = std::make_unique<WritableFile> (path, WritableFile::Mode::createNew);
    if (! file->isOpen())
        return juce::Result::fail (file->existed() ? "file exists" : "Could not create file for writing");

    std::unique_ptr<RecordingWriter> writer (new RecordingWriter (std::move (file), format, thread, fifoSamples, std::move (whenClosed)));
    if (writer->writer == nullptr || writer->streamFailed)
    {
        // Nothing was recorded: the file goes with the writer, and nobody is told of its closing.
        const auto result = juce::Result::fail (writer->writer == nullptr ? juce::String ("Could not create writer")
                                                                          : couldNotWrite + ": " + writer->file->getLastError());
        writer->writer.reset();
        writer->file.reset();
        writer->closed = result;
        path.deleteFile();
        return result;
    }

    thread.addTimeSliceClient (writer.get());
    made = std::move (writer);
    return juce::Result::ok();
}

RecordingWriter::RecordingWriter (std::unique_ptr<WritableFile> f, const Format& format, juce::TimeSliceThread& t,
                                  int fifoSamples, std::function<void()> closedCallback)
    : file (std::move (f)),
      writer (makeWavWriter (format)),
      dataStart (file->getPosition()),
      bytesPerFrame (format.numChannels * format.bitsPerSample / 8),
      lastUpdateMs (juce::Time::getMillisecondCounter()), thread (t), fifo (fifoSamples),
      channels ((std::size_t) juce::jmax (1, format.numChannels), std::vector<float> ((std::size_t) fifoSamples)),
      converted (format.bitsPerSample >= 32 ? 0 : channels.size(), std::vector<int> ((std::size_t) fifoSamples)),
      whenClosed (std::move (closedCallback))
{
}

std::unique_ptr<juce::AudioFormatWriter> RecordingWriter::makeWavWriter (const Format& format)
{
    juce::WavAudioFormat wav;
    auto stream = std::make_unique<WritableFileStream> (*file, streamFailed);
    std::unique_ptr<juce::AudioFormatWriter> made (wav.createWriterFor (stream.get(), format.sampleRate > 0 ? format.sampleRate : 44100.0,
                                                                        (unsigned int) format.numChannels, format.bitsPerSample,
                                                                        format.metadata, 0));
    if (made != nullptr)
        stream.release();   // the writer owns it
    return made;
}

RecordingWriter::~RecordingWriter()
{
    close();
}

bool RecordingWriter::write (const float* const* data, int numSamples) noexcept
{
    if (numSamples <= 0)
        return true;

    int start1, size1, start2, size2;
    fifo.prepareToWrite (numSamples, start1, size1, start2, size2);
    // AbstractFifo keeps one slot free, so 32768 slots hold at most 32767 samples.
    if (size1 + size2 < numSamples)
        return false;

    for (std::size_t channel = 0; channel < channels.size(); ++channel)
    {
        auto* ring = channels[channel].data();
        juce::FloatVectorOperations::copy (ring + start1, data[channel], size1);
        // The block wraps: in a ring of 8, 5 samples from position 6 go 2 at 6 and 3 at 0.
        if (size2 > 0)
            juce::FloatVectorOperations::copy (ring + start2, data[channel] + size1, size2);
    }
    fifo.finishedWrite (size1 + size2);
    return true;
}

juce::Result RecordingWriter::close()
{
    if (closed)
        return *closed;

    thread.removeTimeSliceClient (this);   // waits for a slice in progress
    while (writePending())
    {
    }

    // The last header counts what was written whole; a block the disk took only part of is cut off.
    streamFailed = false;
    writer.reset();
    if (streamFailed)
        fail (couldNotWrite + ": " + file->getLastError());
    const auto expectedLength = dataStart + framesWritten.load() * bytesPerFrame;
    if (file->getLength() > expectedLength)
        file->truncate (expectedLength);
    file->sync();

    const auto name = file->getFile().getFullPathName();
    file.reset();
    closed = hasFailed() ? juce::Result::fail (failure) : juce::Result::ok();
    if (hasFailed())
        writeToLog ("Recording to " + name + " failed: " + failure + "; the file holds "
                        + juce::String (framesWritten.load()) + " frames", logError);

    if (whenClosed)
        whenClosed();
    return *closed;
}

void RecordingWriter::fail (const juce::String& reason)
{
    if (hasFailed())
        return;
    failure = reason;
    failed.store (true, std::memory_order_release);
}

int RecordingWriter::useTimeSlice()
{
    const bool wrote = writePending();
    // Stays set through idle slices, so the last samples before a pause still get synced.
    unsyncedSamples = unsyncedSamples || wrote;
    if (unsyncedSamples && juce::Time::getMillisecondCounter() - lastUpdateMs >= fileUpdateIntervalMs)
        updateFileOnDisk();
    return wrote ? 0 : pollIntervalMs;
}

void RecordingWriter::updateFileOnDisk()
{
    lastUpdateMs = juce::Time::getMillisecondCounter();
    unsyncedSamples = false;
    if (hasFailed())
        return;

    // Written through to the file long since: a removed folder or file would take the rest of
    // the recording with it unseen.
    if (! file->isStillAtItsPath())
    {
        fail (couldNotWrite + ": the file or its folder was removed");
        return;
    }

    streamFailed = false;
    writer->flush();   // the header for the samples written so far
    if (streamFailed || ! file->sync())
        fail (couldNotWrite + ": " + file->getLastError());
}

bool RecordingWriter::writePending()
{
    int start1, size1, start2, size2;
    fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);
    if (size1 + size2 == 0)
        return false;

    std::vector<const float*> from (channels.size());
    for (const auto& [start, size] : { std::pair { start1, size1 }, std::pair { start2, size2 } })
    {
        if (size == 0 || hasFailed())
            continue;   // a failed file takes nothing more: what waits is let go
        for (std::size_t channel = 0; channel < channels.size(); ++channel)
            from[channel] = channels[channel].data() + start;
        if (! writeToFile (from.data(), size))
            fail (couldNotWrite + ": " + file->getLastError());
    }
    fifo.finishedRead (size1 + size2);
    return true;
}

bool RecordingWriter::writeToFile (const float* const* samples, int numSamples)
{
    const auto numChannels = (int) channels.size();
    bool written = false;
    if (converted.empty())
    {
        written = writer->writeFromFloatArrays (samples, numChannels, numSamples);
    }
    else
    {
        // JUCE would scale by 2^31 - 1 and its 16-bit writer then truncate: k/32768 would come
        // back as k - 1. Here a sample is scaled by 2^(bits-1), rounded and clipped, and handed
        // over in the top bits of an int, which the writer takes as they are.
        const int bits = (int) writer->getBitsPerSample();
        const double scale = (double) (1 << (bits - 1));
        const int shift = 32 - bits;
        std::vector<const int*> ints (channels.size());
        for (std::size_t channel = 0; channel < channels.size(); ++channel)
        {
            auto* out = converted[channel].data();
            for (int i = 0; i < numSamples; ++i)
            {
                const double scaled = std::isnan (samples[channel][i]) ? 0.0 : std::round ((double) samples[channel][i] * scale);
                const auto value = (int) juce::jlimit (-scale, scale - 1.0, scaled);
                out[i] = (int) ((unsigned int) value << shift);
            }
            ints[channel] = out;
        }
        written = writer->write (ints.data(), numSamples);
    }

    if (written)
        framesWritten.fetch_add (numSamples, std::memory_order_relaxed);
    return written;
}

} // namespace vantorel
