/*
 * Keeps a bounded number of requests under way on one socket. The send method takes in waiting
 * replies, blocks while the window is full, then queues its request; receive matches each reply to
 * the oldest request, and drain collects the rest.
 */
#include "PipelinedClient.h"

#include "ProtocolChecks.h"

PipelinedClient::PipelinedClient (int port, int windowSize, std::chrono::milliseconds timeout)
    : socket (context, zmq::socket_type::dealer), window ((std::uint64_t) windowSize), replyTimeout (timeout)
{
    // Zero linger lets destruction drop unsent messages instead of waiting for them; zero
    // high-water marks lift the queue limits, leaving the window as the bound.
    socket.set (zmq::sockopt::linger, 0);
    socket.set (zmq::sockopt::sndhwm, 0);
    socket.set (zmq::sockopt::rcvhwm, 0);
    socket.connect ("tcp://127.0.0.1:" + std::to_string (port));
}

bool PipelinedClient::receive (std::chrono::milliseconds timeout)
{
    zmq::pollitem_t item { socket.handle(), 0, ZMQ_POLLIN, 0 };
    if (zmq::poll (&item, 1, timeout) <= 0)
        return false;

    // A reply arrives as an empty delimiter frame followed by the text, mirroring the envelope
    // that send writes.
    zmq::message_t delimiter, reply;
    if (! socket.recv (delimiter, zmq::recv_flags::dontwait))
        return false;
    if (delimiter.more())
        (void) socket.recv (reply);
    ++numReplies;
    if (! requestsInFlight.empty())
    {
        ProtocolChecks::expectReplyFits (requestsInFlight.front(), reply.to_string());
        requestsInFlight.pop_front();
    }
    if (onReply)
        onReply (reply.to_string());
    return true;
}

bool PipelinedClient::send (const std::string& json)
{
    while (inFlight() > 0 && receive (std::chrono::milliseconds (0)))
    {
    }
    while (inFlight() >= window)
        if (! receive (replyTimeout))
            return false;

    socket.send (zmq::message_t(), zmq::send_flags::sndmore);   // the envelope REP expects
    socket.send (zmq::buffer (json), zmq::send_flags::none);
    requestsInFlight.push_back (json);
    ++numSent;
    return true;
}

bool PipelinedClient::drain()
{
    // The timeout applies to each reply, not to the whole wait.
    while (inFlight() > 0)
        if (! receive (replyTimeout))
            return false;
    return true;
}
