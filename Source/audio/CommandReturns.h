#pragma once
// Where the audio side puts a command once it is done with it (holding what the command replaced):
// to the outgoing thread, which deletes it there (completing the command's receipt); or, when the
// sender applies the command itself because no block renders, back to the sender, which deletes it
// at once. Audio thread, or the sending thread while no block renders.

#include "events/OutgoingEventQueue.h"

namespace vantorel
{

class CommandReturns
{
public:
    explicit CommandReturns (OutgoingEventQueue& queue) noexcept : outgoing (queue) {}

    void retire (Retirable& command) noexcept
    {
        if (applyingDirectly)
            delete &command;
        else
            outgoing.toOutgoing (Outgoing::Retired { &command });
    }

    /** Set by the sender around a command it applies itself. */
    bool applyingDirectly = false;

private:
    OutgoingEventQueue& outgoing;
};

} // namespace vantorel
