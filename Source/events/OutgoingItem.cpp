/*
 * Frees what an undelivered item carries, chosen by the variant's alternative: events settle
 * themselves, objects and writers are deleted, plain notices need nothing.
 */
#include "events/OutgoingItem.h"

#include <utility>

namespace vantorel
{

void disposeUndelivered (OutgoingItem& item)
{
    struct Disposal
    {
        void operator() (Outgoing::Applied& applied) const       { applied.event.disposeUndelivered(); }
        void operator() (Outgoing::Dropped& dropped) const       { dropped.event.disposeUndelivered(); }
        // Nulling the pointer makes a second disposal of this same item harmless; a copy of it
        // would still hold the old pointer.
        void operator() (Outgoing::Retired& retired) const       { delete std::exchange (retired.object, nullptr); }
        void operator() (Outgoing::RecordingStopped& stop) const { delete std::exchange (stop.writer, nullptr); }
        void operator() (const Outgoing::RecordingStarted&) const noexcept {}
        void operator() (const Outgoing::PlaybackStarted&) const noexcept {}
        void operator() (const Outgoing::PlaybackStopped&) const noexcept {}
    };
    std::visit (Disposal {}, item);
}

} // namespace vantorel
