#include "audio/OutgoingMessageThread.h"

#include "audio/RecordingWriter.h"
#include "util/Log.h"

#include <cstring>
#include <memory>
#include <utility>
#include <variant>

namespace vantorel
{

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

        OutgoingItem item;
        while (! threadShouldExit() && queue.tryTake (item))
        {
            // Notices of what the audio side did before handing this one over come first.
            logNotices();
            take (item);
        }

        logNotices();
        logIncidents();
    }
}

void OutgoingMessageThread::logNotices()
{
    using Kind = OutgoingEventQueue::LogNotice::Kind;
    OutgoingEventQueue::LogNotice notice;
    while (queue.tryTakeLogNotice (notice))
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

/** What the outgoing thread does with each kind of event the audio thread carried out; release
    frees whatever the event still carries. */
struct OutgoingMessageThread::EventActions
    : LeavesAlone<ScheduledEvent::Type::None, ScheduledEvent::Type::Midi, ScheduledEvent::Type::GroupMute,
                  ScheduledEvent::Type::CancelGroup, ScheduledEvent::Type::ResetScheduler, ScheduledEvent::Type::AudioGain,
                  ScheduledEvent::Type::AudioPan, ScheduledEvent::Type::ReverbSend, ScheduledEvent::Type::AllSoundOff,
                  ScheduledEvent::Type::EQBandValue, ScheduledEvent::Type::CompressorValue, ScheduledEvent::Type::EffectValue,
                  // The recorder and the transports say what they did with these in notices of their own.
                  ScheduledEvent::Type::StartRecording, ScheduledEvent::Type::StopRecording,
                  ScheduledEvent::Type::StartPlayback, ScheduledEvent::Type::StopPlayback,
                  // It comes here only to be freed, which release does for every kind.
                  ScheduledEvent::Type::ReverbSettings>
{
    OutgoingMessageThread& thread;
    using Type = ScheduledEvent::Type;
    using LeavesAlone::operator();

    void operator() (EventKind<Type::ConstantString>, ScheduledEvent& e) { publish (e, e.text != nullptr ? e.text : ""); }
    void operator() (EventKind<Type::OwnedString>, ScheduledEvent& e)    { publish (e, e.ownedText != nullptr ? *e.ownedText : std::string()); }
    void operator() (EventKind<Type::ShortString>, ScheduledEvent& e)
    {
        publish (e, std::string (e.shortText, strnlen (e.shortText, sizeof (e.shortText))));
    }

    void operator() (EventKind<Type::FunctionCall>, ScheduledEvent& e)
    {
        const auto call = e.call;
        e.type = Type::None;    // before the call: a throwing callback has still had its one call
        if (call.callback != nullptr)
            call.callback (call.context, true);
    }

    void publish (const ScheduledEvent& e, const std::string& text) { thread.publish (text, e.time, e.group); }
};

/** What the outgoing thread does with each item the audio side hands over. */
struct OutgoingMessageThread::ItemActions
{
    OutgoingMessageThread& thread;

    void operator() (Outgoing::Applied& applied)
    {
        EventActions actions { {}, thread };
        visitKind (applied.event, actions);
    }

    void operator() (Outgoing::Dropped& dropped) { dropped.event.disposeUndelivered(); }
    void operator() (Outgoing::Retired& retired) { delete std::exchange (retired.object, nullptr); }   // with what it replaced

    void operator() (const Outgoing::RecordingStarted& start) { thread.publish ("recordingStarted", start.time, start.group); }

    void operator() (Outgoing::RecordingStopped& stop)
    {
        // The file is complete before its end is published, and a file that could not be
        // written says why first.
        std::unique_ptr<Retirable> writer (std::exchange (stop.writer, nullptr));
        const auto closed = writer != nullptr ? close (*writer) : juce::Result::ok();
        writer.reset();
        if (closed.failed())
            thread.publish ("recordingFailed", stop.time, stop.group, nullptr, 0, closed.getErrorMessage().toStdString());
        thread.publish ("recordingStopped", stop.time, stop.group);
    }

    void operator() (const Outgoing::PlaybackStarted& start) { thread.publish ("playbackStarted", start.time, 0, "slot", start.slot); }
    void operator() (const Outgoing::PlaybackStopped& stop)  { thread.publish ("playbackStopped", stop.time, 0, "slot", stop.slot); }

    static juce::Result close (Retirable& writer)
    {
        auto* recording = dynamic_cast<RecordingWriter*> (&writer);
        return recording != nullptr ? recording->close() : juce::Result::ok();
    }
};

void OutgoingMessageThread::take (OutgoingItem& item)
{
    try
    {
        std::visit (ItemActions { *this }, item);
    }
    catch (const std::exception& e)
    {
        // An exception would end the thread and with it the whole engine; one lost message is better.
        writeToLog (juce::String ("Outgoing message failed: ") + e.what(), logError);
    }

    if (auto* applied = std::get_if<Outgoing::Applied> (&item))
        applied->event.release();
}

void OutgoingMessageThread::publish (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value,
                                     std::string_view error)
{
    if (publisher)
        publisher (text, time, group, key, value, error);
}

} // namespace vantorel
