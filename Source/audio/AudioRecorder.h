#pragma once
// The main audio source's recorder: the device input written to a WAV file, started and
// stopped at the sample of their events.
//
// Threads: initRecording on the responder thread; start, stop, write, prepare and release
// on the audio thread (release also while the device stops); closeRecording on the outgoing
// message thread; disk writes on the "Audio Recorder Thread". recorderLock guards replacing
// and deleting the writer; the audio thread only tries it, to start a recording, and writes
// without it, so the writer is never replaced or deleted while a recording may write to it:
// initRecording refuses while one is under way, a stop hands the closing over only after the
// block's last samples are written, and a stopped writer takes no new start.

#include "scheduling/OutgoingEventQueue.h"
#include "audio/OutgoingMessageThread.h"
#include "audio/RecordingWriter.h"
#include "util/LockFreeText.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>
#include <optional>

enum class RecordingMode : std::int32_t { mono = 0, stereo = 1, mergeToMono = 2, mergeToStereo = 3 };

/** The mode named by the "initAudioRecording" command, or nothing. */
std::optional<RecordingMode> recordingModeFromString (const std::string& name);

class AudioRecorder : public RecordingCloser
{
public:
    enum State : int { idle = 0, startPending = 1, recording = 2, stopPending = 3 };

    /** The writing thread runs unless the recorder belongs to an offline render. */
    AudioRecorder (OutgoingEventQueue& outgoing, bool runThread);
    /** Finishes the file being written: whatever was recorded is kept. */
    ~AudioRecorder() override;

    //==============================================================================
    // Responder thread.
    juce::Result initRecording (const juce::File& file, RecordingMode mode, unsigned int channel,
                                const juce::StringPairArray& metadata, double sampleRate);

    //==============================================================================
    // Audio thread.
    /** The StartRecording event, offset samples into the current block. While another thread
        holds the writer's lock the start waits for the next block instead. */
    void start (const ScheduledEvent& event, int offset) noexcept;
    /** At the start of a block: a start that found the lock taken is applied now. */
    void applyDeferredStart() noexcept;
    /** The StopRecording event; its notice goes out after this block's write. */
    void stop (const ScheduledEvent& event, int offset) noexcept;
    bool isActive() const noexcept { return recordingState.load (std::memory_order_relaxed) != idle; }
    /** Takes the block's input (the buffer before anything is rendered into it); mixes in bus. */
    void write (const juce::AudioSourceChannelInfo& input, juce::AudioBuffer<float>& bus) noexcept;
    void prepare() noexcept;
    /** Device stopping: publishes the end of a running recording and closes the file. */
    void release (double now);

    //==============================================================================
    // Outgoing message thread.
    void closeRecording() override;

    //==============================================================================
    // Any thread.
    int getState() const noexcept { return recordingState.load (std::memory_order_relaxed); }
    juce::File getRecordingFile() const;
    /** Any thread, without the lock: the recording file's name without directories, or empty. */
    juce::String getRecordingFileName() const { return recordingFileName.get(); }

private:
    void writeChannels (const float* const* channels, int numSamples) noexcept;

    OutgoingEventQueue& outgoing;

    std::atomic<int> recordingState { idle };
    int recordingOffset = 0;
    RecordingMode recordingMode = RecordingMode::mono;
    unsigned int recordingChannel = 0;
    juce::File recordingFile;
    LockFreeText recordingFileName;   // written with recordingFile, under recorderLock

    juce::TimeSliceThread recorderThread { "Audio Recorder Thread" };
    // A spin lock: the audio thread only tries it, and a mutex's unlock may enter the kernel.
    juce::SpinLock recorderLock;
    std::unique_ptr<RecordingWriter> threadedWriter;

    /** Set by a stop: the writer is on its way to be closed and takes no new start. */
    std::atomic<bool> writerClosing { false };
    std::optional<ScheduledEvent> pendingStop;   // audio thread only
    std::optional<ScheduledEvent> deferredStart; // audio thread only

    JUCE_DECLARE_NON_COPYABLE (AudioRecorder)
};
