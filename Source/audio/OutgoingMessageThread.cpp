#include "audio/OutgoingMessageThread.h"

#include "util/Misc.h"

#include <cstring>

void RecordingCloser::attachTo (ScheduledEvent& stopEvent, RecordingCloser& closer) noexcept
{
    jassert (stopEvent.type == ScheduledEvent::Type::StopRecording);
    stopEvent.call.callback = nullptr;
    stopEvent.call.context = &closer;
}

RecordingCloser* RecordingCloser::of (const ScheduledEvent& event) noexcept
{
    if (event.type != ScheduledEvent::Type::StopRecording)
        return nullptr;

    // attachTo stored a RecordingCloser*, so casting back yields the same object.
    return static_cast<RecordingCloser*> (const_cast<void*> (event.call.context));
}

//==============================================================================
OutgoingMessageThread::OutgoingMessageThread (OutgoingEventQueue& q, Publisher p)
    : juce::Thread ("Outgoing messages from Audio Thread"),
      queue (q),
      publisher (std::move (p))
{
}

OutgoingMessageThread::~OutgoingMessageThread()
{
    stop();
}

void OutgoingMessageThread::stop()
{
    signalThreadShouldExit();
    queue.wake();
    // Without a time limit: once woken it ends after the item in hand (publishing never waits
    // for a peer), but on a loaded machine that may take more than any limit, and JUCE would
    // then kill it inside its wait, which ends the process.
    stopThread (-1);
}

void OutgoingMessageThread::run()
{
    while (! threadShouldExit())
    {
        queue.waitForWork();

        OutgoingEventQueue::Item item;
        while (! threadShouldExit() && queue.tryTake (item))
        {
            // Notices of what the audio side did before handing this one over come first.
            logNotices();

            handle (item.event);
        }

        logNotices();
        logIncidents();
    }
}

void OutgoingMessageThread::logNotices()
{
    using Kind = OutgoingEventQueue::Notice::Kind;
    OutgoingEventQueue::Notice notice;
    while (queue.tryTakeNotice (notice))
    {
        switch (notice.kind)
        {
            case Kind::lateEvent:
                writeRawToLog ("!!!!  " + notice.event.getDescription() + " " + juce::String (notice.offset));
                break;
            case Kind::startingRecording: writeToLog ("Starting recording! " + juce::String (notice.offset), logInfo); break;
            case Kind::stoppingRecording: writeToLog ("Stopping recording! " + juce::String (notice.offset), logInfo); break;
            case Kind::alreadyRecording:  writeToLog ("Won't start recording, already recording", logError); break;
            case Kind::noRecordingFile:   writeToLog ("Won't start recording, threadedWriter is not set", logError); break;
            case Kind::notRecording:      writeToLog ("Won't stop recording, not recording", logError); break;
        }
    }
}

void OutgoingMessageThread::logIncidents()
{
    using Incident = OutgoingEventQueue::Incident;
    static constexpr std::pair<Incident, const char*> texts[] {
        { Incident::eventsLost, " events of the audio thread lost: the outgoing queue and its overflow were full" },
        { Incident::noticesLost, " notices of the audio thread not logged: too many at once" },
        { Incident::mutedGroupsFull, " group mutes not applied: too many groups muted at once" },
        { Incident::recordedSamplesLost, " recorded samples lost: the disk did not keep up with the recording" },
    };

    for (const auto& [incident, text] : texts)
        if (const auto count = queue.takeIncidents (incident); count > 0)
            writeToLog (juce::String (count) + text, logError);
}

void OutgoingMessageThread::handle (ScheduledEvent& event)
{
    using Type = ScheduledEvent::Type;

    try
    {
        switch (event.type)
        {
            case Type::StartRecording:
                publish ("recordingStarted", event);
                break;

            case Type::StopRecording:
                if (auto* closer = RecordingCloser::of (event))
                    closer->closeRecording();

                publish ("recordingStopped", event);
                break;

            case Type::StartPlayback:
                publish ("playbackStarted", event, "slot", event.setting.slot);
                break;

            case Type::StopPlayback:
                publish ("playbackStopped", event, "slot", event.setting.slot);
                break;

            case Type::ConstantString:
                publish (event.text != nullptr ? event.text : "", event);
                break;

            case Type::ShortString:
                publish (std::string (event.shortText, strnlen (event.shortText, sizeof (event.shortText))), event);
                break;

            case Type::OwnedString:
                publish (event.ownedText != nullptr ? *event.ownedText : std::string(), event);
                break;

            case Type::FunctionCall:
            {
                const auto call = event.call;
                event.type = Type::None;    // before the call: a throwing callback has still had its one call

                if (call.callback != nullptr)
                    call.callback (call.context, true);

                break;
            }

            default:
                break;
        }
    }
    catch (const std::exception& e)
    {
        // An exception would end the thread and with it the whole engine; one lost message is better.
        writeToLog (juce::String ("Outgoing message failed: ") + e.what(), logError);
    }

    event.release();
}

void OutgoingMessageThread::publish (const std::string& text, const ScheduledEvent& event, const char* key, std::uint64_t value)
{
    if (publisher)
        publisher (text, event.time, event.group, key, value);
}
