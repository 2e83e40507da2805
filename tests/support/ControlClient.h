#pragma once
// The host's side of the control channel for end-to-end tests: a request client that sends
// until a request is served, a subscriber that keeps every message it receives, and the
// engine started against the shared JACK server on free loopback ports.

#include "EngineProcess.h"
#include "JackServer.h"
#include "Polling.h"

#include <rapidjson/document.h>
#include <zmq.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RequestClient
{
public:
    explicit RequestClient (int port);

    /** Sends the request again while the engine answers "discarded"; nothing when no reply comes in time.
        Every reply must be strict JSON and fit the protocol schema (a test failure otherwise). */
    std::optional<std::string> request (const std::string& json, std::chrono::milliseconds timeout = livenessBound);

private:
    void connect();

    zmq::context_t context;
    std::unique_ptr<zmq::socket_t> socket;
    int port;
};

class Subscriber
{
public:
    /** Subscribes to everything; connecting before the engine binds is allowed. */
    explicit Subscriber (int port);

    /** The next message, or nothing after the timeout. Every message must be strict JSON and fit the
        protocol schema (a test failure otherwise). */
    std::optional<std::string> receive (std::chrono::milliseconds timeout);

    /** Receives until a message satisfies the predicate and returns it. */
    std::optional<std::string> receiveUntil (const std::function<bool (const std::string&)>& predicate,
                                             std::chrono::milliseconds timeout = livenessBound);

    /** Every message received so far, in order. */
    const std::vector<std::string>& received() const noexcept { return messages; }

private:
    zmq::context_t context;
    zmq::socket_t socket;
    std::vector<std::string> messages;
};

/** Parses a whole text; a document with HasParseError() when it is not JSON. */
rapidjson::Document parseJson (const std::string& text);

/** Whether the whole text is one JSON value for a strict reader: valid UTF-8, no comments, no
    NaN or infinity, nothing after the value. Every reply and published message must be. */
bool isStrictJson (const std::string& text);

/** The "msg" member of a published message, or an empty text. */
std::string messageKind (const std::string& message);

/** The "audioTime" of a "time" message in its exact form, or nothing for any other text. */
std::optional<double> audioTimeOf (const std::string& message);

/** The engine binary with a JACK device, invisible, without display, on fresh loopback ports. */
class LiveEngine
{
public:
    struct Ports
    {
        Ports();   // two different free ports
        Ports (int publishPort, int requestPort) : publish (publishPort), request (requestPort) {}
        int publish, request;
    };

    explicit LiveEngine (std::vector<std::string> extraArguments = {}, Ports ports = {});
    /** On a JACK server of the test's own instead of the shared one. */
    LiveEngine (std::vector<std::string> extraArguments, const JackServer& server);
    /** With this environment added to the test's (which audio server it finds, and how). */
    LiveEngine (std::vector<std::string> extraArguments, std::map<std::string, std::string> environment, Ports ports = {});
    /** Stops an engine that still runs (quit, then SIGKILL) and waits for it to be gone. */
    ~LiveEngine();

    /** Waits for the end of start-up on standard output. */
    bool waitUntilStarted();
    /** "quit" over the request socket, then the exit code. */
    std::optional<int> quit();

    EngineProcess& process() noexcept { return *engine; }
    const Ports ports;

    /** The configuration of one SoundFont synth with the small General MIDI bank. */
    static std::string soundfontConfiguration();

private:
    std::unique_ptr<EngineProcess> engine;
};
