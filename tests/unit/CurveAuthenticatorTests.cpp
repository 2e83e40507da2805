// CURVE on real ZeroMQ sockets over loopback: a socket the authenticator secures serves a client
// whose key is in the folder and nobody else (a client with another key, one without CURVE);
// refusals are logged at most once a second and never show a secret key; key files that are not
// Z85 keys stop the set-up with a line naming the file.
#include "LogCapture.h"
#include "CurveKeys.h"
#include "Polling.h"
#include "TestFiles.h"
#include "control/CurveAuthenticator.h"

#include <gtest/gtest.h>

#include <zmq.hpp>

using namespace vantorel;

using namespace std::chrono_literals;
using TestEngine::TempDirectory;

namespace
{
    /** Nothing has ever been served to a refused client: it waits this long to be sure. */
    constexpr auto refusedClientWait = 1500ms;

    struct SecuredServer
    {
        SecuredServer (const Configuration& configuration)
        {
            juce::String problem;
            auto keys = CurveAuthenticator::readKeys (configuration, problem);
            EXPECT_TRUE (keys.has_value()) << problem;
            authenticator = std::make_unique<CurveAuthenticator> (context, std::move (*keys));
            authenticator->secure (server);
            server.set (zmq::sockopt::linger, 0);
            server.bind ("tcp://127.0.0.1:*");
            endpoint = server.get (zmq::sockopt::last_endpoint);
        }

        /** Answers what the client sends (echo) while waiting up to the given time for it. */
        std::optional<std::string> exchange (const std::optional<CurveKeyPair>& clientKeys, std::chrono::milliseconds wait)
        {
            zmq::socket_t client (context, zmq::socket_type::req);
            client.set (zmq::sockopt::linger, 0);
            if (clientKeys)
            {
                client.set (zmq::sockopt::curve_serverkey, authenticator->getPublicKey());
                client.set (zmq::sockopt::curve_publickey, clientKeys->publicKey);
                client.set (zmq::sockopt::curve_secretkey, clientKeys->secretKey);
            }
            client.connect (endpoint);
            client.send (zmq::str_buffer ("hello"), zmq::send_flags::dontwait);

            const auto deadline = std::chrono::steady_clock::now() + wait;
            while (std::chrono::steady_clock::now() < deadline)
            {
                zmq::pollitem_t items[] { { server.handle(), 0, ZMQ_POLLIN, 0 }, { client.handle(), 0, ZMQ_POLLIN, 0 } };
                zmq::poll (items, 2, 20ms);
                zmq::message_t message;
                if ((items[0].revents & ZMQ_POLLIN) != 0 && server.recv (message, zmq::recv_flags::dontwait))
                    server.send (message, zmq::send_flags::dontwait);
                if ((items[1].revents & ZMQ_POLLIN) != 0 && client.recv (message, zmq::recv_flags::dontwait))
                    return message.to_string();
            }
            return std::nullopt;
        }

        zmq::context_t context;
        zmq::socket_t server { context, zmq::socket_type::rep };
        std::unique_ptr<CurveAuthenticator> authenticator;   // after the context: gone before it
        std::string endpoint;
    };

    struct KeyFolder
    {
        KeyFolder()
        {
            configuration.secretKeyFile = directory.file ("engine.key");
            configuration.authorizedKeysFolder = directory.file ("clients");
            configuration.authorizedKeysFolder.createDirectory();
            configuration.secretKeyFile.replaceWithText (engine.secretKey + "\n");
            configuration.authorizedKeysFolder.getChildFile ("client.pub").replaceWithText (authorised.publicKey + "\n");
        }

        TempDirectory directory;
        CurveKeyPair engine, authorised;
        Configuration configuration;
    };
}

TEST (CurveAuthenticator, ServesAnAuthorisedClientAndNobodyElse)
{
    LogCapture log;
    KeyFolder keys;
    SecuredServer server (keys.configuration);
    EXPECT_EQ (server.authenticator->getPublicKey(), keys.engine.publicKey) << "derived from the secret key";

    EXPECT_EQ (server.exchange (keys.authorised, livenessBound), std::optional<std::string> ("hello"));

    const CurveKeyPair stranger;
    EXPECT_EQ (server.exchange (stranger, refusedClientWait), std::nullopt) << "a client key not in the folder";
    EXPECT_EQ (server.exchange (std::nullopt, refusedClientWait), std::nullopt) << "a client without CURVE";
    EXPECT_EQ (server.exchange (keys.authorised, livenessBound), std::optional<std::string> ("hello")) << "still served after the refusals";

    // The stranger reconnected again and again for 1.5 s: a line or two, with the count of the rest.
    const auto lines = log.snapshot();
    int refusals = 0;
    for (const auto& line : lines)
    {
        EXPECT_FALSE (line.contains (keys.engine.secretKey)) << "a secret key was logged";
        EXPECT_FALSE (line.contains (stranger.secretKey)) << "a secret key was logged";
        if (line.contains ("Refused a control connection from 127.0.0.1: client key " + stranger.publicKey + " is not authorised"))
            ++refusals;
    }
    EXPECT_GE (refusals, 1) << lines.joinIntoString ("\n");
    EXPECT_LE (refusals, 3) << lines.joinIntoString ("\n");
}

TEST (CurveAuthenticator, KeyFilesThatAreNoKeysStopTheSetUpNamingTheFile)
{
    struct Case { const char* name; std::function<void (KeyFolder&)> spoil; const char* problemStart; };
    const Case cases[] {
        { "secret key not Z85", [] (KeyFolder& k) { k.configuration.secretKeyFile.replaceWithText ("not a key"); }, "Could not read a secret key" },
        { "secret key missing", [] (KeyFolder& k) { k.configuration.secretKeyFile.deleteFile(); }, "Could not read a secret key" },
        { "public key too short", [] (KeyFolder& k) { k.configuration.authorizedKeysFolder.getChildFile ("short.pub").replaceWithText ("abc"); },
          "Could not read a public key" },
        { "folder missing", [] (KeyFolder& k) { k.configuration.authorizedKeysFolder.deleteRecursively(); }, "The folder of authorised keys does not exist" },
        { "folder not given", [] (KeyFolder& k) { k.configuration.authorizedKeysFolder = juce::File(); }, "CURVE needs both" },
    };
    for (const auto& c : cases)
    {
        KeyFolder keys;
        c.spoil (keys);
        juce::String problem;
        EXPECT_FALSE (CurveAuthenticator::readKeys (keys.configuration, problem).has_value()) << c.name;
        EXPECT_TRUE (problem.startsWith (c.problemStart)) << c.name << ": " << problem;
        EXPECT_FALSE (problem.contains (keys.engine.secretKey)) << c.name;
    }

    // Files that are not named *.pub are not keys of the folder: a README may sit beside them.
    KeyFolder keys;
    keys.configuration.authorizedKeysFolder.getChildFile ("README").replaceWithText ("one client key per NAME.pub file");
    juce::String problem;
    const auto read = CurveAuthenticator::readKeys (keys.configuration, problem);
    ASSERT_TRUE (read.has_value()) << problem;
    EXPECT_EQ (read->authorisedKeys.size(), 1u);
}
