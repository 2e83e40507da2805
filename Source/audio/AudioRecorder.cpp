#include "audio/AudioRecorder.h"

namespace vantorel
{

namespace
{
    constexpr int fifoSamples = 32768;

    int channelsWritten (RecordingMode mode) noexcept
    {
        return mode == RecordingMode::stereo || mode == RecordingMode::mergeToStereo ? 2 : 1;
    }
}

std::optional<RecordingMode> recordingModeFromString (const std::string& name)
{
    if (name == "mono")          return RecordingMode::mono;
    if (name == "stereo")        return RecordingMode::stereo;
    if (name == "mergeToMono")   return RecordingMode::mergeToMono;
    if (name == "mergeToStereo") return RecordingMode::mergeToStereo;
    return std::nullopt;
}

AudioRecorder::AudioRecorder (OutgoingEventQueue& queue, bool runThread) : outgoing (queue)
{
    if (runThread)
        recorderThread.startThread();
}

AudioRecorder::~AudioRecorder()
{
    // The writer's destructor writes out its FIFO and completes the WAV header.
    threadedWriter.reset();
    // Joined without a limit: a forced kill inside the writer's disk write would end the process.
    recorderThread.stopThread (-1);
}

//==============================================================================
juce::Result AudioRecorder::makeWriter (const juce::File& file, RecordingMode mode, unsigned int channel,
                                        const juce::StringPairArray& metadata, double sampleRate,
                                        std::unique_ptr<RecordingFileChange>& command)
{
    if (recordingState.load() != idle)
        return juce::Result::fail ("already recording");
    if (file.exists())
        return juce::Result::fail ("file exists");

    RecordingWriter::Format format;
    format.sampleRate = sampleRate > 0 ? sampleRate : 44100.0;
    format.numChannels = channelsWritten (mode);
    format.metadata = metadata;
    std::unique_ptr<RecordingWriter> writer;
    if (auto made = RecordingWriter::create (file, format, recorderThread, fifoSamples, [this, file] { forgetFile (file); }, writer);
        made.failed())
        return made;

    command = std::make_unique<RecordingFileChange>();
    command->writer = std::move (writer);
    command->mode = mode;
    command->channel = channel;
    return juce::Result::ok();
}

void AudioRecorder::setRecordingFile (const juce::File& file)
{
    const auto fileName = file.getFileName();
    const std::lock_guard<std::mutex> lock (fileLock);
    recordingFile = file;
    recordingFileName.set (fileName);
}

void AudioRecorder::forgetFile (const juce::File& closed)
{
    const std::lock_guard<std::mutex> lock (fileLock);
    // A writer may be closed after its successor was announced: when take1.wav is finished while
    // recordingFile already names take2.wav, the newer name has to stay.
    if (recordingFile != closed)
        return;
    recordingFile = juce::File();
    recordingFileName.set ({});
}

juce::File AudioRecorder::getRecordingFile() const
{
    const std::lock_guard<std::mutex> lock (fileLock);
    return recordingFile;
}

//==============================================================================
void AudioRecorder::install (RecordingFileChange& command) noexcept
{
    // A start applied meanwhile would be writing to the writer this replaces.
    if (recordingState.load (std::memory_order_relaxed) != idle)
    {
        command.receipt->refused = true;
        return;
    }
    // Swapping exchanges two pointers, so no file is closed and no memory is freed on the audio
    // thread; the old writer, or null, leaves with the command.
    std::swap (threadedWriter, command.writer);
    recordingMode = command.mode;
    recordingChannel = command.channel;
}

void AudioRecorder::start (const ScheduledEvent& event, int offset) noexcept
{
    using Kind = OutgoingEventQueue::LogNotice::Kind;
    if (recordingState.load (std::memory_order_relaxed) != idle)
    {
        outgoing.toOutgoingLog ({ Kind::alreadyRecording, event, offset });
        return;
    }
    if (threadedWriter == nullptr)
    {
        outgoing.toOutgoingLog ({ Kind::noRecordingFile, event, offset });
        return;
    }

    outgoing.toOutgoingLog ({ Kind::startingRecording, event, offset });
    recordingOffset = offset;
    recordingState = startPending;
    outgoing.toOutgoing (Outgoing::RecordingStarted { event.time, event.group });
}

void AudioRecorder::stop (const ScheduledEvent& event, int offset) noexcept
{
    using Kind = OutgoingEventQueue::LogNotice::Kind;
    const int state = recordingState.load (std::memory_order_relaxed);
    if (state != startPending && state != recording)
    {
        outgoing.toOutgoingLog ({ Kind::notRecording, event, offset });
        return;
    }

    outgoing.toOutgoingLog ({ Kind::stoppingRecording, event, offset });
    recordingOffset = offset;
    recordingState = stopPending;
    pendingStop = Outgoing::RecordingStopped { event.time, event.group, nullptr };
}

void AudioRecorder::sendPendingStop() noexcept
{
    if (! pendingStop)
        return;
    // The writer leaves with the stop and is closed on the outgoing thread: the next
    // recording needs a file of its own.
    auto closing = *pendingStop;
    closing.writer = threadedWriter.release();
    pendingStop.reset();
    outgoing.toOutgoing (closing);
}

void AudioRecorder::writeChannels (const float* const* channels, int numSamples) noexcept
{
    // The FIFO is the only thing between the audio thread and the disk: when it is full these
    // samples are lost, and that is said in the log rather than waited for.
    if (! threadedWriter->write (channels, numSamples))
        outgoing.toOutgoingIncident (OutgoingEventQueue::Incident::recordedSamplesLost, (std::uint64_t) numSamples);
}

void AudioRecorder::endFailedRecording (double blockTime) noexcept
{
    // The file takes nothing more: the recording ends where this block starts, and the stop
    // takes the writer to be closed, which reports why.
    if (! pendingStop)
        pendingStop = Outgoing::RecordingStopped { blockTime, 0, nullptr };
    recordingState = idle;
    sendPendingStop();
}

void AudioRecorder::write (const juce::AudioSourceChannelInfo& input, juce::AudioBuffer<float>& bus, double blockTime) noexcept
{
    if (threadedWriter != nullptr && threadedWriter->hasFailed())
    {
        endFailedRecording (blockTime);
        return;
    }

    int start = input.startSample;
    int count = 0;
    switch (recordingState.load (std::memory_order_relaxed))
    {
        case stopPending:  count = recordingOffset; recordingState = idle; break;
        case startPending: count = input.numSamples - recordingOffset; start += recordingOffset; recordingState = recording; break;
        case recording:    count = input.numSamples; break;
        default:           return;
    }

    if (count > 0 && threadedWriter != nullptr)
    {
        const auto& buffer = *input.buffer;
        const int numInputs = buffer.getNumChannels();

        if (recordingMode == RecordingMode::mono || recordingMode == RecordingMode::stereo)
        {
            const bool stereo = recordingMode == RecordingMode::stereo;
            int first = (int) recordingChannel;
            if (first + (stereo ? 1 : 0) >= numInputs)
                first = 0;
            const float* channels[2] { buffer.getReadPointer (first, start),
                                       buffer.getReadPointer (stereo && numInputs > 1 ? first + 1 : first, start) };
            writeChannels (channels, count);
        }
        else
        {
            const bool toStereo = recordingMode == RecordingMode::mergeToStereo;
            bus.clear (0, count);
            for (int channel = 0; channel < numInputs; ++channel)
                bus.addFrom (toStereo ? (channel & 1) : 0, 0, buffer, channel, start, count);
            const float* channels[2] { bus.getReadPointer (0), bus.getReadPointer (std::min (1, bus.getNumChannels() - 1)) };
            writeChannels (channels, count);
        }
    }

    if (recordingState.load (std::memory_order_relaxed) == idle)
        sendPendingStop();
}

void AudioRecorder::prepare() noexcept
{
    recordingState = idle;
    sendPendingStop();
}

void AudioRecorder::release (double now)
{
    // A recording under way ends as a stop event ends it: its writer goes out with the stop, so
    // that the file is complete before "recordingStopped" is published.
    const int state = recordingState.load();
    if (state != idle && ! pendingStop)
        pendingStop = Outgoing::RecordingStopped { now, 0, nullptr };
    recordingState = idle;
    sendPendingStop();
    threadedWriter.reset();
}

} // namespace vantorel
