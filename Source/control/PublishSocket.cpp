/*
 * Opens the publishing socket and sends messages through it under one lock. bind() raises the
 * serving flag last and send() refuses until then, so no other thread touches the socket while it
 * is being set up.
 */
#include "control/PublishSocket.h"

#include "control/CurveAuthenticator.h"
#include "util/Log.h"

namespace vantorel
{

namespace
{
    constexpr int publisherSettleMs = 250;
}

PublishSocket::PublishSocket() : publisher (context, zmq::socket_type::pub) {}

bool PublishSocket::bind (const Configuration& configuration, const CurveAuthenticator* authenticator)
{
    const int port = configuration.publisherPort;
    try
    {
        writeToLog ("Setting up publisher on port " + juce::String (port), logInfo);
        publisher.set (zmq::sockopt::linger, 0);
        publisher.set (zmq::sockopt::immediate, 1);
        // Socket options of this kind affect later binds only, so this must precede bind().
        if (authenticator != nullptr)
            authenticator->secure (publisher);
        publisher.bind (configuration.endpointFor (port));
        // A PUB socket drops messages for subscribers whose subscription has not arrived yet.
        juce::Thread::sleep (publisherSettleMs);
    }
    catch (const std::exception&)
    {
        writeToLog (juce::String::formatted ("Could not bind to port %d", port), logFatal);
        return false;
    }
    serving = true;
    return true;
}

bool PublishSocket::send (const char* data, int length, bool dontBlock)
{
    if (! serving)
        return false;

    const juce::ScopedLock lock (publishLock);
    try
    {
        const auto flags = dontBlock ? zmq::send_flags::dontwait : zmq::send_flags::none;
        // An empty result means the send would have blocked; it becomes false, as other socket
        // errors do below.
        return publisher.send (zmq::const_buffer (data, (size_t) length), flags).has_value();
    }
    catch (const zmq::error_t&)
    {
        return false;
    }
}

} // namespace vantorel
