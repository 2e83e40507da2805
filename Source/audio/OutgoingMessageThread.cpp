#include "audio/OutgoingMessageThread.h"

#include "audio/RecordingWriter.h"
#include "util/Log.h"

#include <cstring>
#include <memory>
#include <utility>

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

            if (item.retired != nullptr)
                delete item.retired;    // a command the audio side is done with, and what it replaced
            else if (item.dropped)
                item.event.disposeUndelivered();
            else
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
            case Kind::noSlotSource:
                writeToLog ("Won't start playback of slot " + juce::String ((int) notice.event.setting.slot) + ", no file is loaded", logError);
                break;
            case Kind::slotSourceChanging:
                writeToLog ("Won't start playback of slot " + juce::String ((int) notice.event.setting.slot)
                                + ", its file is being replaced", logError);
                break;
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
        { Incident::midiEventsLost, " MIDI events not played: more than a synth takes in one block" },
    };

    for (const auto& [incident, text] : texts)
        if (const auto count = queue.takeIncidents (incident); count > 0)
            writeToLog (juce::String (count) + text, logError);
}

/** What the outgoing thread does with each kind; release frees whatever the event still carries. */
struct OutgoingMessageThread::OutgoingActions
    : LeavesAlone<ScheduledEvent::Type::None, ScheduledEvent::Type::Midi, ScheduledEvent::Type::GroupMute,
                  ScheduledEvent::Type::CancelGroup, ScheduledEvent::Type::ResetScheduler, ScheduledEvent::Type::AudioGain,
                  ScheduledEvent::Type::AudioPan, ScheduledEvent::Type::ReverbSend, ScheduledEvent::Type::AllSoundOff,
                  ScheduledEvent::Type::EQBandValue, ScheduledEvent::Type::CompressorValue, ScheduledEvent::Type::EffectValue,
                  // It comes here only to be freed, which release does for every kind.
                  ScheduledEvent::Type::ReverbSettings>
{
    OutgoingMessageThread& thread;
    using Type = ScheduledEvent::Type;
    using LeavesAlone::operator();

    void operator() (EventKind<Type::StartRecording>, ScheduledEvent& e)  { thread.publish ("recordingStarted", e); }
    void operator() (EventKind<Type::StartPlayback>, ScheduledEvent& e)   { thread.publish ("playbackStarted", e, "slot", e.setting.slot); }
    void operator() (EventKind<Type::StopPlayback>, ScheduledEvent& e)    { thread.publish ("playbackStopped", e, "slot", e.setting.slot); }
    void operator() (EventKind<Type::ConstantString>, ScheduledEvent& e)  { thread.publish (e.text != nullptr ? e.text : "", e); }
    void operator() (EventKind<Type::OwnedString>, ScheduledEvent& e)     { thread.publish (e.ownedText != nullptr ? *e.ownedText : std::string(), e); }

    void operator() (EventKind<Type::ShortString>, ScheduledEvent& e)
    {
        thread.publish (std::string (e.shortText, strnlen (e.shortText, sizeof (e.shortText))), e);
    }

    void operator() (EventKind<Type::StopRecording>, ScheduledEvent& e)
    {
        // The file is complete before its end is published, and a file that could not be
        // written says why first.
        std::unique_ptr<ScheduledEvent::Carried> writer (std::exchange (e.closingWriter, nullptr));
        const auto closed = writer != nullptr ? close (*writer) : juce::Result::ok();
        writer.reset();
        if (closed.failed())
            thread.publish ("recordingFailed", e, nullptr, 0, closed.getErrorMessage().toStdString());
        thread.publish ("recordingStopped", e);
    }

    static juce::Result close (ScheduledEvent::Carried& carried)
    {
        auto* recording = dynamic_cast<RecordingWriter*> (&carried);
        return recording != nullptr ? recording->close() : juce::Result::ok();
    }

    void operator() (EventKind<Type::FunctionCall>, ScheduledEvent& e)
    {
        const auto call = e.call;
        e.type = Type::None;    // before the call: a throwing callback has still had its one call
        if (call.callback != nullptr)
            call.callback (call.context, true);
    }
};

void OutgoingMessageThread::handle (ScheduledEvent& event)
{
    try
    {
        OutgoingActions actions { {}, *this };
        visitKind (event, actions);
    }
    catch (const std::exception& e)
    {
        // An exception would end the thread and with it the whole engine; one lost message is better.
        writeToLog (juce::String ("Outgoing message failed: ") + e.what(), logError);
    }

    event.release();
}

void OutgoingMessageThread::publish (const std::string& text, const ScheduledEvent& event, const char* key, std::uint64_t value,
                                     std::string_view error)
{
    if (publisher)
        publisher (text, event.time, event.group, key, value, error);
}
