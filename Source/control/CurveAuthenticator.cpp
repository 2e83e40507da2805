/*
 * Loads and checks the CURVE keys, then answers libzmq's authentication requests on a background
 * thread. readKeys() turns the configuration into a Keys value or a one-line problem, and the
 * constructor takes that value, opens the sockets and starts the thread last. From then on run()
 * waits on the handler and both monitors together, passing requests to answer() and failed
 * handshakes to readMonitor(). Both report through a RefusalLog, which thins out repeated lines.
 * secure() is called from other threads and shares just the constant keys and an atomic counter
 * with the rest.
 */
#include "control/CurveAuthenticator.h"

#include "util/Log.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vantorel
{

namespace
{
    constexpr const char* handlerEndpoint = "inproc://zeromq.zap.01";
    constexpr const char* domain = "vantorel";
    constexpr int pollIntervalMs = 100;   // how soon the thread sees that it should end
    constexpr juce::uint32 refusalLogIntervalMs = 1000;
    constexpr std::size_t z85KeyLength = 40;
    constexpr std::size_t binaryKeyLength = 32;

    // Z85 packs 4 bytes into 5 characters, so 40 characters give 40 * 4 / 5 = 32 bytes. The length
    // is checked first because zmq_z85_decode writes as many bytes as the text implies, and a
    // longer text would overrun the array.
    std::optional<std::string> binaryKey (const std::string& z85)
    {
        if (z85.size() != z85KeyLength)
            return std::nullopt;
        std::array<std::uint8_t, binaryKeyLength> key {};
        if (zmq_z85_decode (key.data(), z85.c_str()) == nullptr)
            return std::nullopt;
        return std::string (key.begin(), key.end());
    }

    // Expects a 32-byte key, which becomes 32 * 5 / 4 = 40 characters; the array's extra place
    // holds the terminating zero.
    std::string z85Of (const std::string& binary)
    {
        std::array<char, z85KeyLength + 1> text {};
        zmq_z85_encode (text.data(), reinterpret_cast<const std::uint8_t*> (binary.data()), binary.size());
        return text.data();
    }

    std::string frameText (const zmq::message_t& frame) { return frame.to_string(); }

    // The constructor and secure() must build the same name for the same index. The owner's
    // address keeps the names of two live authenticators apart.
    std::string monitorEndpoint (const void* owner, std::size_t index)
    {
        return "inproc://vantorel-control-monitor-" + std::to_string (reinterpret_cast<std::uintptr_t> (owner)) + "-" + std::to_string (index);
    }
}

//==============================================================================
std::optional<std::string> CurveAuthenticator::readKeyFile (const juce::File& file)
{
    // The size limit is applied before loading, so a large file named by mistake is never read
    // into memory.
    if (! file.existsAsFile() || file.getSize() > 1024)
        return std::nullopt;
    auto text = file.loadFileAsString().trim().toStdString();
    // Decoding serves purely as a check here; the caller gets the Z85 text, not the bytes.
    if (! binaryKey (text))
        return std::nullopt;
    return text;
}

std::optional<CurveAuthenticator::Keys> CurveAuthenticator::readKeys (const Configuration& configuration, juce::String& problem)
{
    if (configuration.secretKeyFile == juce::File() || configuration.authorizedKeysFolder == juce::File())
    {
        problem = "CURVE needs both a secret key file (--secret-key) and a folder of authorised keys (--authorized-keys)";
        return std::nullopt;
    }
    if (! zmq_has ("curve"))
    {
        problem = "This libzmq has no CURVE security: cannot use --secret-key";
        return std::nullopt;
    }

    Keys keys;
    const auto secret = readKeyFile (configuration.secretKeyFile);
    if (! secret)
    {
        problem = "Could not read a secret key (40 characters of Z85) from " + configuration.secretKeyFile.getFullPathName();
        return std::nullopt;
    }
    keys.secretKey = *secret;
    std::array<char, z85KeyLength + 1> publicKey {};
    if (zmq_curve_public (publicKey.data(), keys.secretKey.c_str()) != 0)
    {
        problem = "Could not derive the public key from " + configuration.secretKeyFile.getFullPathName();
        return std::nullopt;
    }
    keys.publicKey = publicKey.data();

    if (! configuration.authorizedKeysFolder.isDirectory())
    {
        problem = "The folder of authorised keys does not exist: " + configuration.authorizedKeysFolder.getFullPathName();
        return std::nullopt;
    }
    // Looks at the folder itself, not its subfolders. One unreadable file fails the whole start
    // instead of silently locking out one client, while an empty folder is accepted and leaves a
    // set that authorises nobody.
    for (const auto& file : configuration.authorizedKeysFolder.findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, false, "*.pub"))
    {
        const auto key = readKeyFile (file);
        if (! key)
        {
            problem = "Could not read a public key (40 characters of Z85) from " + file.getFullPathName();
            return std::nullopt;
        }
        // The optional holds a value because readKeyFile has already decoded the same text. Raw
        // bytes are stored since that is the form in which a handshake presents the client's key.
        keys.authorisedKeys.insert (*binaryKey (*key));
    }
    return keys;
}

//==============================================================================
CurveAuthenticator::CurveAuthenticator (zmq::context_t& context, Keys k)
    : juce::Thread ("Control Authenticator"), keys (std::move (k)), handlerSocket (context, zmq::socket_type::rep),
      monitors { zmq::socket_t (context, zmq::socket_type::pair), zmq::socket_t (context, zmq::socket_type::pair) }
{
    handlerSocket.set (zmq::sockopt::linger, 0);
    // An inproc name can be bound once per context, so a second authenticator on the same context
    // throws here, before its thread exists.
    handlerSocket.bind (handlerEndpoint);
    for (std::size_t i = 0; i < monitors.size(); ++i)
    {
        monitors[i].set (zmq::sockopt::linger, 0);
        monitors[i].connect (monitorEndpoint (this, i));   // inproc: before the monitor binds it
    }
    // Started last because run() uses the sockets at once, and a ZeroMQ socket must not be used by
    // two threads at a time.
    startThread();
}

CurveAuthenticator::~CurveAuthenticator()
{
    // Waits without a limit, as the sockets must outlive run(). An idle loop notices the exit flag
    // within about 100 ms.
    stopThread (-1);
}

void CurveAuthenticator::secure (zmq::socket_t& socket) const
{
    socket.set (zmq::sockopt::curve_server, true);
    socket.set (zmq::sockopt::curve_secretkey, keys.secretKey);
    socket.set (zmq::sockopt::zap_domain, domain);
    // Each call takes the next index, so two threads cannot get the same monitor. A third socket
    // would still be secured, but not watched.
    if (const auto index = monitorsGiven.fetch_add (1); index < monitors.size())
        zmq_socket_monitor (socket.handle(), monitorEndpoint (this, index).c_str(), ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL);
}

void CurveAuthenticator::run()
{
    zmq::pollitem_t items[] { { handlerSocket.handle(), 0, ZMQ_POLLIN, 0 }, { monitors[0].handle(), 0, ZMQ_POLLIN, 0 },
                              { monitors[1].handle(), 0, ZMQ_POLLIN, 0 } };
    while (! threadShouldExit())
    {
        try
        {
            // A timeout returns 0 and leads back to the exit check.
            if (zmq::poll (items, std::size (items), std::chrono::milliseconds (pollIntervalMs)) <= 0)
                continue;
            if (items[0].revents & ZMQ_POLLIN)
                answer (handlerSocket);
            for (std::size_t i = 0; i < monitors.size(); ++i)
                if (items[i + 1].revents & ZMQ_POLLIN)
                    readMonitor (i);
        }
        catch (const zmq::error_t& e)
        {
            // The context is being terminated, so no socket on it can work again; an interrupted
            // call (EINTR) is simply retried by the loop.
            if (e.num() == ETERM)
                break;
            if (e.num() != EINTR)
                writeToLog ("Authenticator socket error: " + juce::String (e.what()), logError);
        }
    }
    // Closed on the thread that used them. Terminating a context blocks until its sockets are
    // closed, so leaving the loop on ETERM must end here too.
    handlerSocket.close();
    for (auto& monitor : monitors)
        monitor.close();
}

void CurveAuthenticator::answer (zmq::socket_t& handler)
{
    // A ZAP request: version, request id, domain, address, routing id, mechanism, credentials.
    std::vector<zmq::message_t> frames;
    do
    {
        zmq::message_t frame;
        if (! handler.recv (frame, zmq::recv_flags::dontwait))
            return;
        frames.push_back (std::move (frame));
    } while (frames.back().more());

    // The first six frames come with every mechanism; CURVE adds a seventh, the client's 32-byte
    // public key.
    const bool wellFormed = frames.size() >= 6 && frameText (frames[0]) == "1.0";
    const bool curve = wellFormed && frameText (frames[5]) == "CURVE" && frames.size() == 7 && frames[6].size() == binaryKeyLength;
    // Stays empty unless the request is a complete CURVE one, which the log line below shows as
    // "none".
    const std::string clientKey = curve ? frameText (frames[6]) : std::string();
    const bool authorised = curve && frameText (frames[2]) == domain && keys.authorisedKeys.count (clientKey) > 0;

    if (! authorised)
    {
        const auto address = wellFormed ? frameText (frames[3]) : std::string ("?");
        const auto key = clientKey.empty() ? std::string ("none") : z85Of (clientKey);
        unauthorisedKeys.write ("Refused a control connection from " + juce::String (address) + ": client key " + juce::String (key)
                                + " is not authorised");
    }

    // Echoed so that libzmq can match the reply to its handshake. A reply goes out even for a
    // malformed request, because a REP socket takes no further request until it has answered.
    const auto requestId = frames.size() > 1 ? frameText (frames[1]) : std::string();
    // Version, request id, status code, status text, user id and metadata. An accepted client's
    // user id is its key in Z85.
    const std::string reply[] { "1.0", requestId, authorised ? "200" : "400", authorised ? "OK" : "Not authorised",
                                authorised ? z85Of (clientKey) : std::string(), std::string() };
    for (std::size_t i = 0; i < std::size (reply); ++i)
        handler.send (zmq::buffer (reply[i]), i + 1 < std::size (reply) ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

void CurveAuthenticator::readMonitor (std::size_t index)
{
    auto& monitor = monitors[index];
    // An event: its number (16 bits) and value (32 bits), then the socket's endpoint.
    zmq::message_t event, endpoint;
    if (! monitor.recv (event, zmq::recv_flags::dontwait) || ! event.more() || ! monitor.recv (endpoint, zmq::recv_flags::dontwait))
        return;
    std::uint16_t kind = 0;
    std::uint32_t value = 0;
    // The two fields are packed into 6 bytes with the value at offset 2, where it may be
    // unaligned; hence the copies with memcpy instead of a cast to a struct.
    if (event.size() < sizeof (kind) + sizeof (value))
        return;
    std::memcpy (&kind, event.data(), sizeof (kind));
    std::memcpy (&value, static_cast<const char*> (event.data()) + sizeof (kind), sizeof (value));
    // Which side sees the other's greeting first decides how a client without CURVE ends: refused
    // for its mechanism, or gone while its handshake was under way.
    juce::String reason;
    if (kind == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL)
        reason = "the client left during the handshake (it does not use CURVE, or not with this engine's key)";
    else if (kind == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL && value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH)
        reason = "the client does not use CURVE";
    else if (kind == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL)
        reason = "the client's handshake broke the protocol (error " + juce::String::toHexString ((int) value) + ")";
    else
        return;

    // The peer's address is gone with its connection by now: the socket it came to is named.
    withoutCurve[index].write ("Refused a control connection to " + juce::String (frameText (endpoint)) + ": " + reason);
}

void CurveAuthenticator::RefusalLog::write (const juce::String& text)
{
    // A refused client keeps reconnecting: one line a second at most, with the count of the rest.
    const auto now = juce::Time::getMillisecondCounter();
    // Zero means that no line was written yet, so the first refusal is logged at once. With
    // refusals at 5000, 5200, 5900 and 6000 ms, the first is logged, the next two are counted, and
    // the last is logged with "2 more". The unsigned difference stays right when the counter
    // wraps.
    if (lastLineMs != 0 && now - lastLineMs < refusalLogIntervalMs)
    {
        ++notLogged;
        return;
    }
    auto line = text;
    if (notLogged > 0)
        line << " (" << notLogged << " more refused since the last line)";
    writeToLog (line, logWarning);
    lastLineMs = now;
    notLogged = 0;
}

} // namespace vantorel
