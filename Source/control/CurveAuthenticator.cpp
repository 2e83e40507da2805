/*
 * Loads the CURVE keys from disk, makes sockets demand them and answers the questions libzmq asks
 * about each handshake. readKeys comes first and gives either a full key set or a problem text;
 * the constructor then binds the handler and starts the thread that serves it. The thread passes
 * waiting requests to answer, which looks the client key up among the authorised ones and sends
 * refusals on to logRefusal. The keys are const once built, so secure and the thread read them
 * without a lock, while the handler socket and the refusal counters belong to the thread as long
 * as it runs.
 */
#include "control/CurveAuthenticator.h"

#include "util/Misc.h"

#include <array>
#include <cerrno>
#include <vector>

namespace
{
    constexpr const char* handlerEndpoint = "inproc://zeromq.zap.01";
    constexpr const char* domain = "vantorel";
    constexpr int pollIntervalMs = 100;   // how soon the thread sees that it should end
    constexpr juce::uint32 refusalLogIntervalMs = 1000;
    constexpr std::size_t z85KeyLength = 40;
    constexpr std::size_t binaryKeyLength = 32;

    // Gives the raw 32 bytes, the form in which ZAP hands over a client key, so that a lookup
    // compares like with like. The length is checked first because decoding writes 4 bytes for
    // every 5 characters: 40 characters fill the array exactly, and a longer text would run past
    // its end.
    std::optional<std::string> binaryKey (const std::string& z85)
    {
        if (z85.size() != z85KeyLength)
            return std::nullopt;
        std::array<std::uint8_t, binaryKeyLength> key {};
        if (zmq_z85_decode (key.data(), z85.c_str()) == nullptr)
            return std::nullopt;
        return std::string (key.begin(), key.end());
    }

    std::string z85Of (const std::string& binary)
    {
        // 32 bytes become 40 characters, and the encoder adds a terminating zero, hence the extra
        // element. Callers pass whole binary keys only.
        std::array<char, z85KeyLength + 1> text {};
        zmq_z85_encode (text.data(), reinterpret_cast<const std::uint8_t*> (binary.data()), binary.size());
        return text.data();
    }

    std::string frameText (const zmq::message_t& frame) { return frame.to_string(); }
}

//==============================================================================
std::optional<std::string> CurveAuthenticator::readKeyFile (const juce::File& file)
{
    // The size limit keeps a large file given by mistake from being loaded into memory; a key and
    // its line end are far smaller.
    if (! file.existsAsFile() || file.getSize() > 1024)
        return std::nullopt;
    auto text = file.loadFileAsString().trim().toStdString();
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
    // One unreadable .pub file fails the whole load instead of being skipped. Subfolders are not
    // searched. A folder without such files gives an empty set, and then every client is refused.
    for (const auto& file : configuration.authorizedKeysFolder.findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, false, "*.pub"))
    {
        const auto key = readKeyFile (file);
        if (! key)
        {
            problem = "Could not read a public key (40 characters of Z85) from " + file.getFullPathName();
            return std::nullopt;
        }
        // The optional holds a value here, because readKeyFile returns only text that binaryKey
        // could decode. Two files with the same key leave one entry.
        keys.authorisedKeys.insert (*binaryKey (*key));
    }
    return keys;
}

//==============================================================================
CurveAuthenticator::CurveAuthenticator (zmq::context_t& context, Keys k)
    : juce::Thread ("Control Authenticator"), keys (std::move (k)), handlerSocket (context, zmq::socket_type::rep)
{
    // The socket is set up completely before the thread starts and is used only by the thread
    // afterwards, since a ZeroMQ socket must not be used by two threads at once. If bind throws,
    // no thread exists yet.
    handlerSocket.set (zmq::sockopt::linger, 0);
    handlerSocket.bind (handlerEndpoint);
    startThread();
}

CurveAuthenticator::~CurveAuthenticator()
{
    // Waits without a limit, because the thread uses the socket and the keys, which are destroyed
    // right after. The loop looks at the exit flag again after at most one poll interval.
    stopThread (-1);
}

void CurveAuthenticator::secure (zmq::socket_t& socket) const
{
    socket.set (zmq::sockopt::curve_server, true);
    socket.set (zmq::sockopt::curve_secretkey, keys.secretKey);
    // answer compares this domain with the one in the request, so a socket on the same context
    // that was not set up here is refused.
    socket.set (zmq::sockopt::zap_domain, domain);
}

void CurveAuthenticator::run()
{
    zmq::pollitem_t item { handlerSocket.handle(), 0, ZMQ_POLLIN, 0 };
    while (! threadShouldExit())
    {
        try
        {
            if (zmq::poll (&item, 1, std::chrono::milliseconds (pollIntervalMs)) > 0)
                answer (handlerSocket);
        }
        catch (const zmq::error_t& e)
        {
            // ETERM means the context is being terminated and later calls would fail in the same
            // way, so the loop ends. EINTR is only a signal and the poll is simply repeated.
            if (e.num() == ETERM)
                break;
            if (e.num() != EINTR)
                writeToLog ("Authenticator socket error: " + juce::String (e.what()), logError);
        }
    }
    // Terminating the context blocks until its sockets are closed, so the thread closes its own as
    // it leaves.
    handlerSocket.close();
}

void CurveAuthenticator::answer (zmq::socket_t& handler)
{
    // A ZAP request: version, request id, domain, address, routing id, mechanism, credentials.
    std::vector<zmq::message_t> frames;
    // ZeroMQ delivers the frames of a message together, so only the first receive can find nothing
    // waiting; no reply is owed then.
    do
    {
        zmq::message_t frame;
        if (! handler.recv (frame, zmq::recv_flags::dontwait))
            return;
        frames.push_back (std::move (frame));
    } while (frames.back().more());

    // The length tests come first in each condition, so no missing frame is indexed. The mechanism
    // is frame 5, hence at least 6 frames; CURVE adds one credential, hence exactly 7. A
    // well-formed request for another mechanism is refused too, but its address is logged.
    const bool wellFormed = frames.size() >= 6 && frameText (frames[0]) == "1.0";
    const bool curve = wellFormed && frameText (frames[5]) == "CURVE" && frames.size() == 7 && frames[6].size() == binaryKeyLength;
    const std::string clientKey = curve ? frameText (frames[6]) : std::string();
    const bool authorised = curve && frameText (frames[2]) == domain && keys.authorisedKeys.count (clientKey) > 0;

    if (! authorised)
        logRefusal (wellFormed ? frameText (frames[3]) : std::string ("?"), clientKey);

    // The id is echoed so that libzmq can match the reply to its question. A malformed request is
    // answered as well, because a REP socket cannot receive again before it has replied.
    const auto requestId = frames.size() > 1 ? frameText (frames[1]) : std::string();
    const std::string reply[] { "1.0", requestId, authorised ? "200" : "400", authorised ? "OK" : "Not authorised",
                                authorised ? z85Of (clientKey) : std::string(), std::string() };
    for (std::size_t i = 0; i < std::size (reply); ++i)
        handler.send (zmq::buffer (reply[i]), i + 1 < std::size (reply) ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

void CurveAuthenticator::logRefusal (const std::string& address, const std::string& clientKey)
{
    // A refused client keeps reconnecting: one line a second at most, with the count of the rest.
    const auto now = juce::Time::getMillisecondCounter();
    // The unsigned difference stays right when the counter wraps: from 4294967000 to 500 it is 796
    // ms. Zero stands for no line logged yet. Refusals at 5000, 5300, 5900 and 6100 log the first
    // and the last, and the last line mentions 2 more.
    if (lastRefusalLogMs != 0 && now - lastRefusalLogMs < refusalLogIntervalMs)
    {
        ++refusalsNotLogged;
        return;
    }
    const auto key = clientKey.empty() ? std::string ("none") : z85Of (clientKey);
    auto line = "Refused a control connection from " + juce::String (address) + ": client key " + juce::String (key) + " is not authorised";
    if (refusalsNotLogged > 0)
        line << " (" << refusalsNotLogged << " more refused since the last line)";
    writeToLog (line, logWarning);
    lastRefusalLogMs = now;
    refusalsNotLogged = 0;
}
