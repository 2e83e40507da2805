/*
 * Carries the traffic with the engine over two ZeroMQ sockets: a request socket that sends JSON
 * and waits for its one reply, and a subscriber that receives what the engine publishes. Both are
 * polled with a timeout before a receive that does not block, so silence comes back as an empty
 * optional. A request without an answer costs the socket, which is then replaced. The functions at
 * the end classify replies and messages by parsing their JSON, so callers can handle them as plain
 * strings.
 */
#include "EngineConnection.h"

#include <rapidjson/document.h>

#include <cerrno>
#include <thread>

namespace cli
{
    namespace
    {
        // Does not report a failure itself: the document keeps the parse error, and its value is
        // then null, not an object.
        rapidjson::Document parse (const std::string& text)
        {
            rapidjson::Document document;
            document.Parse (text.c_str(), text.size());
            return document;
        }

        bool resultIsText (const rapidjson::Value& object, const char* text)
        {
            // Also covers text that did not parse, so isDiscarded can pass its parsed reply on
            // without checking for errors.
            if (! object.IsObject())
                return false;
            const auto result = object.FindMember ("result");
            // Building a std::string makes this a comparison of contents; two char pointers would
            // be compared by address.
            return result != object.MemberEnd() && result->value.IsString() && result->value.GetString() == std::string (text);
        }
    }

    //==============================================================================
    void secure (zmq::socket_t& socket, const Endpoint& where)
    {
        // Without a server key the socket stays unencrypted. This has to run before connect,
        // because ZeroMQ applies these options to connections made afterwards.
        if (! where.usesCurve())
            return;
        socket.set (zmq::sockopt::curve_serverkey, where.serverPublicKey);
        socket.set (zmq::sockopt::curve_publickey, where.clientPublicKey);
        socket.set (zmq::sockopt::curve_secretkey, where.clientSecretKey);
    }

    RequestChannel::RequestChannel (zmq::context_t& c, const Endpoint& e) : context (c), where (e)
    {
        reset();
    }

    // Used for the first socket and again after a timeout. A REQ socket must receive a reply
    // before it may send again, so one left waiting is replaced, not reused.
    void RequestChannel::reset()
    {
        req = std::make_unique<zmq::socket_t> (context, zmq::socket_type::req);
        // With no linger, closing the socket drops a request that could not be delivered;
        // otherwise ending the context could hang on an engine that is not there.
        req->set (zmq::sockopt::linger, 0);
        secure (*req, where);
        req->connect (where.requestAddress());
    }

    void RequestChannel::send (const std::string& json)
    {
        req->send (zmq::buffer (json), zmq::send_flags::none);
    }

    // An empty result leaves the request pending, so the caller may call again to go on waiting,
    // as request() does. It must not send before a reply has been received.
    std::optional<std::string> RequestChannel::receive (std::chrono::milliseconds timeout)
    {
        zmq::pollitem_t item { req->handle(), 0, ZMQ_POLLIN, 0 };
        if (pollSockets (&item, 1, timeout) <= 0)
            return std::nullopt;
        zmq::message_t reply;
        if (! req->recv (reply, zmq::recv_flags::dontwait))
            return std::nullopt;
        return reply.to_string();
    }

    std::optional<std::string> RequestChannel::request (const std::string& json)
    {
        return request (json, std::chrono::milliseconds (where.timeoutMs));
    }

    std::optional<std::string> RequestChannel::request (const std::string& json, std::chrono::milliseconds timeout)
    {
        using clock = std::chrono::steady_clock;
        // One deadline covers the whole exchange, including repeats after "discarded", so an
        // engine that keeps discarding cannot extend the wait.
        const auto deadline = clock::now() + timeout;
        send (json);
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - clock::now());
            if (left.count() <= 0)
                break;
            // Waits in slices of at most 100 ms: with 250 ms left and no reply, about 100, 100 and
            // 50. A slice cut short by a signal just leads to the next pass.
            if (auto reply = receive (std::min (left, std::chrono::milliseconds (100))))
            {
                if (! isDiscarded (*reply))
                    return reply;
                // Not executed while the engine starts up: the protocol says to ask again.
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
                send (json);
            }
        }
        // A late answer is lost with the old socket, so it cannot be taken for the reply to the
        // next request.
        reset();
        return std::nullopt;
    }

    //==============================================================================
    MessageStream::MessageStream (zmq::context_t& context, const Endpoint& where) : sub (context, zmq::socket_type::sub)
    {
        sub.set (zmq::sockopt::linger, 0);
        sub.set (zmq::sockopt::subscribe, "");
        secure (sub, where);
        sub.connect (where.publishAddress());
    }

    // A timeout of 0 takes a message that is already queued or returns at once, which lets bounce
    // empty the queue in a loop.
    std::optional<std::string> MessageStream::next (std::chrono::milliseconds timeout)
    {
        zmq::pollitem_t item { sub.handle(), 0, ZMQ_POLLIN, 0 };
        if (pollSockets (&item, 1, timeout) <= 0)
            return std::nullopt;
        zmq::message_t message;
        if (! sub.recv (message, zmq::recv_flags::dontwait))
            return std::nullopt;
        return message.to_string();
    }

    //==============================================================================
    int pollSockets (zmq::pollitem_t* items, std::size_t count, std::chrono::milliseconds timeout)
    {
        try
        {
            return zmq::poll (items, count, timeout);
        }
        catch (const zmq::error_t& e)
        {
            // A signal during the wait is reported like a timeout, so that callers return to their
            // loops, where bounce tests for an interruption. Other errors are passed on.
            if (e.num() == EINTR)
                return 0;
            throw;
        }
    }

    bool isDiscarded (const std::string& reply)
    {
        return resultIsText (parse (reply), "discarded");
    }

    // Whatever is not a JSON object counts as an error. Otherwise "error" may stand directly in
    // "result" or one level deeper, as in {"result":{"result":"error"}}.
    bool isErrorReply (const std::string& reply)
    {
        const auto document = parse (reply);
        if (document.HasParseError() || ! document.IsObject())
            return true;
        if (resultIsText (document, "error"))
            return true;
        const auto result = document.FindMember ("result");
        return result != document.MemberEnd() && resultIsText (result->value, "error");
    }

    // Gives an empty string for an unreadable message or one without a text in "msg", so a
    // comparison with a real kind simply fails.
    std::string messageKind (const std::string& message)
    {
        const auto document = parse (message);
        if (document.HasParseError() || ! document.IsObject())
            return {};
        const auto kind = document.FindMember ("msg");
        return kind != document.MemberEnd() && kind->value.IsString() ? kind->value.GetString() : std::string();
    }

    // Returns the exit code along with the complaint, so a command can end with a single return
    // statement.
    int reportNoAnswer (const Endpoint& where)
    {
        complain ("no answer from " + where.requestAddress() + " within " + std::to_string (where.timeoutMs)
                  + " ms (is the engine running there?)");
        return noAnswer;
    }
}
