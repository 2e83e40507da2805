// vantorel-cli listen: the engine's published messages as JSON lines, optionally only some
// kinds, until Ctrl-C or until the given number of messages has been printed; with --check each
// is also held to the protocol schema.

#include "Cli.h"
#include "EngineConnection.h"
#include "Interruption.h"

#include "ProtocolSchema.h"

#include <algorithm>
#include <iostream>

namespace cli
{
    int listen (const Endpoint& where, const std::vector<std::string>& kinds, int count, bool check)
    {
        catchInterruptions();
        zmq::context_t context;
        MessageStream messages (context, where);

        int printed = 0;
        bool allFit = true;
        while (! interruptionRequested() && (count <= 0 || printed < count))
        {
            const auto message = messages.next (std::chrono::milliseconds (200));
            if (! message)
                continue;
            if (! kinds.empty() && std::find (kinds.begin(), kinds.end(), messageKind (*message)) == kinds.end())
                continue;
            std::cout << *message << std::endl;
            ++printed;
            if (! check)
                continue;
            if (const auto complaint = ProtocolSchema::compiledIn().checkPublished (*message))
            {
                complain ("the message above breaks the protocol schema " + complaint->describe());
                allFit = false;
            }
        }
        return allFit ? success : errorReply;
    }
}
