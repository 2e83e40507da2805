// vantorel-cli send: one request from the command line, or one per line from standard input,
// each checked against the protocol schema (unless told not to) and its reply printed as the
// engine wrote it. vantorel-cli schema: the schema itself.

#include "Cli.h"
#include "EngineConnection.h"

#include "ProtocolSchema.h"

#include <iostream>

namespace cli
{
    namespace
    {
        /** Sends one request and prints its reply; the exit code it earns. */
        int sendOne (RequestChannel& channel, const std::string& request, bool checkFirst)
        {
            if (checkFirst)
            {
                if (const auto complaint = ProtocolSchema::compiledIn().checkRequest (request))
                {
                    complain ("not sent, the request breaks the protocol schema " + complaint->describe());
                    return errorReply;
                }
            }
            const auto reply = channel.request (request);
            if (! reply)
                return reportNoAnswer (channel.endpoint());
            std::cout << *reply << std::endl;
            return isErrorReply (*reply) ? errorReply : success;
        }
    }

    int send (const Endpoint& where, const std::string& requestOrDash, bool checkFirst)
    {
        zmq::context_t context;
        RequestChannel channel (context, where);
        if (requestOrDash != "-")
            return sendOne (channel, requestOrDash, checkFirst);

        // Every line is answered in turn; an error reply does not stop the rest, silence does.
        int worst = success;
        for (std::string line; std::getline (std::cin, line);)
        {
            if (line.find_first_not_of (" \t\r") == std::string::npos)
                continue;
            const int code = sendOne (channel, line, checkFirst);
            if (code == noAnswer)
                return noAnswer;
            worst = std::max (worst, code);
        }
        return worst;
    }
}

namespace cli
{
    int schema()
    {
        std::cout << ProtocolSchema::compiledIn().text() << std::flush;
        return success;
    }
}
