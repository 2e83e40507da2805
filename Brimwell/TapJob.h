// One call of a host tap callback, as the X thread hands it to the callback thread. Plain value,
// copied through the job queue.
#pragma once

#include "Brimwell.h"

#include <cstdint>

namespace brimwell
{
struct TapJob
{
    enum class Kind { key, flags, timeout };

    Kind kind = Kind::key;
    uint64_t token = 0; // non-zero when the X thread holds the keyboard until this key job answers
    uint32_t type = 0;
    int64_t keycode = 0;
    int64_t autorepeat = 0;
    BrimwellEvent event {};
};

// Where the X side hands its jobs; implemented by the session. Called on the X thread only.
class TapJobSink
{
public:
    virtual ~TapJobSink() = default;
    virtual void deliver (const TapJob& job) = 0;
};
} // namespace brimwell
