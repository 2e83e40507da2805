#pragma once
// Reading the events of a request's "data" member, for the facade's scheduling commands and for
// an offline render alike. The responder thread.

#include "events/ScheduledEvent.h"
#include "util/JsonValue.h"

#include <span>
#include <vector>

namespace vantorel
{

/** Every event of a "data" member (one object or an array of them), all read before any is
    used: when one fails, the events read so far are dropped and the error thrown, so that
    nothing of a refused request plays. The effects' forms are those of the slots' chains. */
std::vector<ScheduledEvent> readEvents (const JsonValue& events, std::span<const EffectForm> effects);

} // namespace vantorel
