// Who may use the control channel of the running engine. With CURVE keys both sockets serve only
// clients whose public key is in the authorised folder: such a client gets replies and published
// messages, one with another key or without CURVE gets nothing. A non-loopback address without
// keys is refused at start-up (exit code 3) unless "--insecure-bind" says the user means it.
#include "CliProcess.h"
#include "CurveKeys.h"
#include "ControlClient.h"
#include "EngineVersion.h"
#include "JackFixture.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <zmq.hpp>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace
{
    /** Long enough that a reply or message that was going to come would have. */
    constexpr auto nothingWithin = 3s;

    /** A host with its own key pair talking CURVE to the engine, or without keys one that does not. */
    struct CurveHost
    {
        // With keys null the sockets stay plain and engineKey is not read, so the caller may pass
        // an empty string for it. The options come before connect because ZeroMQ applies security
        // settings only to connections made afterwards.
        CurveHost (const LiveEngine::Ports& ports, const std::string& engineKey, const CurveKeyPair* keys)
        {
            for (auto* socket : { &requests, &messages })
            {
                // A request the engine refuses to take stays queued; without a zero linger,
                // destroying the context would wait for it and hang the test.
                socket->set (zmq::sockopt::linger, 0);
                if (keys == nullptr)
                    continue;
                // The engine's public key makes this socket a CURVE client; its own pair below is
                // what the engine looks up in its folder.
                socket->set (zmq::sockopt::curve_serverkey, engineKey);
                socket->set (zmq::sockopt::curve_publickey, keys->publicKey);
                socket->set (zmq::sockopt::curve_secretkey, keys->secretKey);
            }
            // The empty prefix matches every message; a SUB socket with no subscription receives
            // nothing, which would make the silence checks pass for the wrong reason.
            messages.set (zmq::sockopt::subscribe, "");
            requests.connect ("tcp://127.0.0.1:" + std::to_string (ports.request));
            messages.connect ("tcp://127.0.0.1:" + std::to_string (ports.publish));
        }

        /** The reply, asking again while the engine answers "discarded" (it is starting). */
        std::optional<std::string> request (const std::string& json, std::chrono::milliseconds bound)
        {
            // One deadline covers all the retries together, so an engine that keeps answering
            // "discarded" cannot stretch the wait beyond the bound.
            const auto deadline = std::chrono::steady_clock::now() + bound;
            requests.send (zmq::buffer (json), zmq::send_flags::dontwait);
            while (auto reply = receive (requests, deadline))
            {
                if (*reply != R"({"result": "discarded"})")
                    return reply;
                // A REQ socket must receive before it may send again, which holds here because the
                // discarded reply was just read. After a nullopt the request is still outstanding,
                // so this host can make no other.
                requests.send (zmq::buffer (json), zmq::send_flags::dontwait);
            }
            return std::nullopt;
        }

        std::optional<std::string> message (std::chrono::milliseconds bound)
        {
            return receive (messages, std::chrono::steady_clock::now() + bound);
        }

        // Static and free of any send, so a test can also wait on a socket whose request it sent
        // itself.
        static std::optional<std::string> receive (zmq::socket_t& socket, std::chrono::steady_clock::time_point deadline)
        {
            zmq::pollitem_t item { socket.handle(), 0, ZMQ_POLLIN, 0 };
            zmq::message_t received;
            // The deadline is checked only between polls, so a call can outlast it by about 50 ms:
            // with a bound of 1 ms, a poll that has begun still waits its full 50 ms when nothing
            // comes.
            while (std::chrono::steady_clock::now() < deadline)
                if (zmq::poll (&item, 1, 50ms) > 0 && socket.recv (received, zmq::recv_flags::dontwait))
                    return received.to_string();
            return std::nullopt;
        }

        // Declared before the sockets so that it is destroyed after them; closing a context waits
        // until its sockets are closed.
        zmq::context_t context;
        zmq::socket_t requests { context, zmq::socket_type::req };
        zmq::socket_t messages { context, zmq::socket_type::sub };
    };
}

class ControlSecurity : public OnJackServer {};

TEST_F (ControlSecurity, WithKeysOnlyAnAuthorisedClientIsServedAndHearsTheEngine)
{
    TestEngine::TempDirectory directory;
    // The stranger's pair is as valid as the authorised one; it differs only in that its public
    // key is never written to the clients folder.
    const CurveKeyPair engineKeys, authorised, stranger;
    ASSERT_TRUE (directory.file ("engine.key").replaceWithText (engineKeys.secretKey + "\n"));
    ASSERT_TRUE (directory.file ("clients").createDirectory());
    ASSERT_TRUE (directory.file ("clients").getChildFile ("host.pub").replaceWithText (authorised.publicKey + "\n"));

    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration(), "--secret-key=" + directory.path ("engine.key"),
                         "--authorized-keys=" + directory.path ("clients") });
    ASSERT_TRUE (engine.waitUntilStarted());

    CurveHost host (engine.ports, engineKeys.publicKey, &authorised);
    // Getting this reply first shows that the engine is serving, so the silence the other hosts
    // meet below is a refusal and not a slow start.
    EXPECT_EQ (host.request (R"({"cmd":"version"})", livenessBound), EngineVersion::reply);
    const auto heard = host.message (livenessBound);
    ASSERT_TRUE (heard.has_value()) << "the authorised host receives published messages";
    EXPECT_TRUE (isStrictJson (*heard)) << *heard;

    // Another key, and no CURVE at all: no reply, no message, while the engine publishes
    // several times a second.
    CurveHost strangerHost (engine.ports, engineKeys.publicKey, &stranger);
    CurveHost plainHost (engine.ports, {}, nullptr);
    // Sent by hand instead of through request(), so that the stranger's three-second wait on the
    // next line serves for this host as well.
    plainHost.requests.send (zmq::str_buffer (R"({"cmd":"version"})"), zmq::send_flags::dontwait);
    EXPECT_EQ (strangerHost.request (R"({"cmd":"version"})", nothingWithin), std::nullopt);
    // Anything published during that wait would already be queued in the socket, so a short look
    // is enough here and in the two checks after it.
    EXPECT_EQ (strangerHost.message (1ms), std::nullopt);
    EXPECT_EQ (CurveHost::receive (plainHost.requests, std::chrono::steady_clock::now() + 1ms), std::nullopt);
    EXPECT_EQ (plainHost.message (1ms), std::nullopt);
    EXPECT_TRUE (host.message (livenessBound).has_value()) << "the authorised host still hears the engine";

    const auto log = engine.process().standardError();
    // The stranger does speak CURVE, so the engine knows its key and can name it in the log; the
    // host without CURVE has none to show, and its lines name the endpoint instead.
    EXPECT_NE (log.find ("Refused a control connection from 127.0.0.1: client key " + stranger.publicKey + " is not authorised"),
               std::string::npos) << log;
    // Both sockets must refuse by themselves: one that was left open would lack its line.
    for (const int port : { engine.ports.request, engine.ports.publish })
        EXPECT_NE (log.find ("Refused a control connection to tcp://127.0.0.1:" + std::to_string (port) + ": the client "),
                   std::string::npos) << "the host without CURVE, on port " << port << "\n" << log;
    // The engine was given only its secret key, so the public key it logs must have been derived
    // from that.
    EXPECT_NE (log.find ("Control sockets require CURVE: public key " + engineKeys.publicKey), std::string::npos) << log;
    EXPECT_EQ (log.find (engineKeys.secretKey), std::string::npos) << "the secret key is never logged";

    EXPECT_EQ (host.request (R"({"cmd":"quit"})", livenessBound), std::optional<std::string> (R"({"result": "ok"})"));
    EXPECT_EQ (engine.process().waitForExit (livenessBound), 0);
}

TEST_F (ControlSecurity, AllInterfacesWithoutKeysAreRefusedUnlessInsecureBindSaysSo)
{
    {
        // There is no wait for start-up, as this process has to end by itself.
        LiveEngine refused ({ "-c", LiveEngine::soundfontConfiguration(), "--bind-address=0.0.0.0" });
        EXPECT_EQ (refused.process().waitForExit (livenessBound), 3);
        const auto log = refused.process().standardError();
        EXPECT_NE (log.find ("  Refusing to bind the control sockets to 0.0.0.0 without keys: give --secret-key and --authorized-keys, "
                             "or --insecure-bind to let anyone who reaches it in\n"), std::string::npos) << log;
    }

    LiveEngine insecure ({ "-c", LiveEngine::soundfontConfiguration(), "--bind-address=0.0.0.0", "--insecure-bind" });
    ASSERT_TRUE (insecure.waitUntilStarted());
    RequestClient client (insecure.ports.request);
    EXPECT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply) << "served as without keys on loopback";
    EXPECT_EQ (insecure.quit(), 0);
}

TEST_F (ControlSecurity, TheCommandLineClientMakesKeysAndTalksCurveWithThem)
{
    TestEngine::TempDirectory directory;
    // The tool takes a path without extension and writes two files: "engine" gives engine.key and
    // engine.pub. The result is its exit code.
    const auto keygen = [&] (const char* name)
    {
        CliProcess cli ({ "keygen", directory.path (name) });
        return cli.waitForExit (livenessBound);
    };
    ASSERT_EQ (keygen ("engine"), 0);
    ASSERT_EQ (keygen ("host"), 0);
    struct stat secretFile {};
    ASSERT_EQ (::stat (directory.path ("engine.key").c_str(), &secretFile), 0);
    // The mask keeps the group and other bits: mode 0600 gives 0, while 0640 would leave 0040 and
    // fail.
    EXPECT_EQ (secretFile.st_mode & 0077, 0u) << "the secret key is readable by its owner only";
    const auto engineKey = directory.file ("engine.key").loadFileAsString();
    EXPECT_EQ (keygen ("engine"), 3) << "an existing key is never replaced";
    EXPECT_EQ (directory.file ("engine.key").loadFileAsString(), engineKey);

    ASSERT_TRUE (directory.file ("clients").createDirectory());
    // Only the public half is handed to the engine, in the very form keygen wrote it.
    ASSERT_TRUE (directory.file ("host.pub").copyFileTo (directory.file ("clients").getChildFile ("host.pub")));
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration(), "--secret-key=" + directory.path ("engine.key"),
                         "--authorized-keys=" + directory.path ("clients") });
    ASSERT_TRUE (engine.waitUntilStarted());
    const auto connection = CliProcess::connection (engine.ports.publish, engine.ports.request);

    std::vector<std::string> withKeys { "--server-key", directory.path ("engine.pub"), "--client-key", directory.path ("host.key"),
                                        "send", R"({"cmd":"version"})" };
    // The connection arguments go in front, so that the options all precede the "send" command and
    // its JSON.
    withKeys.insert (withKeys.begin(), connection.begin(), connection.end());
    CliProcess served (withKeys);
    EXPECT_EQ (served.waitForExit (livenessBound), 0) << served.standardError();
    EXPECT_EQ (served.standardOutput(), EngineVersion::reply + "\n");

    // No refusal reaches a client without keys, so its own timeout has to end the run, with exit
    // code 2.
    std::vector<std::string> withoutKeys { "--timeout", "2000", "send", R"({"cmd":"version"})" };
    withoutKeys.insert (withoutKeys.begin(), connection.begin(), connection.end());
    CliProcess refused (withoutKeys);
    EXPECT_EQ (refused.waitForExit (livenessBound), 2) << "no answer without keys";
    EXPECT_EQ (refused.standardOutput(), "");
}
