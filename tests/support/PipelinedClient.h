#pragma once
// A host that keeps several requests in flight on one DEALER socket (a REP server answers them
// in order), counting what it sent and what came back. Load tests and the soak run drive the
// engine with it. One thread uses it. Every reply is held to the protocol schema as the reply to
// its own request (a test failure otherwise).

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

class PipelinedClient
{
public:
    /** window: requests in flight at most; a reply slower than replyTimeout counts as lost. */
    PipelinedClient (int port, int window, std::chrono::milliseconds replyTimeout = std::chrono::seconds (10));

    /** Sends one request, first taking the replies that are there, and waiting for one while
        the window is full. False when a reply did not come in time: the engine stopped serving. */
    bool send (const std::string& json);

    /** Waits for every outstanding reply; false when one did not come in time. */
    bool drain();

    /** Called with each reply, in order. */
    std::function<void (const std::string&)> onReply;

    std::uint64_t sent() const noexcept { return numSent; }
    std::uint64_t replies() const noexcept { return numReplies; }
    std::uint64_t inFlight() const noexcept { return numSent - numReplies; }

private:
    bool receive (std::chrono::milliseconds timeout);

    zmq::context_t context;
    zmq::socket_t socket;
    const std::uint64_t window;
    const std::chrono::milliseconds replyTimeout;
    std::deque<std::string> requestsInFlight;   // in the order REP answers them
    std::uint64_t numSent = 0, numReplies = 0;
};
