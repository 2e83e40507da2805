#include "OutgoingMessageThread.h"

#include "Utilities/Misc.h"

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

    // The thread may be waiting on an empty queue. If the queue is full instead, it is not
    // waiting and sees the exit flag after the event in hand.
    if (isThreadRunning())
        queue.try_enqueue (ScheduledEvent::make (ScheduledEvent::Type::None));

    stopThread (500);
}

void OutgoingMessageThread::run()
{
    while (! threadShouldExit())
    {
        auto event = ScheduledEvent::make (ScheduledEvent::Type::None);
        queue.wait_dequeue (event);
        handle (event);
    }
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
