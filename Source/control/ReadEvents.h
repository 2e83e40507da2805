#pragma once
// Reading the events of a request's "data" member, for the facade's scheduling commands and for
// an offline render alike. The responder thread.

#include "scheduling/ScheduledEvent.h"
#include "util/JsonValue.h"

#include <vector>

/** Every event of a "data" member (one object or an array of them), all read before any is
    used: when one fails, the events read so far are dropped and the error thrown, so that
    nothing of a refused request plays. */
std::vector<ScheduledEvent> readEvents (const JsonValue& events);
