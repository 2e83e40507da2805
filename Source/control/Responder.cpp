#include "control/Responder.h"

#include "control/CurveAuthenticator.h"
#include "util/Configuration.h"
#include "util/JsonReading.h"
#include "util/JsonWriting.h"
#include "util/Log.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace vantorel
{

namespace
{
    constexpr const char* wakeUpEndpoint = "inproc://responder";

    std::string discardedReply() { return json_success ("\"discarded\""); }

    juce::String logText (const std::string& text) { return juce::String (text); }
}

//==============================================================================
std::string Responder::handleMessage (const std::string& text)
{
    try
    {
        try
        {
            const ParsedJson document (text);
            return handleMessage (document);
        }
        catch (const RequestError& e)
        {
            writeToLog (logText (e.asString()), logError);
            return e.asJson();
        }
        catch (const std::exception& e)
        {
            writeToLog (logText (e.what()), logError);
            return json_error ("exception", "str", e.what());
        }
        catch (...)
        {
            writeToLog ("Unknown exception", logError);
            return json_error ("Unknown exception");
        }
    }
    catch (...)
    {
        // Building the error reply failed as well (out of memory): still answer.
        return R"({"result": "error", "error":"Unknown exception"})";
    }
}

std::string Responder::handleMessage (const ParsedJson& document)
{
    if (document.isValid() && document.root().IsObject())
    {
        const auto& request = document.root();
        const auto cmd = request.FindMember ("cmd");
        if (cmd != request.MemberEnd() && cmd->value.IsString())
            return handleCommand (std::string (cmd->value.GetString(), cmd->value.GetStringLength()), request);
    }
    return json_error ("noCmd");
}

//==============================================================================
namespace
{
    /** Signals may interrupt blocking socket calls; the call is simply made again. */
    template <typename Operation>
    auto retryOnInterrupt (Operation&& operation)
    {
        for (;;)
        {
            try
            {
                return operation();
            }
            catch (const zmq::error_t& e)
            {
                if (e.num() != EINTR)
                    throw;
            }
        }
    }

    enum class Received { nothing, request, tooLarge };

    /** Reads every frame of one request, joined into one text, if one is waiting. tooLarge: the
        text could not be held in memory; the frames are consumed all the same, so that a reply
        can follow. */
    Received receiveWaitingRequest (zmq::socket_t& socket, std::string& text)
    {
        zmq::message_t part;
        if (! retryOnInterrupt ([&] { return socket.recv (part, zmq::recv_flags::dontwait); }))
            return Received::nothing;

        // The frames of a message arrive together: once the first is here, so are the others.
        bool held = true;
        for (;;)
        {
            if (held)
            {
                try
                {
                    text.append (part.data<char>(), part.size());
                }
                catch (const std::bad_alloc&)
                {
                    held = false;
                    std::string().swap (text);
                }
            }
            if (! part.more())
                break;
            retryOnInterrupt ([&] { return socket.recv (part, zmq::recv_flags::none); });
        }
        return held ? Received::request : Received::tooLarge;
    }

    void sendReply (zmq::socket_t& socket, const std::string& reply)
    {
        retryOnInterrupt ([&] { return socket.send (zmq::buffer (reply), zmq::send_flags::none); });
    }
}

ResponderThread::ResponderThread (zmq::context_t& c, int p)
    : juce::Thread ("Responder"), context (c), port (p)
{
    writeToLog ("Binding remote poker", logDebug);
    wakeUpSocket = std::make_unique<zmq::socket_t> (context, zmq::socket_type::pair);
    wakeUpSocket->set (zmq::sockopt::linger, 0);
    wakeUpSocket->bind (wakeUpEndpoint);
    writeToLog ("OK!", logDebug);
}

ResponderThread::~ResponderThread()
{
    // The loop checks the exit flag before every poll, so a poke that finds no peer yet
    // (the thread is still connecting) is not needed: the flag is seen first.
    signalThreadShouldExit();
    poke();
    waitForThreadToExit (-1);

    // Closing alone leaves the in-process name taken until libzmq reaps the socket, which
    // would refuse a new responder on the same context for a moment.
    try { wakeUpSocket->unbind (wakeUpEndpoint); }
    catch (const zmq::error_t&) {}
    wakeUpSocket.reset();
}

void ResponderThread::poke()
{
    try
    {
        wakeUpSocket->send (zmq::str_buffer ("Poke!"), zmq::send_flags::dontwait);
    }
    catch (const zmq::error_t&)
    {
        // Nothing to wake.
    }
}

void ResponderThread::run()
{
    writeToLog ("Starting responder on port " + juce::String (port), logInfo);

    zmq::socket_t requests, wakeUp;
    try
    {
        if (! isBindablePort (port))
            throw std::out_of_range ("port");

        requests = zmq::socket_t (context, zmq::socket_type::rep);
        wakeUp = zmq::socket_t (context, zmq::socket_type::pair);
        requests.set (zmq::sockopt::linger, 0);
        if (authenticator != nullptr)
            authenticator->secure (requests);
        requests.bind ("tcp://" + bindAddress + ":" + std::to_string (port));
        wakeUp.connect (wakeUpEndpoint);
    }
    catch (const std::exception&)
    {
        writeToLog ("Could not bind socket", logFatal);
        if (onBindFailure)
            onBindFailure();
        return;
    }

    serve (requests, wakeUp);
}

void ResponderThread::serve (zmq::socket_t& requests, zmq::socket_t& wakeUp)
{
    zmq::pollitem_t items[] {
        { requests.handle(), 0, ZMQ_POLLIN, 0 },
        { wakeUp.handle(), 0, ZMQ_POLLIN, 0 },
    };
    const juce::uint32 acceptTime = millisecondCounter() + discardPeriodMs;
    bool accepting = false;

    while (! threadShouldExit())
    {
        try
        {
            zmq::poll (items, 2, std::chrono::milliseconds (-1));

            // Everything already waiting is served before polling again: a host that pipelines
            // its requests then costs one poll per burst, not one per request.
            if ((items[0].revents & ZMQ_POLLIN) != 0)
                while (! threadShouldExit() && serveWaitingRequest (requests, accepting, acceptTime))
                    ;

            if ((items[1].revents & ZMQ_POLLIN) != 0)
            {
                zmq::message_t poke;
                (void) wakeUp.recv (poke, zmq::recv_flags::dontwait);
            }
        }
        catch (const zmq::error_t& e)
        {
            if (e.num() == ETERM)
                break;
            if (e.num() != EINTR)
                writeToLog ("Responder socket error: " + juce::String (e.what()), logError);
        }
        catch (const std::exception& e)
        {
            writeToLog ("Responder error: " + logText (e.what()), logError);
        }
    }
}

bool ResponderThread::serveWaitingRequest (zmq::socket_t& requests, bool& accepting, juce::uint32 acceptTime)
{
    // Once a request is taken off the socket, REP accepts nothing until it is answered:
    // whatever happens, exactly one reply goes back.
    std::string request;
    switch (receiveWaitingRequest (requests, request))
    {
        case Received::nothing:  return false;
        case Received::request:  sendReply (requests, replyTo (request, accepting, acceptTime)); break;
        case Received::tooLarge: sendReply (requests, json_error ("exception", "str", std::bad_alloc().what())); break;
    }
    return true;
}

std::string ResponderThread::replyTo (const std::string& request, bool& accepting, juce::uint32 acceptTime)
{
    try
    {
        if (! accepting)
        {
            // A signed difference, because the millisecond counter wraps after 49.7 days; once
            // the period is over it stays over.
            accepting = static_cast<std::int32_t> (millisecondCounter() - acceptTime) >= 0;
            if (! accepting)
            {
                writeToLog ("Discarding request", logDebug);
                return discardedReply();
            }
        }

        // Not served without a handler; the host sends it again.
        if (handler == nullptr)
            return discardedReply();

        return handler->handleMessage (request);
    }
    catch (...)
    {
        return R"({"result": "error", "error":"Unknown exception"})";
    }
}

} // namespace vantorel
