// vantorel-cli listen: the engine's published messages as JSON lines, optionally only some
// kinds, until Ctrl-C or until the given number of messages has been printed.

#include "Cli.h"
#include "EngineConnection.h"
#include "Interruption.h"

#include <algorithm>
#include <iostream>

namespace cli
{
    int listen (const Endpoint& where, const std::vector<std::string>& kinds, int count)
    {
        catchInterruptions();
        zmq::context_t context;
        MessageStream messages (context, where);

        int printed = 0;
        while (! interruptionRequested() && (count <= 0 || printed < count))
        {
            const auto message = messages.next (std::chrono::milliseconds (200));
            if (! message)
                continue;
            if (! kinds.empty() && std::find (kinds.begin(), kinds.end(), messageKind (*message)) == kinds.end())
                continue;
            std::cout << *message << std::endl;
            ++printed;
        }
        return success;
    }
}
