// vantorel-cli send: one request from the command line, or one per line from standard input,
// each reply printed as the engine wrote it.

#include "Cli.h"
#include "EngineConnection.h"

#include <iostream>

namespace cli
{
    namespace
    {
        /** Sends one request and prints its reply; the exit code it earns. */
        int sendOne (RequestChannel& channel, const std::string& request)
        {
            const auto reply = channel.request (request);
            if (! reply)
                return reportNoAnswer (channel.endpoint());
            std::cout << *reply << std::endl;
            return isErrorReply (*reply) ? errorReply : success;
        }
    }

    int send (const Endpoint& where, const std::string& requestOrDash)
    {
        zmq::context_t context;
        RequestChannel channel (context, where);
        if (requestOrDash != "-")
            return sendOne (channel, requestOrDash);

        // Every line is answered in turn; an error reply does not stop the rest, silence does.
        int worst = success;
        for (std::string line; std::getline (std::cin, line);)
        {
            if (line.find_first_not_of (" \t\r") == std::string::npos)
                continue;
            const int code = sendOne (channel, line);
            if (code == noAnswer)
                return noAnswer;
            worst = std::max (worst, code);
        }
        return worst;
    }
}
