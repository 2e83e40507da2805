#pragma once
// The engine's two sockets as the client uses them, on the main thread only: a request channel
// (REQ) that sends one request at a time and waits for its reply with a bound, sending it again
// while the engine is still starting up ("discarded": not executed), and a message stream (SUB)
// of everything the engine publishes. Waiting ends early on nothing; a signal only wakes it.

#include "Cli.h"

#include <zmq.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace cli
{
    class RequestChannel
    {
    public:
        RequestChannel (zmq::context_t&, const Endpoint&);

        /** The reply, or nothing when none came within the endpoint's timeout. */
        std::optional<std::string> request (const std::string& json);
        std::optional<std::string> request (const std::string& json, std::chrono::milliseconds timeout);

        /** Sends without waiting, for a reply that is awaited together with published messages. */
        void send (const std::string& json);
        /** After send: the reply when it is there within the timeout; "discarded" is not filtered. */
        std::optional<std::string> receive (std::chrono::milliseconds timeout);
        /** A REQ socket whose reply never came takes no new request: start afresh. */
        void reset();

        zmq::socket_t& socket() noexcept { return *req; }
        const Endpoint& endpoint() const noexcept { return where; }

    private:
        zmq::context_t& context;
        const Endpoint where;
        std::unique_ptr<zmq::socket_t> req;
    };

    class MessageStream
    {
    public:
        /** Subscribes to every message the engine publishes. */
        MessageStream (zmq::context_t&, const Endpoint&);

        /** The next message, or nothing after the timeout. */
        std::optional<std::string> next (std::chrono::milliseconds timeout);

        zmq::socket_t& socket() noexcept { return sub; }

    private:
        zmq::socket_t sub;
    };

    /** Makes the socket a CURVE client of the engine when the endpoint has keys; before it connects. */
    void secure (zmq::socket_t& socket, const Endpoint& where);

    /** zmq::poll that treats a signal as "nothing yet" instead of an exception. */
    int pollSockets (zmq::pollitem_t* items, std::size_t count, std::chrono::milliseconds timeout);

    /** Replies and messages as the protocol writes them. */
    bool isDiscarded (const std::string& reply);
    /** {"result": "error", ...}, and a device command's {"result": {"result": "error", ...}}. */
    bool isErrorReply (const std::string& reply);
    /** The "msg" member of a published message, or an empty text. */
    std::string messageKind (const std::string& message);
    /** "no answer from ... within N ms" on standard error; returns noAnswer. */
    int reportNoAnswer (const Endpoint&);
}
