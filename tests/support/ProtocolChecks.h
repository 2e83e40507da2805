#pragma once
// Holds every reply and published message a test receives to the protocol's JSON Schema: a
// text that breaks it fails the running test, naming the member and the schema path.

#include "ProtocolSchema.h"

#include <gtest/gtest.h>

#include <string>

namespace ProtocolChecks
{
    /** A test failure unless the reply fits the schema's replies to the request's command. */
    inline void expectReplyFits (const std::string& request, const std::string& reply)
    {
        const auto command = ProtocolSchema::commandOf (request);
        if (const auto complaint = ProtocolSchema::compiledIn().checkReply (command, reply))
            ADD_FAILURE() << "The reply to " << (command.empty() ? std::string ("a text without cmd") : "\"" + command + "\"")
                          << " breaks the protocol schema " << complaint->describe() << "\n  reply:   " << reply
                          << "\n  request: " << request.substr (0, 300);
    }

    /** A test failure unless the message fits the schema's published messages. */
    inline void expectPublishedFits (const std::string& message)
    {
        if (const auto complaint = ProtocolSchema::compiledIn().checkPublished (message))
            ADD_FAILURE() << "A published message breaks the protocol schema " << complaint->describe()
                          << "\n  message: " << message;
    }
}
