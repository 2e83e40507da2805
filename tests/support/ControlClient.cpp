/*
 * Drives a running engine from outside: requests go out over a ZeroMQ REQ socket, published
 * messages come in over a SUB socket, and the engine itself runs as a child process on two
 * loopback ports. Replies and published messages pass the strict JSON and schema checks before
 * callers see them; a failed check marks the test as failed but still hands the text back. The
 * text helpers then pick out a message's kind or audio time. LiveEngine owns the process, so its
 * destructor ends an engine that a test left running.
 */
#include "ControlClient.h"

#include "JackServer.h"
#include "ProtocolChecks.h"
#include "SoundFonts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    std::string endpoint (int port) { return "tcp://127.0.0.1:" + std::to_string (port); }

    // Compares the whole text, including the space after the colon, so a reply spelled any other
    // way counts as final and is not sent again.
    bool isDiscarded (const std::string& reply) { return reply == R"({"result": "discarded"})"; }
}

//==============================================================================
RequestClient::RequestClient (int p) : port (p)
{
    connect();
}

void RequestClient::connect()
{
    // Assigning the new socket destroys the old one, and with it the state of a request still
    // waiting for its reply.
    socket = std::make_unique<zmq::socket_t> (context, zmq::socket_type::req);
    // Without this, destroying the context could block on a request that was never delivered.
    socket->set (zmq::sockopt::linger, 0);
    socket->connect (endpoint (port));
}

std::optional<std::string> RequestClient::request (const std::string& json, std::chrono::milliseconds timeout)
{
    // Only "discarded" requests are sent again: they were not served. A request without a reply
    // in time may still be served, so it is not repeated.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Each round gets only what remains of the one timeout: with 100 ms, a "discarded" after
        // 30 ms and the pause below leave about 50 ms. Stopping at zero also keeps a negative
        // value out of rcvtimeo, where -1 means waiting forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        socket->set (zmq::sockopt::rcvtimeo, static_cast<int> (left.count()));
        socket->send (zmq::buffer (json), zmq::send_flags::none);
        zmq::message_t reply;
        // An empty result means that rcvtimeo ran out.
        if (! socket->recv (reply))
            break;
        auto text = reply.to_string();
        EXPECT_TRUE (isStrictJson (text)) << "reply to " << json << ": " << text;
        ProtocolChecks::expectReplyFits (json, text);
        if (! isDiscarded (text))
            return text;
        std::this_thread::sleep_for (20ms);
    }
    // A REQ socket left without its reply accepts no new request.
    connect();
    return std::nullopt;
}

//==============================================================================
Subscriber::Subscriber (int port) : socket (context, zmq::socket_type::sub)
{
    socket.set (zmq::sockopt::linger, 0);
    socket.set (zmq::sockopt::subscribe, "");
    socket.connect (endpoint (port));
}

std::optional<std::string> Subscriber::receive (std::chrono::milliseconds timeout)
{
    zmq::pollitem_t item { socket.handle(), 0, ZMQ_POLLIN, 0 };
    if (zmq::poll (&item, 1, timeout) <= 0)
        return std::nullopt;
    zmq::message_t message;
    // The poll has already done the waiting, so this receive must not block beyond the timeout.
    if (! socket.recv (message, zmq::recv_flags::dontwait))
        return std::nullopt;
    // Stored before the checks, so received() also holds messages that fail them.
    messages.push_back (message.to_string());
    EXPECT_TRUE (isStrictJson (messages.back())) << "published: " << messages.back();
    ProtocolChecks::expectPublishedFits (messages.back());
    return messages.back();
}

std::optional<std::string> Subscriber::receiveUntil (const std::function<bool (const std::string&)>& predicate,
                                                     std::chrono::milliseconds timeout)
{
    // The deadline is fixed once, so messages that don't match use up the time instead of
    // extending it. They stay available through received().
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now())
    {
        const auto message = receive (std::chrono::duration_cast<std::chrono::milliseconds> (deadline - now));
        if (message && predicate (*message))
            return message;
    }
    return std::nullopt;
}

//==============================================================================
rapidjson::Document parseJson (const std::string& text)
{
    rapidjson::Document document;
    document.Parse (text.c_str(), text.size());
    return document;
}

bool isStrictJson (const std::string& text)
{
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag> (text.c_str(), text.size());
    return ! document.HasParseError();
}

std::string messageKind (const std::string& message)
{
    const auto document = parseJson (message);
    // FindMember needs an object; arrays, plain values and broken text give an empty kind.
    if (document.HasParseError() || ! document.IsObject())
        return {};
    const auto kind = document.FindMember ("msg");
    return kind != document.MemberEnd() && kind->value.IsString() ? kind->value.GetString() : std::string();
}

std::optional<double> audioTimeOf (const std::string& message)
{
    // Matches the exact layout, without spaces and with six decimals:
    // {"msg":"time","audioTime":12.500000,"midiTime":3.000000} gives 12.5, while 12.5 written with
    // one decimal gives nothing.
    static const std::regex form (R"(^\{"msg":"time","audioTime":(\d+\.\d{6}),"midiTime":\d+\.\d{6}\}$)");
    std::smatch match;
    if (! std::regex_match (message, match, form))
        return std::nullopt;
    return std::stod (match[1]);
}

//==============================================================================
LiveEngine::Ports::Ports() : publish (freeTcpPort()), request (freeTcpPort())
{
    // Two separate lookups can return the same port, so the second is repeated until they differ.
    while (request == publish)
        request = freeTcpPort();
}

LiveEngine::LiveEngine (std::vector<std::string> extraArguments, Ports p)
    : LiveEngine (std::move (extraArguments), JackServer::shared().clientEnvironment(), p)
{
}

LiveEngine::LiveEngine (std::vector<std::string> extraArguments, const JackServer& server)
    : LiveEngine (std::move (extraArguments), server.clientEnvironment())
{
}

LiveEngine::LiveEngine (std::vector<std::string> extraArguments, std::map<std::string, std::string> environment, Ports p) : ports (p)
{
    std::vector<std::string> arguments { "-i", "-p", std::to_string (ports.publish), "-r", std::to_string (ports.request) };
    arguments.insert (arguments.end(), extraArguments.begin(), extraArguments.end());
    engine = std::make_unique<EngineProcess> (EngineProcess::Options { arguments, std::move (environment), { "DISPLAY" }, {} });
}

LiveEngine::~LiveEngine()
{
    // The engine is single-instance machine-wide: the next test's engine must find it gone.
    if (! engine->isRunning())
        return;
    engine->sendSignal (SIGTERM);
    // The wait applies to each signal, so ending a stuck engine can take twice livenessBound.
    if (! engine->waitForExit (livenessBound))
    {
        engine->sendSignal (SIGKILL);
        engine->waitForExit (livenessBound);
    }
}

bool LiveEngine::waitUntilStarted()
{
    return engine->waitForOutput ("Initialization finished", livenessBound);
}

std::optional<int> LiveEngine::quit()
{
    RequestClient client (ports.request);
    // A missing reply compares unequal too, so it also gives nothing, and the engine may then
    // still be running until the destructor ends it.
    if (client.request (R"({"cmd":"quit"})") != R"({"result": "ok"})")
        return std::nullopt;
    return engine->waitForExit (livenessBound);
}

std::string LiveEngine::soundfontConfiguration()
{
    return TestEngine::oneSoundfontSynthJson();
}
