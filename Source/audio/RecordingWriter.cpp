/*
 * Carries samples from the audio thread to the file through one ring per channel, all indexed by a
 * single AbstractFifo. write copies a block in and publishes it with finishedWrite; useTimeSlice
 * drains it through writePending and from time to time updates the file on disk. The destructor
 * leaves the thread before draining the rest itself, so the FIFO never has two readers.
 */
#include "audio/RecordingWriter.h"

namespace
{
    // A FIFO of 32768 samples lasts 170 ms even at 192 kHz.
    constexpr int pollIntervalMs = 5;
    // Well within the second a crash may cost.
    constexpr juce::uint32 fileUpdateIntervalMs = 500;
}

RecordingWriter::RecordingWriter (juce::AudioFormatWriter* w, juce::OutputStream& s,
                                  juce::TimeSliceThread& t, int fifoSamples, std::function<void()> closed)
    : writer (w), stream (s), lastUpdateMs (juce::Time::getMillisecondCounter()), thread (t), fifo (fifoSamples),
      channels ((std::size_t) juce::jmax (1, (int) w->getNumChannels()), std::vector<float> ((std::size_t) fifoSamples)),
      whenClosed (std::move (closed))
{
    // Comes last: useTimeSlice may run at once and needs every member ready.
    thread.addTimeSliceClient (this);
}

RecordingWriter::~RecordingWriter()
{
    thread.removeTimeSliceClient (this);
    while (writePending())
    {
    }
    writer.reset();     // completes the header
    if (whenClosed)
        whenClosed();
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
    writer->flush();   // the header for the samples written so far; the stream's buffer goes to the file
    stream.flush();    // and the file to the disk
    lastUpdateMs = juce::Time::getMillisecondCounter();
    unsyncedSamples = false;
}

bool RecordingWriter::writePending()
{
    int start1, size1, start2, size2;
    fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);
    if (size1 + size2 == 0)
        return false;

    const auto numChannels = (int) channels.size();
    std::vector<const float*> from (channels.size());
    for (const auto& [start, size] : { std::pair { start1, size1 }, std::pair { start2, size2 } })
    {
        if (size == 0)
            continue;
        for (std::size_t channel = 0; channel < channels.size(); ++channel)
            from[channel] = channels[channel].data() + start;
        writer->writeFromFloatArrays (from.data(), numChannels, size);
    }
    // Frees the space only now; earlier, write could overwrite samples still being read.
    fifo.finishedRead (size1 + size2);
    return true;
}
