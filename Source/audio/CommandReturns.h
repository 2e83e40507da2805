#pragma once
// Where the audio side puts what a command brought and what it replaced once it is done with
// them: to the outgoing thread, which deletes them there (completing the command's receipt); or,
// when the sender applies the command itself because no block renders, back to the sender, which
// frees it at once. Audio thread, or the sending thread while no block renders.

#include "scheduling/OutgoingEventQueue.h"

class CommandReturns
{
public:
    explicit CommandReturns (OutgoingEventQueue& queue) noexcept : outgoing (queue) {}

    void giveBack (ScheduledEvent& command) noexcept
    {
        if (applyingDirectly)
            command.release();
        else
            outgoing.handOut (command);
    }

    /** Set by the sender around a command it applies itself. */
    bool applyingDirectly = false;

private:
    OutgoingEventQueue& outgoing;
};
