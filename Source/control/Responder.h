#pragma once
// The request side of the control channel. ResponderThread owns the REP socket and runs
// every request, one at a time, on its own thread "Responder"; Responder turns a request
// text into exactly one reply text and converts every error into an error reply.
// The wake-up PAIR socket is created and used by the thread that owns the ResponderThread.

#include "util/JsonValue.h"

#include <juce_core/juce_core.h>

#include <zmq.hpp>

#include <functional>
#include <memory>
#include <string>

namespace vantorel
{

class ParsedJson;
class CurveAuthenticator;

class Responder
{
public:
    virtual ~Responder() = default;

    /** Serves one command on the responder thread; request is the whole request object.
        Bad input is reported by throwing a RequestError subclass. */
    virtual std::string handleCommand (const std::string& command, const JsonValue& request) = 0;

    /** Parses and serves one request text. Never throws: every error becomes an error reply. */
    std::string handleMessage (const std::string& text);

    /** Serves a parsed request: "noCmd" unless the root is an object with a string "cmd".
        Throws whatever handleCommand throws. */
    std::string handleMessage (const ParsedJson& document);
};

class ResponderThread : public juce::Thread
{
public:
    /** Requests arriving this soon after the loop is ready are answered "discarded", so that
        a host that raced the start-up sends them again instead of having them half served. */
    static constexpr juce::uint32 discardPeriodMs = 100;

    /** Message thread; binds the wake-up socket, so the context must outlive this object. */
    ResponderThread (zmq::context_t& context, int port);

    /** Message thread: asks the loop to end, wakes it, and waits for it without a time limit
        (a request being served is finished first). */
    ~ResponderThread() override;

    // Set these before the thread starts.
    void setHandler (Responder& newHandler) noexcept { handler = &newHandler; }
    void setPort (int newPort) noexcept { port = newPort; }
    /** Interface of the request socket: "127.0.0.1" unless widened; "*" is every interface. */
    void setBindAddress (std::string address) { bindAddress = std::move (address); }
    /** Serves only the clients the authenticator lets in; it must outlive the thread. */
    void setAuthenticator (const CurveAuthenticator* newAuthenticator) noexcept { authenticator = newAuthenticator; }
    /** The clock of the discard period; JUCE's millisecond counter unless a test replaces it. */
    void setMillisecondCounter (std::function<juce::uint32()> counter) { millisecondCounter = std::move (counter); }

    /** Wakes the loop without blocking; only from the thread that owns this object. */
    void poke();

    /** Called on this thread when the request socket cannot be bound; set before it starts. */
    void setBindFailureHandler (std::function<void()> handler) { onBindFailure = std::move (handler); }

    void run() override;

private:
    void serve (zmq::socket_t& requests, zmq::socket_t& wakeUp);
    /** Serves one request if one is waiting; false when none was. */
    bool serveWaitingRequest (zmq::socket_t& requests, bool& accepting, juce::uint32 acceptTime);
    std::string replyTo (const std::string& request, bool& accepting, juce::uint32 acceptTime);

    zmq::context_t& context;
    std::unique_ptr<zmq::socket_t> wakeUpSocket;
    int port;
    Responder* handler = nullptr;
    std::string bindAddress { "127.0.0.1" };
    const CurveAuthenticator* authenticator = nullptr;
    std::function<juce::uint32()> millisecondCounter { [] { return juce::Time::getMillisecondCounter(); } };
    std::function<void()> onBindFailure;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ResponderThread)
};

} // namespace vantorel
