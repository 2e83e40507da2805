#pragma once
// The main audio source's recorder: the device input written to a WAV file, started and
// stopped at the sample of their events.
//
// Threads: makeWriter on the responder thread; install, start, stop, write and prepare on
// the audio thread (prepare and release also while no block renders); disk writes on the
// "Audio Recorder Thread". The writer belongs to the audio thread: it arrives there in a
// RecordingFileChange command (install), and a stop sends it, once the block's last samples are
// written, to the outgoing thread with the RecordingStopped notice, where it is closed. So nothing
// here is shared with another thread but the state and the file's name.

#include "audio/AudioCommands.h"
#include "audio/RecordingWriter.h"
#include "events/OutgoingEventQueue.h"
#include "util/LockFreeText.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace vantorel
{

/** The mode named by the "initAudioRecording" command, or nothing. */
std::optional<RecordingMode> recordingModeFromString (const std::string& name);

class AudioRecorder
{
public:
    enum State : int { idle = 0, startPending = 1, recording = 2, stopPending = 3 };

    /** The writing thread runs unless the recorder belongs to an offline render. */
    AudioRecorder (OutgoingEventQueue& outgoing, bool runThread);
    /** Finishes the file being written: whatever was recorded is kept. */
    ~AudioRecorder();

    //==============================================================================
    // Responder thread.
    /** Opens the file and makes the command that installs its writer, or fails ("already
        recording" while a recording runs, "file exists", ...). */
    juce::Result makeWriter (const juce::File& file, RecordingMode mode, unsigned int channel,
                             const juce::StringPairArray& metadata, double sampleRate,
                             std::unique_ptr<RecordingFileChange>& command);
    /** After the command was applied (or sent): the file the next recording goes to. */
    void setRecordingFile (const juce::File& file);

    //==============================================================================
    // Audio thread.
    /** Installs the command's writer, giving it the one it replaces; refuses (and keeps its
        writer in it) while a recording runs. */
    void install (RecordingFileChange& command) noexcept;
    /** The StartRecording event, offset samples into the current block. */
    void start (const ScheduledEvent& event, int offset) noexcept;
    /** The StopRecording event; its RecordingStopped notice goes out, with the writer to close, after this block's write. */
    void stop (const ScheduledEvent& event, int offset) noexcept;
    bool isActive() const noexcept { return recordingState.load (std::memory_order_relaxed) != idle; }
    /** Takes the block's input (the buffer before anything is rendered into it); mixes in bus.
        A file that could not be written ends the recording at the block's start time. */
    void write (const juce::AudioSourceChannelInfo& input, juce::AudioBuffer<float>& bus, double blockTime) noexcept;
    /** Not while a block renders. */
    void prepare() noexcept;
    /** Device stopping, no block rendering: a running recording ends as a stop ends it (the
        file is closed, then its end published); an armed file is closed. */
    void release (double now);

    //==============================================================================
    // Any thread.
    int getState() const noexcept { return recordingState.load (std::memory_order_relaxed); }
    juce::File getRecordingFile() const;
    /** Any thread, without a lock: the recording file's name without directories, or empty. */
    juce::String getRecordingFileName() const { return recordingFileName.get(); }

private:
    void writeChannels (const float* const* channels, int numSamples) noexcept;
    void sendPendingStop() noexcept;
    void endFailedRecording (double blockTime) noexcept;
    /** A writer's file is complete: it is no longer the recording file, unless another took its place. */
    void forgetFile (const juce::File& closed);

    OutgoingEventQueue& outgoing;

    std::atomic<int> recordingState { idle };
    // The audio thread's (or, while no block renders, the preparing thread's).
    int recordingOffset = 0;
    RecordingMode recordingMode = RecordingMode::mono;
    unsigned int recordingChannel = 0;
    std::unique_ptr<RecordingWriter> threadedWriter;
    std::optional<Outgoing::RecordingStopped> pendingStop;

    // Never taken by the audio thread.
    mutable std::mutex fileLock;
    juce::File recordingFile;
    LockFreeText recordingFileName;   // written with recordingFile

    juce::TimeSliceThread recorderThread { "Audio Recorder Thread" };

    JUCE_DECLARE_NON_COPYABLE (AudioRecorder)
};

} // namespace vantorel
