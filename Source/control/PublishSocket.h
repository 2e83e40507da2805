#pragma once
// The publish side of the control channel: the ZeroMQ context, the PUB socket on it and the
// lock that serialises every send. Built, bound and destroyed on the message thread; send may
// be called from any thread (timers, responder, outgoing message thread, MIDI input) and holds
// the lock for one message. The context outlives the socket and is shared with the responder.

#include "util/Configuration.h"

#include <juce_core/juce_core.h>

#include <zmq.hpp>

#include <atomic>

namespace vantorel
{

class CurveAuthenticator;

class PublishSocket
{
public:
    PublishSocket();

    /** Message thread: binds to the publisher port and lets subscribers settle. On failure logs the
        fatal bind line and returns false; the socket then stays unbound and send refuses.
        With an authenticator only the clients it authorises receive anything. */
    bool bind (const Configuration& configuration, const CurveAuthenticator* authenticator = nullptr);

    /** Any thread: one message; false when it was not handed to the socket (not bound, or would block). */
    bool send (const char* data, int length, bool dontBlock);

    /** Message thread: nothing is sent after this returns. */
    void stopServing() noexcept { serving = false; }

    bool isServing() const noexcept { return serving; }
    zmq::context_t& getContext() noexcept { return context; }

private:
    zmq::context_t context;
    zmq::socket_t publisher;
    juce::CriticalSection publishLock;
    std::atomic<bool> serving { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PublishSocket)
};

} // namespace vantorel
