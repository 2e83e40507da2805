#pragma once
// The recorder's path to the disk: the audio thread copies samples into a preallocated FIFO and
// the "Audio Recorder Thread" writes them to the file. Unlike JUCE's ThreadedWriter, a write
// wakes nobody (that would signal a condition variable, which takes a mutex, on the audio
// thread): the writing thread looks at the FIFO every few milliseconds, far within its length.
// It also brings the WAV header up to date and syncs the file to disk twice a second, so that a
// crash or a power loss keeps a readable file with everything up to the last second; this
// happens on the writing thread alone, the audio thread never waits for the disk.
//
// Samples go to the file unbuffered, each write checked: when the disk is full, or the file's
// folder is removed, the writer fails, keeps what reached the disk whole (the header then counts
// exactly the frames the file holds) and writes nothing more; the audio thread sees hasFailed and
// ends the recording. Integer files take the samples scaled by 2^(bits-1), rounded and clipped,
// so that 16-bit input comes back bit for bit.
//
// Threads: create and close on any thread but the audio thread (close writes out what is left
// and completes the file; the destructor closes when nobody did); write and hasFailed on the
// audio thread. It travels to the audio thread in a RecordingFileChange command and leaves it
// with the RecordingStopped notice of the stop that ends it.

#include "events/OutgoingItem.h"
#include "util/WritableFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vantorel
{

class RecordingWriter : public Retirable,
                        private juce::TimeSliceClient
{
public:
    struct Format
    {
        double sampleRate = 44100.0;
        int numChannels = 1;
        int bitsPerSample = 16;      // 32 writes floats
        juce::StringPairArray metadata;
    };

    /** Creates the file, which must not exist, with its header written to the disk, and a writer
        registered with the thread (which must be running). Fails, leaving no file, with "file
        exists", "Could not create file for writing", "Could not create writer" or "Could not write
        to file: <reason>". whenClosed, if any, is called once the file is complete. */
    static juce::Result create (const juce::File& file, const Format& format, juce::TimeSliceThread& thread,
                                int fifoSamples, std::function<void()> whenClosed, std::unique_ptr<RecordingWriter>& made);
    ~RecordingWriter() override;

    /** Audio thread: false when the FIFO has no room for all of them (then none are taken). */
    bool write (const float* const* channels, int numSamples) noexcept;
    /** Any thread: the file could not be written and takes nothing more. */
    bool hasFailed() const noexcept { return failed.load (std::memory_order_acquire); }

    /** Writes out what waits, completes the file and says whether all of it reached the disk, or
        why not ("Could not write to file: No space left on device"). Once; later calls repeat it. */
    juce::Result close();
    /** Frames in the file so far (the writing thread's count). */
    juce::int64 getFramesWritten() const noexcept { return framesWritten.load (std::memory_order_relaxed); }

private:
    RecordingWriter (std::unique_ptr<WritableFile> file, const Format& format, juce::TimeSliceThread& thread,
                     int fifoSamples, std::function<void()> whenClosed);
    std::unique_ptr<juce::AudioFormatWriter> makeWavWriter (const Format& format);

    int useTimeSlice() override;
    /** Writes what waits in the FIFO; false when there was nothing. */
    bool writePending();
    bool writeToFile (const float* const* channels, int numSamples);
    /** Writes the header for what is written so far and pushes the file to the disk. */
    void updateFileOnDisk();
    /** The file takes nothing more; the first reason stays. */
    void fail (const juce::String& reason);

    std::unique_ptr<WritableFile> file;
    bool streamFailed = false;                          // a write of the format writer's stream failed
    std::unique_ptr<juce::AudioFormatWriter> writer;   // writes to file through a stream of its own
    const juce::int64 dataStart;
    const int bytesPerFrame;
    juce::uint32 lastUpdateMs;
    bool unsyncedSamples = false;
    juce::TimeSliceThread& thread;
    juce::AbstractFifo fifo;
    std::vector<std::vector<float>> channels;
    std::vector<std::vector<int>> converted;
    const std::function<void()> whenClosed;

    std::atomic<bool> failed { false };
    juce::String failure;                       // written before failed is set
    std::atomic<juce::int64> framesWritten { 0 };
    std::optional<juce::Result> closed;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RecordingWriter)
};

} // namespace vantorel
