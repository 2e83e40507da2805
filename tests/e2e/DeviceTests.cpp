// The device commands and device status on the real JACK dummy server: the snapshot, the audio
// settings and their file across runs, the exact refusals, the input level of a fed sine, and
// servers going away and coming back while the engine serves on.
#include "AudioAnalysis.h"
#include "ControlClient.h"
#include "EngineHost.h"
#include "JackCapture.h"
#include "JackFixture.h"
#include "JackServer.h"
#include "JackSignal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;
using TestEngine::contains;
using TestEngine::engineInputs;
using TestEngine::engineOutputs;

namespace
{
    using Engine = EngineHost;

    constexpr auto ok = R"({"result": "ok"})";

    /** Lines of /proc/PID/maps naming a JACK server's shared memory: its semaphores (named after
        the server) and its segments. A process maps them while it has a client of that server. */
    std::string jackMappingsOf (int pid, const std::string& serverName)
    {
        static const std::regex segment (R"(/dev/shm/jack-\d+-\d+)");
        std::ifstream maps ("/proc/" + std::to_string (pid) + "/maps");
        std::string found;
        for (std::string line; std::getline (maps, line);)
            if ((contains (line, "jack_sem.") && contains (line, "_" + serverName + "_")) || std::regex_search (line, segment))
                found += line + "\n";
        return found;
    }

    /** The lines of a verbose jackd log about clients opening and failing. */
    std::string clientLinesOf (const juce::String& log)
    {
        juce::StringArray lines;
        for (const auto& line : juce::StringArray::fromLines (log))
            if (line.contains ("ClientExternalOpen") || line.contains ("Cannot") || line.containsIgnoreCase ("error"))
                lines.add (line);
        return lines.joinIntoString ("\n").toStdString();
    }
}

class Devices : public OnJackServer {};

TEST_F (Devices, DevicesDescribesTheJackServer)
{
    Engine e;
    ASSERT_TRUE (e.start());
    const auto reply = e.request (R"({"cmd":"devices"})");
    ASSERT_EQ (reply.rfind (R"({"result": {"hosts":[)", 0), 0u) << reply;

    const auto document = parseJson (reply);
    ASSERT_FALSE (document.HasParseError()) << reply;
    const auto& devices = document["result"];
    bool hasJack = false;
    for (const auto& host : devices["hosts"].GetArray())
        hasJack |= std::string (host.GetString()) == "JACK";
    EXPECT_TRUE (hasJack);
    EXPECT_STREQ (devices["currentHost"].GetString(), "JACK");
    EXPECT_TRUE (devices["separateInputsAndOutputs"].GetBool());
    EXPECT_TRUE (contains (reply, R"("currentSampleRate":48000.000000,"currentBufferSize":256,)")) << reply;
    EXPECT_EQ (devices["audioInputChannels"].Size(), 4u);
    EXPECT_EQ (devices["audioOutputChannels"].Size(), 2u);
    for (const auto& channel : devices["audioOutputChannels"].GetArray())
        EXPECT_TRUE (channel["active"].GetBool());
    ASSERT_GE (devices["audioOutputs"].Size(), 1u);
    EXPECT_STREQ (devices["audioOutputs"][0]["type"].GetString(), "audio");
    EXPECT_STREQ (devices["audioOutputs"][0]["transportType"].GetString(), "");
    EXPECT_STREQ (devices["audioOutputs"][0]["sourceName"].GetString(), "");
    EXPECT_TRUE (devices["midiInputs"].IsArray());
    EXPECT_TRUE (devices["midiOutputs"].IsArray());

    // The start-up snapshot was published before "started": a later subscriber sees it in "devices".
    EXPECT_EQ (e.request (R"({"cmd":"getXrunCount"})").rfind (R"({"result": )", 0), 0u);
}

TEST_F (Devices, AudioSettingsRoundTripAndTheClockRunsOn)
{
    Engine e;
    ASSERT_TRUE (e.start());
    EXPECT_EQ (e.request (R"({"cmd":"getAudioSettings"})"),
               R"({"result": {"inputDevice":"system","outputDevice":"system","bufferSize":256,"sampleRate":48000}})");

    // The JACK server fixes the period: a new size is asked for, and the device is opened again.
    EXPECT_EQ (e.request (R"({"cmd":"setAudioSettings","bufferSize":512,"sampleRate":"auto"})"), ok);
    EXPECT_EQ (e.request (R"({"cmd":"getAudioSettings"})"),
               R"({"result": {"inputDevice":"system","outputDevice":"system","bufferSize":256,"sampleRate":48000}})");

    // Two time messages after the change: the engine clock advances.
    std::optional<double> first, second;
    ASSERT_TRUE (e.waitFor ([&] (const std::string& m) { return (first = audioTimeOf (m)) && *first > 0; }));
    ASSERT_TRUE (e.waitFor ([&] (const std::string& m) { return (second = audioTimeOf (m)) && *second > *first; }));

    EXPECT_EQ (e.request (R"({"cmd":"restartAudio"})"), ok);
    EXPECT_EQ (e.request (R"({"cmd":"getXrunCount"})").rfind (R"({"result": )", 0), 0u);
    EXPECT_EQ (e.engine.quit(), 0);
}

TEST_F (Devices, RefusalsAreExact)
{
    Engine e;
    ASSERT_TRUE (e.start());
    struct Case { const char* request; const char* reply; };
    for (const auto& c : std::initializer_list<Case> {
             { R"({"cmd":"setAudioHost","host":"CoreAudio"})", R"({"result": {"result": "error", "error":"noSuchHost"}})" },
             { R"({"cmd":"setAudioHost","host":"jack"})", R"({"result": {"result": "error", "error":"noSuchHost"}})" },
             { R"({"cmd":"setDevices","audioInput":false})", R"({"result": "error", "error":"badParam", "param":"audioInput","value":false})" },
             { R"({"cmd":"setDevices","audioOutput":1.5})", R"({"result": "error", "error":"badParam", "param":"audioOutput","value":1.500000})" },
             { R"({"cmd":"setDevices","midiInputs":2})", R"({"result": "error", "error":"badParam", "param":"midiInputs","value":2})" },
             { R"({"cmd":"setDevices","midiPlayback":false})", R"({"result": "error", "error":"badParam", "param":"midiPlayback","value":false})" },
             { R"({"cmd":"setDevices"})", R"({"result": {"result": "ok"}})" },
             { R"({"cmd":"setAudioHost","host":"JACK"})", R"({"result": {"result": "ok"}})" } })
        EXPECT_EQ (e.request (c.request), c.reply) << c.request;

    for (const char* request : { R"({"cmd":"setAudioSettings","sampleRate":22049})", R"({"cmd":"setAudioSettings","bufferSize":2049})" })
    {
        const auto reply = e.request (request);
        EXPECT_EQ (reply.rfind (R"({"result": "error", "error":)", 0), 0u) << request << " -> " << reply;
        EXPECT_TRUE (contains (reply, "22049") || contains (reply, "2049")) << reply;
    }
    // Still playing on the server.
    EXPECT_TRUE (contains (e.request (R"({"cmd":"devices"})"), R"("currentSampleRate":48000.000000,)"));
}

TEST_F (Devices, SettingsFileWrittenByOneRunIsReadByTheNext)
{
    const auto directory = juce::File (EngineProcess::makeTempDirectory());
    const auto file = directory.getChildFile ("audio-settings.xml");
    {
        Engine e ({ "--audio-settings=" + file.getFullPathName().toStdString() });
        ASSERT_TRUE (e.start());
        // The defaults are nobody's choice; a chosen device is state to save.
        EXPECT_EQ (e.request (R"({"cmd":"setAudioSettings","bufferSize":512})"), ok);
        // Saved once the change reaches the message thread.
        const auto deadline = std::chrono::steady_clock::now() + livenessBound;
        while (juce::parseXML (file) == nullptr && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (20ms);
        EXPECT_EQ (e.engine.quit(), 0);
    }
    const auto saved = juce::parseXML (file);
    ASSERT_NE (saved, nullptr) << file.loadFileAsString();
    EXPECT_EQ (saved->getStringAttribute ("deviceType"), "JACK");
    EXPECT_EQ (saved->getStringAttribute ("audioOutputDeviceName"), "system");

    // Saved state naming a host the next run must take from the file: an input of its own.
    saved->setAttribute ("audioInputDeviceName", "vantorel-signal");
    ASSERT_TRUE (saved->writeTo (file));
    JackSignal signal (JackServer::shared().name());
    ASSERT_TRUE (signal.isOpen());
    {
        Engine e ({ "--audio-settings=" + file.getFullPathName().toStdString() });
        ASSERT_TRUE (e.start()) << e.engine.process().standardOutput() << e.engine.process().standardError();
        EXPECT_TRUE (contains (e.request (R"({"cmd":"getAudioSettings"})"), R"("inputDevice":"vantorel-signal","outputDevice":"system")"));
        EXPECT_FALSE (contains (e.engine.process().standardOutput(), "Could not read audio settings"));
        EXPECT_EQ (e.engine.quit(), 0);
    }
    directory.deleteRecursively();
}

TEST_F (Devices, InputLevelFollowsAFedSineAtTheAskedInterval)
{
    constexpr float amplitude = 0.25f;
    JackSignal sine (JackServer::shared().name(), amplitude, 1000.0);
    ASSERT_TRUE (sine.isOpen());
    Engine e;
    ASSERT_TRUE (e.start());
    ASSERT_TRUE (sine.connectTo (engineInputs, livenessBound));

    ASSERT_EQ (e.request (R"({"cmd":"followInputLevel","interval":50})"), ok);
    static const std::regex form (R"(^\{"msg":"inputLevel","level":(\d+\.\d{6})\}$)");
    std::vector<double> levels;
    ASSERT_TRUE (e.waitFor ([&] (const std::string& m)
    {
        std::smatch match;
        if (std::regex_match (m, match, form))
            levels.push_back (std::stod (match[1]));
        return levels.size() >= 20;
    }));
    // The meter follows the input's peaks; the last ones were taken with the sine flowing.
    const double level = levels.back();
    EXPECT_NEAR (20.0 * std::log10 (level / amplitude), 0.0, 0.5) << level;

    // Between two time messages at 500 ms, an interval of 50 ms gives several level messages.
    int betweenTimes = -1;
    ASSERT_TRUE (e.waitFor ([&] (const std::string& m)
    {
        if (messageKind (m) == "time")
        {
            if (betweenTimes >= 0)
                return true;
            betweenTimes = 0;
        }
        else if (messageKind (m) == "inputLevel" && betweenTimes >= 0)
            ++betweenTimes;
        return false;
    }));
    EXPECT_GE (betweenTimes, 3);

    // Interval 0 stops them: after its reply and a marker published behind it, two time messages
    // pass without a level message.
    ASSERT_EQ (e.request (R"({"cmd":"followInputLevel","interval":0})"), ok);
    ASSERT_EQ (e.request (R"({"cmd":"publishJson","marker":"stopped"})"), ok);
    ASSERT_TRUE (e.waitFor ([] (const std::string& m) { return contains (m, R"("marker":"stopped")"); }));
    int timesSeen = 0, levelsSeen = 0;
    ASSERT_TRUE (e.waitFor ([&] (const std::string& m)
    {
        timesSeen += messageKind (m) == "time";
        levelsSeen += messageKind (m) == "inputLevel";
        return timesSeen >= 2;
    }));
    EXPECT_EQ (levelsSeen, 0);
}

TEST_F (Devices, ServerGoingAwayIsAnUnpluggedDeviceAndRestartBringsItBack)
{
    const auto serverName = "vantorel-hotplug-" + std::to_string (getpid());
    auto server = std::make_unique<JackServer> (serverName);
    ASSERT_TRUE (server->isRunning());
    Engine e ({ "-c", LiveEngine::soundfontConfiguration() }, *server);
    ASSERT_TRUE (e.start()) << e.engine.process().standardError();

    server.reset();
    const auto gone = e.waitFor ([] (const std::string& m)
    {
        return messageKind (m) == "audioStatusChange" && contains (m, R"("currentSampleRate":0.000000,)");
    });
    ASSERT_TRUE (gone) << e.engine.process().standardOutput() << e.engine.process().standardError();
    EXPECT_TRUE (contains (*gone, R"("currentHost":"JACK")")) << *gone;
    ASSERT_EQ (e.request (R"({"cmd":"version"})").rfind (R"({"result": )", 0), 0u) << e.engine.process().standardError();
    // A restart while no server runs opens nothing, and says so; the one after the server is
    // back must still know which device to open.
    const auto refused = e.request (R"({"cmd":"restartAudio"})");
    ASSERT_EQ (refused.rfind (R"({"result": "error", "error":"noAudioDevice", "details":")", 0), 0u) << refused;
    EXPECT_TRUE (contains (refused, "JACK: no server running")) << refused;

    server = std::make_unique<JackServer> (serverName);
    ASSERT_TRUE (server->isRunning());
    JackCapture capture (serverName, 30.0);
    ASSERT_TRUE (capture.isOpen());
    ASSERT_EQ (e.request (R"({"cmd":"restartAudio"})"), ok) << e.engine.process().standardError();
    ASSERT_TRUE (e.waitFor ([] (const std::string& m)
    {
        return messageKind (m) == "audioStatusChange" && contains (m, R"("currentSampleRate":48000.000000,)");
    }));
    ASSERT_TRUE (capture.connectFrom (engineOutputs, livenessBound));
    capture.start();

    // A note scheduled now is heard: the clock runs again and events reach the synth.
    const auto scheduled = e.request (R"({"cmd":"scheduleRelative","time":100,"data":[{"type":"midi","data":[144,69,110]},{"type":"midi","data":[128,69,0],"time":1000}]})");
    ASSERT_NE (scheduled.find ("time"), std::string::npos) << scheduled;
    std::optional<int> onset;
    for (const auto deadline = std::chrono::steady_clock::now() + livenessBound; ! onset && std::chrono::steady_clock::now() < deadline;)
    {
        std::this_thread::sleep_for (50ms);
        onset = AudioAnalysis::firstSampleAbove (capture.recorded(), 0.01f);
    }
    std::string published;
    for (const auto& m : e.subscriber.received())
        published += m + "\n";
    ASSERT_TRUE (onset.has_value()) << scheduled << ", " << capture.framesRecorded() << " frames captured\n" << published;
    std::cout << "[ heard    ] " << *onset << " frames after the capture started, scheduled " << scheduled << std::endl;
    EXPECT_EQ (e.engine.quit(), 0);
}

TEST_F (Devices, ServersThatComeAndGoFindNoClientOfTheEngineInTheirWayAndEveryRestartPlays)
{
    // A host that restarts the audio each time its JACK server is back, and servers stopped
    // again, after playing or right after the restart. A server stopped while a client opens
    // refuses it only after waiting seconds, and the opening client waits as long: so the
    // engine opens no client of a server where it has one that plays. After each stop: the
    // server ended by itself, had no client to refuse, and the engine maps none of its shared
    // memory and answers.
    const auto serverName = "vantorel-cycles-" + std::to_string (getpid());
    const auto directory = juce::File (EngineProcess::makeTempDirectory());
    const auto serverLog = directory.getChildFile ("jackd.log");
    JackServer::Options options;
    options.logFile = serverLog.getFullPathName().toStdString();
    options.verbose = true;
    // Each server writes a log of its own: the clients of the engine it saw open.
    const auto engineClientsOpened = [&]
    {
        static const std::regex opened (R"(ClientExternalOpen: .*name = (\S+))");
        std::vector<std::string> names;
        const auto log = serverLog.loadFileAsString().toStdString();
        for (std::sregex_iterator match (log.begin(), log.end(), opened), end; match != end; ++match)
            if (juce::String ((*match)[1].str()).startsWith (JackAudioDevices::clientName))
                names.push_back ((*match)[1]);
        return names;
    };
    auto server = std::make_unique<JackServer> (serverName, options);
    ASSERT_TRUE (server->isRunning());
    Engine e ({ "-c", LiveEngine::soundfontConfiguration() }, *server);
    ASSERT_TRUE (e.start()) << e.engine.process().standardError();

    // The device was open from the start: a restart on the same server changes nothing a host sees.
    ASSERT_TRUE (server->stop (livenessBound));
    ASSERT_TRUE (e.waitFor (audioStatusWithRate ("0.000000"))) << e.output();
    server = std::make_unique<JackServer> (serverName, options);
    ASSERT_TRUE (server->isRunning());

    enum class Then { play, stopAtOnce };
    int cycle = 0;
    for (const auto then : { Then::play, Then::stopAtOnce, Then::stopAtOnce, Then::play })
    {
        SCOPED_TRACE ("cycle " + std::to_string (++cycle) + (then == Then::play ? ", playing before the stop" : ", stopped right after restartAudio"));
        ASSERT_EQ (e.request (R"({"cmd":"restartAudio"})"), ok) << e.output();
        if (then == Then::play)
        {
            ASSERT_TRUE (e.waitFor (audioStatusWithRate ("48000.000000"))) << e.output();
            EXPECT_TRUE (e.hearsANote (serverName));
            // One client of the engine's on this server, the one that plays: looking for the
            // devices and their rates opened none of its own.
            EXPECT_EQ (engineClientsOpened(), std::vector<std::string> { JackAudioDevices::clientName });
        }

        EXPECT_TRUE (server->stop (livenessBound)) << "the server was killed";
        const auto serverSaid = serverLog.loadFileAsString();
        EXPECT_FALSE (serverSaid.contains ("Cannot create new client")) << clientLinesOf (serverSaid);
        // The restart's device was open before its server went: the host hears both.
        if (then == Then::stopAtOnce)
        {
            ASSERT_TRUE (e.waitFor (audioStatusWithRate ("48000.000000"))) << e.output();
        }
        ASSERT_TRUE (e.waitFor (audioStatusWithRate ("0.000000"))) << e.output();

        // The dead client is closed on the message thread once it has noticed the end.
        auto left = jackMappingsOf (e.engine.process().pid(), serverName);
        for (const auto deadline = std::chrono::steady_clock::now() + livenessBound; ! left.empty() && std::chrono::steady_clock::now() < deadline;)
        {
            std::this_thread::sleep_for (20ms);
            left = jackMappingsOf (e.engine.process().pid(), serverName);
        }
        EXPECT_EQ (left, "");
        ASSERT_EQ (e.request (R"({"cmd":"version"})").rfind (R"({"result": )", 0), 0u) << e.output();

        server = std::make_unique<JackServer> (serverName, options);
        ASSERT_TRUE (server->isRunning());
    }

    ASSERT_EQ (e.request (R"({"cmd":"restartAudio"})"), ok) << e.output();
    ASSERT_TRUE (e.waitFor (audioStatusWithRate ("48000.000000"))) << e.output();
    EXPECT_TRUE (e.hearsANote (serverName));
    EXPECT_EQ (e.engine.quit(), 0);
    directory.deleteRecursively();
}

TEST_F (Devices, QuittingDuringADeviceSwitchEndsCleanly)
{
    // The responder thread waits for the message thread in every device switch; a quit that
    // reaches the message thread meanwhile must neither wait for the responder forever nor run
    // the switch on an engine that is going away.
    enum class Quit { bySignal, byCommand };
    for (const auto way : { Quit::bySignal, Quit::byCommand })
    {
        SCOPED_TRACE (way == Quit::bySignal ? "SIGTERM" : "quit command");
        Engine e;
        ASSERT_TRUE (e.start());

        // A host that keeps switching: each restart closes the JACK client and opens a new one.
        std::atomic<int> switches { 0 };
        std::atomic<bool> done { false };
        std::thread switcher ([&]
        {
            RequestClient client (e.engine.ports.request);
            while (! done && client.request (R"({"cmd":"restartAudio"})", 5s) == std::optional<std::string> (ok))
                ++switches;
        });

        const auto deadline = std::chrono::steady_clock::now() + livenessBound;
        while (switches < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (5ms);
        EXPECT_GE (switches.load(), 3);

        std::optional<int> exitCode;
        if (way == Quit::bySignal)
        {
            e.engine.process().sendSignal (SIGTERM);
            exitCode = e.engine.process().waitForExit (livenessBound);
        }
        else
        {
            exitCode = e.engine.quit();
        }
        done = true;
        switcher.join();
        EXPECT_EQ (exitCode, std::optional<int> (0)) << e.engine.process().standardError();
    }
}
