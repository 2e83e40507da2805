#pragma once
// The queues that carry ScheduledEvent records between threads, and the callable
// through which the audio side publishes what it produced.

#include "events/OutgoingEventQueue.h"
#include "events/ScheduledEvent.h"

#include <concurrentqueue/concurrentqueue.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantorel
{

/** Due events: the scheduler thread is the only producer, the audio thread the only consumer. */
using DueEventQueue = moodycamel::ReaderWriterQueue<ScheduledEvent, 512>;

/** Events to apply at the start of the next block, from any thread. */
using InjectedEventQueue = moodycamel::ConcurrentQueue<ScheduledEvent>;

/** Receives (text, time in ms, group, key or null, value, error text or empty) of every message
    the audio side publishes; called on the outgoing message thread. */
using Publisher = std::function<void (const std::string& text, double time, std::uint64_t group,
                                      const char* key, std::uint64_t value, std::string_view error)>;

} // namespace vantorel
