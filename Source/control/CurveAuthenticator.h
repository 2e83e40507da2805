#pragma once
// CURVE security of both control sockets: the engine's secret key, the public keys of the clients
// it serves, and the ZAP handler that libzmq asks about every CURVE handshake (a REP socket on
// inproc://zeromq.zap.01 served by the thread "Control Authenticator"). A client whose key is not
// authorised is refused during the handshake: it never reaches the request or publish socket.
// A client without CURVE never reaches the handler: libzmq refuses its handshake, and the same
// thread learns of it from a monitor of each secured socket. Refusals of each kind (and those
// without CURVE for each socket) are logged at most once a second, with how many were not.
//
// Threads: built (which binds the handler) and destroyed on the message thread, before the
// control sockets bind and after they are gone; secure() on any thread before a socket binds.
// The secret key is never logged.

#include "util/Configuration.h"

#include <juce_core/juce_core.h>

#include <zmq.hpp>

#include <array>
#include <atomic>
#include <optional>
#include <set>
#include <string>

namespace vantorel
{

class CurveAuthenticator : private juce::Thread
{
public:
    struct Keys
    {
        std::string secretKey;                  // Z85, 40 characters
        std::string publicKey;                  // Z85, derived from the secret one
        std::set<std::string> authorisedKeys;   // 32 bytes each
    };

    /** The configuration's keys, or a line saying which file or folder is wrong and why. */
    static std::optional<Keys> readKeys (const Configuration& configuration, juce::String& problem);

    /** The Z85 key a file holds (surrounding white space ignored), or nothing. */
    static std::optional<std::string> readKeyFile (const juce::File& file);

    /** Binds the handler on the context the control sockets use, then serves it. Throws
        zmq::error_t when it cannot be bound. */
    CurveAuthenticator (zmq::context_t& context, Keys keys);
    ~CurveAuthenticator() override;

    /** Makes the socket a CURVE server that asks this handler, watched for handshakes that
        fail; before it binds, on the socket's own thread. */
    void secure (zmq::socket_t& socket) const;

    const std::string& getPublicKey() const noexcept { return keys.publicKey; }

private:
    /** At most one line a second for one kind of refusal, with the count of those not logged. */
    struct RefusalLog
    {
        void write (const juce::String& line);
        juce::uint32 lastLineMs = 0;
        int notLogged = 0;
    };

    void run() override;
    void answer (zmq::socket_t& handler);
    void readMonitor (std::size_t index);

    const Keys keys;
    zmq::socket_t handlerSocket;
    // One per secured socket, connected before it is watched so that no event is lost.
    std::array<zmq::socket_t, 2> monitors;
    mutable std::atomic<std::size_t> monitorsGiven { 0 };
    RefusalLog unauthorisedKeys;
    std::array<RefusalLog, 2> withoutCurve;   // one for each secured socket

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CurveAuthenticator)
};

} // namespace vantorel
