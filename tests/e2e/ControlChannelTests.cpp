// The control channel of the running engine: the first published messages, the replies of the
// engine's own commands, and what happens when another process holds one of its ports.
#include "ControlClient.h"
#include "EngineVersion.h"
#include "JackFixture.h"

#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

using namespace std::chrono_literals;

// Starts the real engine on a JACK server and judges it from outside: by the text on its two
// sockets, its exit code and its log. One test listens on the publish socket from before the
// start, one sends requests once waitUntilStarted has returned, and one occupies a port first and
// expects the engine to give up. Every engine is local to the test or loop pass that starts it, so
// no engine state carries over.
class ControlChannel : public OnJackServer {};

TEST_F (ControlChannel, SubscriberConnectedBeforeStartReceivesTheStartUpSnapshotThenStarted)
{
    const LiveEngine::Ports ports;
    // Must come before the engine: a ZeroMQ publisher drops messages that have no subscriber yet,
    // so a later connection could miss the start-up ones. That is also why the ports are chosen
    // first and handed to both.
    Subscriber subscriber (ports.publish);
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() }, ports);

    // The devices found at start-up are published before "started" (no MIDI device on the
    // dummy server: no MIDI status), and nothing else comes before it.
    const auto first = subscriber.receive (livenessBound);
    ASSERT_TRUE (first.has_value());
    EXPECT_EQ (messageKind (*first), "audioStatusChange") << *first;
    // Compares the very next message instead of searching for it, which is what proves that
    // nothing comes between the device status and "started".
    EXPECT_EQ (subscriber.receive (livenessBound), R"({"msg":"started"})");
    EXPECT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "time"; }))
        << "the engine keeps publishing after start";
    EXPECT_EQ (engine.quit(), 0);
}

TEST_F (ControlChannel, EngineCommandsAnswerAsTheirTableSays)
{
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    RequestClient client (engine.ports.request);

    // Replies are compared as exact text, so spacing and number format count: 1.5 comes back as
    // 1.500000. The "Version" entry pins down that command names are case-sensitive.
    const std::pair<std::string, std::string> exchanges[] = {
        { R"({"cmd":"version"})", EngineVersion::reply },
        { R"({"cmd":"echo","n":7,"x":1.5,"s":"a\"b","list":[1,[2],{"k":null}],"t":true})",
          R"({"cmd":"echo","n":7,"x":1.500000,"s":"a\"b","list":[1,[2],{"k":null}],"t":true})" },
        { R"({"cmd":"echo"})", R"({"cmd":"echo"})" },
        { R"({"cmd":"noSuchCommand","x":1})", R"({"result": "error", "error":"unknownCmd"})" },
        { R"({"cmd":"Version"})", R"({"result": "error", "error":"unknownCmd"})" },
        { R"({"cmd":"loadedAudioFiles"})", R"({"result": [null,null,null,null,null,null,null,null]})" },
    };
    for (const auto& [request, expected] : exchanges)
        EXPECT_EQ (client.request (request), expected) << request;

    // "config": the configuration as JSON, and with "asText" the same text as one JSON string.
    const auto asObject = client.request (R"({"cmd":"config"})");
    const auto asText = client.request (R"({"cmd":"config","asText":true})");
    // Stops the test here if a reply is missing, because both optionals are dereferenced below.
    ASSERT_TRUE (asObject && asText);

    const std::string prefix = R"({"result": )";
    ASSERT_EQ (asObject->rfind (prefix, 0), 0u) << *asObject;
    // Strips the wrapper: the prefix is 11 characters and the last one is the closing brace. A
    // 19-character reply {"result": {"a":1}} gives substr (11, 7), which is {"a":1}.
    const auto configText = asObject->substr (prefix.size(), asObject->size() - prefix.size() - 1);
    const auto config = parseJson (configText);
    ASSERT_FALSE (config.HasParseError()) << configText;
    EXPECT_EQ (config["publisherPort"].GetInt(), engine.ports.publish);
    EXPECT_EQ (config["responderPort"].GetInt(), engine.ports.request);
    // An ASSERT, since indexing element 0 of an empty array would trip RapidJSON's own assertion.
    ASSERT_EQ (config["synths"].Size(), 1u);
    EXPECT_STREQ (config["synths"][0]["type"].GetString(), "soundfont");
    EXPECT_STREQ (config["synths"][0]["soundfontPath"].GetString(), "/usr/share/sounds/sf2/TimGM6mb.sf2");

    const auto textReply = parseJson (*asText);
    ASSERT_FALSE (textReply.HasParseError()) << *asText;
    ASSERT_TRUE (textReply["result"].IsString()) << *asText;
    // Parsing has already undone the string escapes, so the text must equal the object form
    // character for character.
    EXPECT_EQ (std::string (textReply["result"].GetString(), textReply["result"].GetStringLength()), configText);

    EXPECT_EQ (engine.quit(), 0);
}

TEST_F (ControlChannel, PortHeldByAnotherProcessEndsTheEngineWithExitCodeThree)
{
    struct Case { bool publishPortTaken; std::string logText; };
    for (const auto& [publishPortTaken, logText] : { Case { true, "Could not bind to port " }, Case { false, "Could not bind socket" } })
    {
        SCOPED_TRACE (publishPortTaken ? "publish port taken" : "request port taken");
        zmq::context_t context;
        zmq::socket_t holder (context, publishPortTaken ? zmq::socket_type::pub : zmq::socket_type::rep);
        holder.set (zmq::sockopt::linger, 0);
        holder.bind ("tcp://127.0.0.1:*");
        const auto endpoint = holder.get (zmq::sockopt::last_endpoint);
        const int taken = std::stoi (endpoint.substr (endpoint.rfind (':') + 1));

        LiveEngine::Ports ports;
        if (publishPortTaken)
            ports = { taken, ports.request == taken ? freeTcpPort() : ports.request };
        else
            ports = { ports.publish == taken ? freeTcpPort() : ports.publish, taken };

        LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() }, ports);
        EXPECT_EQ (engine.process().waitForExit (livenessBound), 3);

        const auto log = engine.process().standardError();
        // Only the publish message ends with the port, as in "Could not bind to port 40123". The
        // newline in the search below keeps a longer number from matching.
        const auto expected = publishPortTaken ? logText + std::to_string (taken) : logText;
        EXPECT_NE (log.find ("  " + expected + "\n"), std::string::npos) << log;
        if (publishPortTaken)
        {
            EXPECT_EQ (log.find ("Starting responder"), std::string::npos) << "no requests are served";
        }
    }
}
