#pragma once
// The recorder's path to the disk: the audio thread copies samples into a preallocated FIFO and
// the "Audio Recorder Thread" writes them to the file. Unlike JUCE's ThreadedWriter, a write
// wakes nobody (that would signal a condition variable, which takes a mutex, on the audio
// thread): the writing thread looks at the FIFO every few milliseconds, far within its length.
// It also brings the WAV header up to date and syncs the file to disk twice a second, so that a
// crash or a power loss keeps a readable file with everything up to the last second; this
// happens on the writing thread alone, the audio thread never waits for the disk.
//
// Threads: construction and destruction on any thread but the audio thread (destruction writes
// out what is left and completes the file); write on the audio thread only. It travels to the
// audio thread in a RecordingFile event and leaves it in the StopRecording event that ends it.

#include "scheduling/ScheduledEvent.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>
#include <vector>

class RecordingWriter : public ScheduledEvent::Carried,
                        private juce::TimeSliceClient
{
public:
    /** Takes ownership of the writer; registers with the thread, which must be running.
        The stream is the writer's own (it owns it), synced to disk with each header update.
        whenClosed, if any, is called once the file is complete. */
    RecordingWriter (juce::AudioFormatWriter* writer, juce::OutputStream& stream,
                     juce::TimeSliceThread& thread, int fifoSamples, std::function<void()> whenClosed = {});
    ~RecordingWriter() override;

    /** Audio thread: false when the FIFO has no room for all of them (then none are taken). */
    bool write (const float* const* channels, int numSamples) noexcept;

private:
    int useTimeSlice() override;
    /** Writes what waits in the FIFO; false when there was nothing. */
    bool writePending();
    /** Writes the header for what is written so far and pushes the file to the disk. */
    void updateFileOnDisk();

    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::OutputStream& stream;   // owned by writer
    juce::uint32 lastUpdateMs;
    bool unsyncedSamples = false;
    juce::TimeSliceThread& thread;
    juce::AbstractFifo fifo;
    std::vector<std::vector<float>> channels;
    const std::function<void()> whenClosed;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RecordingWriter)
};
