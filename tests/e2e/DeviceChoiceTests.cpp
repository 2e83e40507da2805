// Which device the engine opens on the audio stacks a machine really has, and what it answers
// when none opens: a JACK server is chosen over ALSA's default (here PipeWire's ALSA plugin with
// no daemon behind it, as on a desktop whose PipeWire is not running) at the server's rate; with
// no audio server at all the engine says so and refuses every device operation, until a server
// that starts is opened by one request. One JACK client at start-up; sources killed or ended
// leave the lists at once; a client before the engine's that stops is a stalled device.
#include "AlsaConfiguration.h"
#include "AudioAnalysis.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "EngineHost.h"
#include "JackCapture.h"
#include "JackFixture.h"
#include "JackServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <regex>

using namespace vantorel;

using namespace std::chrono_literals;
using TestEngine::contains;

namespace
{
    /** A host's view, the engine with one SoundFont synth. */
    struct Host : EngineHost
    {
        explicit Host (std::map<std::string, std::string> environment)
            : EngineHost ({ "-c", LiveEngine::soundfontConfiguration() }, std::move (environment)) {}
    };

    /** What the engine finds on a desktop whose PipeWire does not run: ALSA's default is the
        PipeWire plugin and nothing answers it; JACK is the server named, if one runs. */
    struct Desktop
    {
        explicit Desktop (const std::string& jackServerName)
            : directory (EngineProcess::makeTempDirectory()),
              environment (AlsaConfiguration::withPipeWireDefault (directory))
        {
            environment["XDG_RUNTIME_DIR"] = directory.getFullPathName().toStdString();   // no PipeWire socket there
            environment["JACK_DEFAULT_SERVER"] = jackServerName;
            environment["JACK_NO_AUDIO_RESERVATION"] = "1";
        }
        ~Desktop() { directory.deleteRecursively(); }

        bool hasPlugin() const { return environment.count ("ALSA_CONFIG_PATH") != 0; }

        const juce::File directory;
        std::map<std::string, std::string> environment;
    };

    /** The engine's clients a verbose server's log saw open. */
    std::vector<std::string> engineClientsIn (const juce::File& serverLog)
    {
        static const std::regex opened (R"(ClientExternalOpen: .*name = (\S+))");
        std::vector<std::string> names;
        const auto log = serverLog.loadFileAsString().toStdString();
        for (std::sregex_iterator match (log.begin(), log.end(), opened), end; match != end; ++match)
            if (juce::String ((*match)[1].str()).startsWith (JackAudioDevices::clientName))
                names.push_back ((*match)[1]);
        return names;
    }

    /** jack_midiseq on a server, a JACK MIDI source of its own process. */
    int spawnSequencer (const std::string& name, const JackServer& server)
    {
        ChildProcess::Options options;
        options.arguments = { "jack_midiseq", name, "24000", "0", "69", "4800" };
        options.environment = server.clientEnvironment();
        return ChildProcess::spawn (options);
    }

    bool listsMidiInput (const rapidjson::Document& devices, const std::string& port)
    {
        if (devices.HasParseError() || ! devices["result"].HasMember ("midiInputs"))
            return false;
        for (const auto& input : devices["result"]["midiInputs"].GetArray())
            if (input["id"].GetString() == port)
                return true;
        return false;
    }
}

class DeviceChoice : public OnJackServer {};

TEST_F (DeviceChoice, StartUpOpensOneJackClient)
{
    const auto directory = juce::File (EngineProcess::makeTempDirectory());
    const auto serverLog = directory.getChildFile ("jackd.log");
    JackServer::Options options;
    options.logFile = serverLog.getFullPathName().toStdString();
    options.verbose = true;
    JackServer server ("vantorel-one-client-" + std::to_string (getpid()), options);
    ASSERT_TRUE (server.isRunning());
    Host host (server.clientEnvironment());
    ASSERT_TRUE (host.start()) << host.output();
    ASSERT_TRUE (contains (host.request (R"({"cmd":"devices"})"), R"("currentSampleRate":48000.000000,)"));
    // The scans and the rate queries of start-up used the client that plays.
    EXPECT_EQ (engineClientsIn (serverLog), std::vector<std::string> { JackAudioDevices::clientName });
    EXPECT_EQ (host.engine.quit(), 0);
    directory.deleteRecursively();
}

TEST_F (DeviceChoice, RunningJackServerIsChosenAtItsRateOverPipeWiresAlsaDefaultWithNoDaemon)
{
    JackServer::Options options;
    options.rate = 44100;
    JackServer server ("vantorel-choice-" + std::to_string (getpid()), options);
    ASSERT_TRUE (server.isRunning());
    Desktop desktop (server.name());
    ASSERT_TRUE (desktop.hasPlugin()) << "scripts/setup extracts pipewire-alsa into the build folder";

    Host host (desktop.environment);
    ASSERT_TRUE (host.start()) << host.output();
    const auto devices = host.devices();
    ASSERT_FALSE (devices.HasParseError());
    const auto& result = devices["result"];
    EXPECT_STREQ (result["hosts"][0].GetString(), "JACK");
    EXPECT_STREQ (result["currentHost"].GetString(), "JACK");
    EXPECT_STREQ (result["currentAudioOutput"].GetString(), "system");
    EXPECT_EQ (result["currentSampleRate"].GetDouble(), 44100.0);
    EXPECT_FALSE (contains (host.output(), "No audio device could be opened")) << host.output();
    EXPECT_TRUE (host.hearsANote (server.name()));
    EXPECT_EQ (host.engine.quit(), 0);
}

TEST_F (DeviceChoice, WithNoAudioServerTheEngineSaysSoAndOneRequestOpensAServerStartedLater)
{
    // Each device operation, with nothing to open, gives the same error; then the server starts
    // and one request of the kind opens it.
    struct Way { const char* request; const char* success; };
    for (const auto& way : { Way { R"({"cmd":"restartAudio"})", R"({"result": "ok"})" },
                             Way { R"({"cmd":"setAudioHost","host":"JACK"})", R"({"result": {"result": "ok"}})" } })
    {
        SCOPED_TRACE (way.request);
        const auto serverName = "vantorel-later-" + std::to_string (getpid());
        Desktop desktop (serverName);
        ASSERT_TRUE (desktop.hasPlugin()) << "scripts/setup extracts pipewire-alsa into the build folder";
        Host host (desktop.environment);
        ASSERT_TRUE (host.start()) << host.output();

        // Said once in the log, and in the status: no rate, no current device.
        const std::string said = "No audio device could be opened: JACK: no server running; ALSA \"Default ALSA Output (currently PipeWire Media Server)\": ";
        EXPECT_TRUE (contains (host.output(), said)) << host.output();
        const auto devices = host.devices();
        EXPECT_EQ (devices["result"]["currentSampleRate"].GetDouble(), 0.0);
        EXPECT_STREQ (devices["result"]["currentAudioOutput"].GetString(), "");

        for (const char* request : { R"({"cmd":"restartAudio"})", R"({"cmd":"setAudioHost","host":"JACK"})",
                                     R"({"cmd":"setDevices","audioOutput":true})", R"({"cmd":"setAudioSettings","bufferSize":512})" })
        {
            const auto reply = host.request (request);
            EXPECT_EQ (reply.rfind (R"({"result": "error", "error":"noAudioDevice", "details":")", 0), 0u) << request << " -> " << reply;
            EXPECT_TRUE (contains (reply, "JACK: no server running")) << request << " -> " << reply;
        }
        EXPECT_EQ (host.request (R"({"cmd":"setAudioHost","host":"jack"})"), R"({"result": {"result": "error", "error":"noSuchHost"}})");

        JackServer server (serverName);
        ASSERT_TRUE (server.isRunning());
        EXPECT_EQ (host.request (way.request), way.success) << host.output();
        ASSERT_TRUE (host.subscriber.receiveUntil (audioStatusWithRate ("48000.000000"))) << host.output();
        EXPECT_TRUE (host.hearsANote (serverName));
        EXPECT_EQ (host.engine.quit(), 0);
    }
}

TEST_F (DeviceChoice, SourcesKilledOrEndedLeaveTheListsWithinHalfASecondEveryTime)
{
    // jack_midiseq as a MIDI source, jack_metro as a client with an audio port (a device of the
    // engine's host): each gone from "devices" within half a second of its end, however it ends.
    Host host (JackServer::shared().clientEnvironment());
    ASSERT_TRUE (host.start()) << host.output();
    const auto pid = std::to_string (getpid());

    struct Case { const char* what; int signal; int times; };
    for (const auto& c : { Case { "MIDI source", SIGKILL, 20 }, Case { "MIDI source", SIGTERM, 20 },
                           Case { "audio client", SIGKILL, 5 }, Case { "audio client", SIGTERM, 5 } })
    {
        const bool midi = std::string (c.what) == "MIDI source";
        double longest = 0;
        for (int i = 0; i < c.times; ++i)
        {
            SCOPED_TRACE (std::string (c.what) + (c.signal == SIGKILL ? " killed" : " ended") + ", time " + std::to_string (i + 1));
            const auto name = "vantorel-end-" + pid + "-" + std::to_string (i);
            ChildProcess::Options options;
            options.arguments = midi ? std::vector<std::string> { "jack_midiseq", name, "24000", "0", "69", "4800" }
                                     : std::vector<std::string> { "jack_metro", "-n", name, "-b", "120" };
            options.environment = JackServer::shared().clientEnvironment();
            const int child = ChildProcess::spawn (options);
            ASSERT_GT (child, 0);
            const auto listed = [&]
            {
                const auto reply = host.request (R"({"cmd":"devices"})");
                return midi ? contains (reply, "\"id\":\"" + name + ":out\"") : contains (reply, "\"name\":\"" + name + "\"");
            };
            ASSERT_TRUE (Polling::eventually (listed)) << host.output();

            const auto sent = std::chrono::steady_clock::now();
            kill (child, c.signal);
            ASSERT_TRUE (Polling::eventually ([&] { return ! listed(); }, Polling::Pause { 5ms }));
            const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - sent).count();
            longest = std::max (longest, seconds);
            EXPECT_LT (seconds, 0.5);
            ChildProcess::waitForExit (child, livenessBound);
        }
        std::cout << "[ gone     ] " << c.what << (c.signal == SIGKILL ? " killed" : " ended") << ": at most " << longest << " s" << std::endl;
    }
    EXPECT_EQ (host.engine.quit(), 0);
}

TEST_F (DeviceChoice, ClientBeforeTheEngineThatStopsIsAStalledDeviceAndItPlaysAgainWhenItGoesOn)
{
    // A MIDI source feeds the engine's client: stopped, it wakes the engine no more. The host
    // hears of it as of a device gone (rate 0) within half a second, and once the source goes on
    // the engine plays again by itself.
    const auto serverName = "vantorel-stall-" + std::to_string (getpid());
    JackServer server (serverName);
    ASSERT_TRUE (server.isRunning());
    Host host (server.clientEnvironment());
    ASSERT_TRUE (host.start()) << host.output();

    const auto port = "vantorel-stalling-" + std::to_string (getpid());
    const int source = spawnSequencer (port, server);
    ASSERT_GT (source, 0);
    ASSERT_TRUE (Polling::eventually ([&] { return listsMidiInput (host.devices(), port + ":out"); })) << host.output();
    const auto notePublished = [] (const std::string& m) { return messageKind (m) == "midi"; };
    ASSERT_TRUE (host.subscriber.receiveUntil (notePublished)) << host.output();

    const auto stopped = std::chrono::steady_clock::now();
    kill (source, SIGSTOP);
    ASSERT_TRUE (host.subscriber.receiveUntil (audioStatusWithRate ("0.000000"))) << host.output();
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - stopped).count();
    std::cout << "[ stalled  ] rate 0 published " << seconds << " s after the source stopped" << std::endl;
    EXPECT_LT (seconds, 0.5);
    // The log has a thread of its own: on a busy machine its line may reach the file after the message.
    EXPECT_TRUE (host.engine.process().waitForOutput ("JACK \"system\" stopped calling the engine", livenessBound, true)) << host.output();

    kill (source, SIGCONT);
    ASSERT_TRUE (host.subscriber.receiveUntil (audioStatusWithRate ("48000.000000"))) << host.output();
    EXPECT_TRUE (host.subscriber.receiveUntil (notePublished));
    EXPECT_TRUE (host.hearsANote (serverName));
    ChildProcess::stop (source, 5s);
    EXPECT_EQ (host.engine.quit(), 0);
}
