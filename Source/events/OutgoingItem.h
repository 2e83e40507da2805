#pragma once
// What the audio side hands to the outgoing message thread, one record for each, in the order it
// happened: a timed event it carried out, for the part of it left to do there (a string published,
// a call run, a payload freed); an event it drops without carrying it out; an object it is done
// with; or a notice of what the recorder or a slot's transport did, with the engine time it stands
// for. Like the events, the record is fixed in size and copied bit for bit: making or copying one
// neither allocates nor frees.

#include "events/ScheduledEvent.h"

#include <cstdint>
#include <type_traits>
#include <variant>

namespace vantorel
{

/** What the audio side gives up for the outgoing thread to delete: a command with what it
    replaced, or a recording's writer, whose file is closed there. */
struct Retirable
{
    virtual ~Retirable() = default;
};

namespace Outgoing
{
    /** Carried out on the audio thread; what is left of it is its kind's part on the outgoing thread. */
    struct Applied { ScheduledEvent event; };
    /** Never carried out (cancelled, or muted): its heap data is freed or its callback told, and
        nothing is published. */
    struct Dropped { ScheduledEvent event; };
    /** Deleted on the outgoing thread. */
    struct Retired { Retirable* object; };

    struct RecordingStarted { double time; std::uint64_t group; };
    /** The writer, when the recording had one, is closed before the stop is published. */
    struct RecordingStopped { double time; std::uint64_t group; Retirable* writer; };
    /** At the time of the sample where the slot's transport started or stopped. */
    struct PlaybackStarted { double time; std::uint8_t slot; };
    struct PlaybackStopped { double time; std::uint8_t slot; };
}

using OutgoingItem = std::variant<Outgoing::Applied, Outgoing::Dropped, Outgoing::Retired, Outgoing::RecordingStarted,
                                  Outgoing::RecordingStopped, Outgoing::PlaybackStarted, Outgoing::PlaybackStopped>;

static_assert (std::is_trivially_copyable_v<OutgoingItem>);

/** Gets rid of an item that will never reach the outgoing thread's hands: an event is disposed of
    undelivered (a call is told it will not run), what it carries is deleted, nothing is published.
    Frees memory: never on the audio thread. */
void disposeUndelivered (OutgoingItem& item);

} // namespace vantorel
