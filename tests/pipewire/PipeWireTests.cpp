// The engine on PipeWire, headless, as desktops run it: through PipeWire's JACK library and
// through its ALSA plugin (an ALSA configuration of the test's own, whatever the machine's
// default). Each way: the device is listed and chosen at the graph's rate, a note plays, two
// slot clicks scheduled 1000 samples apart land 1000 apart, the latencies are the graph's, a JACK
// MIDI input plays under its name, and the daemon's end (which no client is told of) is a device
// gone within half a second, refused by restartAudio until the daemon is back.
// This binary runs with PipeWire's JACK library (CTest sets LD_LIBRARY_PATH): the tests' own
// JACK clients are PipeWire's too.
#include "AlsaConfiguration.h"
#include "AudioFiles.h"
#include "AudioAnalysis.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "EngineHost.h"
#include "JackCapture.h"
#include "PipeWireServer.h"

#include <jack/jack.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>

using namespace vantorel;

using namespace std::chrono_literals;
using TestEngine::contains;

namespace
{
    constexpr auto ok = R"({"result": "ok"})";
    // PipeWire's JACK takes the server name as the daemon's name.
    const std::string pipeWireName = "pipewire-0";
    const std::string alsaDevice = "Default ALSA Output (currently PipeWire Media Server)";

    std::string number (double value)
    {
        char text[64];
        std::snprintf (text, sizeof (text), "%.17g", value);
        return text;
    }

    enum class Way { jackLibrary, alsaPlugin };

    struct Host : EngineHost
    {
        Host (Way w, const juce::File& directory)
            : EngineHost ({ "-c", LiveEngine::soundfontConfiguration() }, environmentFor (w, directory)), way (w) {}

        static std::map<std::string, std::string> environmentFor (Way way, const juce::File& directory)
        {
            auto environment = PipeWireServer::shared().clientEnvironment();
            for (const auto& [name, value] : AlsaConfiguration::withPipeWireDefault (directory))
                environment[name] = value;
            if (way == Way::alsaPlugin)
            {
                environment["LD_LIBRARY_PATH"] = "";   // JACK2's library, and no JACK2 server
                environment["JACK_DEFAULT_SERVER"] = "vantorel-none-" + std::to_string (getpid());
            }
            return environment;
        }

        /** Where the engine's sound can be recorded: its own ports, or the sink's monitor that
            WirePlumber links the ALSA stream to. */
        std::vector<std::string> soundPorts() const
        {
            if (way == Way::jackLibrary)
                return TestEngine::engineOutputs;
            return { std::string (PipeWireServer::sinkClient) + ":monitor_FL", std::string (PipeWireServer::sinkClient) + ":monitor_FR" };
        }

        double now()
        {
            const auto reply = parseJson (request (R"({"cmd":"scheduleRelative","data":{"type":"shortString","string":"now"}})"));
            return reply.IsObject() && reply["result"].IsObject() ? reply["result"]["time"].GetDouble() : -1.0;
        }

        const Way way;
    };

    /** The largest latency range of the engine's ports of that direction, as a JACK client of the
        graph reads it. */
    int graphLatency (const std::vector<std::string>& ports, jack_latency_callback_mode_t mode)
    {
        jack_status_t status {};
        auto* client = jack_client_open ("vantorel-latency", static_cast<jack_options_t> (JackNoStartServer | JackServerName),
                                         &status, pipeWireName.c_str());
        if (client == nullptr)
            return -1;
        jack_nframes_t latency = 0;
        for (const auto& name : ports)
            if (auto* port = jack_port_by_name (client, name.c_str()))
            {
                jack_latency_range_t range {};
                jack_port_get_latency_range (port, mode, &range);
                latency = std::max (latency, range.max);
            }
        jack_client_close (client);
        return (int) latency;
    }

    int dropoutCount (Host& host)
    {
        const auto reply = parseJson (host.request (R"({"cmd":"getXrunCount"})"));
        return reply.IsObject() && reply["result"].IsInt() ? reply["result"].GetInt() : -1;
    }

    /** Where two clicks landed, and whether the engine said a dropout meanwhile. */
    struct Clicks
    {
        std::vector<int> onsets;
        bool dropoutSaid = false;
    };

    /** Two clicks of slots 0 and 1 scheduled 1000 samples apart. */
    Clicks clickOnsets (Host& host)
    {
        AudioFiles::ScratchDirectory directory;
        const auto click = directory.file ("click.wav");
        if (! AudioFiles::write (click, AudioFiles::Format::wav, 1, 4800, 48000.0, [] (int, juce::int64 i) { return i == 0 ? 0.75f : 0.0f; }))
            return {};
        for (int slot : { 0, 1 })
            if (host.request (R"({"cmd":"loadAudioFile","slot":)" + std::to_string (slot) + R"(,"path":")" + click.getFullPathName().toStdString() + "\"}") != ok)
                return {};

        JackCapture capture (pipeWireName, 10.0);
        if (! capture.isOpen() || ! capture.connectFrom (host.soundPorts(), livenessBound))
            return {};
        capture.start();
        const int dropoutsBefore = dropoutCount (host);
        // Half a sample past a whole one: no rounding moves either start.
        const double t0 = (std::floor ((host.now() + 300.0) * 48.0) + 0.5) / 48.0, t1 = t0 + 1000.0 / 48.0;
        host.request (R"({"cmd":"schedule","time":0,"data":[{"type":"startPlayback","slot":0,"time":)" + number (t0)
                      + R"(},{"type":"startPlayback","slot":1,"time":)" + number (t1) + "}]}");
        if (! capture.waitForFrames (capture.framesRecorded() + 48000, livenessBound))
            return {};
        Clicks clicks;
        clicks.dropoutSaid = dropoutCount (host) != dropoutsBefore;
        const auto audio = capture.recorded();
        for (int i = 0; i < audio.getNumSamples() && clicks.onsets.size() < 3; ++i)
            if (audio.getSample (0, i) != 0.0f)
                clicks.onsets.push_back (i);
        return clicks;
    }

    /** jack_midiseq on PipeWire: A4 every half second. */
    int spawnSequencer (const std::string& name)
    {
        ChildProcess::Options options;
        options.arguments = { "jack_midiseq", name, "24000", "0", "69", "4800" };
        options.environment = PipeWireServer::shared().clientEnvironment();
        return ChildProcess::spawn (options);
    }
}

class PipeWire : public ::testing::TestWithParam<Way>
{
protected:
    void SetUp() override
    {
        auto& server = PipeWireServer::shared();
        if (! server.isRunning())
            ASSERT_TRUE (server.startDaemon()) << "a headless PipeWire (scripts/setup installs it)";
        server.useInThisProcess();
        ASSERT_FALSE (AlsaConfiguration::pipeWirePlugin ("pcm") == juce::File()) << "scripts/setup extracts pipewire-alsa into the build folder";
    }
};

TEST_P (PipeWire, DeviceIsChosenPlaysOnTheSampleAndTellsTheGraphsFigures)
{
    const auto directory = juce::File (EngineProcess::makeTempDirectory());
    Host host (GetParam(), directory);
    ASSERT_TRUE (host.start()) << host.output();

    const auto devices = host.devices();
    ASSERT_FALSE (devices.HasParseError());
    const auto& d = devices["result"];
    const bool jack = GetParam() == Way::jackLibrary;
    EXPECT_STREQ (d["currentHost"].GetString(), jack ? "JACK" : "ALSA");
    const std::string device = jack ? PipeWireServer::sinkClient : alsaDevice;
    EXPECT_EQ (d["currentAudioOutput"].GetString(), device);
    bool listed = false;
    for (const auto& output : d["audioOutputs"].GetArray())
        listed |= output["name"].GetString() == device;
    EXPECT_TRUE (listed);
    EXPECT_EQ (d["currentSampleRate"].GetDouble(), 48000.0) << "the graph's rate: nothing resampled";
    EXPECT_EQ (d["currentBufferSize"].GetInt(), 256);
    EXPECT_EQ (d["currentLatency"].GetInt(), d["currentInputLatency"].GetInt() + d["currentOutputLatency"].GetInt());
    if (jack)
    {
        EXPECT_EQ (d["currentOutputLatency"].GetInt(), graphLatency (TestEngine::engineOutputs, JackPlaybackLatency));
        EXPECT_EQ (d["currentInputLatency"].GetInt(), graphLatency ({ TestEngine::engineInputs[0], TestEngine::engineInputs[1] }, JackCaptureLatency));
    }
    else
    {
        // ALSA's own buffer, all that reaches a client through the plugin.
        EXPECT_GT (d["currentOutputLatency"].GetInt(), 0);
    }
    std::cout << "[ latency  ] input " << d["currentInputLatency"].GetInt() << ", output " << d["currentOutputLatency"].GetInt() << std::endl;

    // A dropout the engine says (on a busy machine the device played silence it had no block
    // for) moves what follows by that silence: no misplaced click, but no measure of placement
    // either, so the pair is measured again. A click off its sample without one is a fault.
    auto clicks = clickOnsets (host);
    for (int again = 0; clicks.dropoutSaid && again < 3; ++again)
    {
        std::cout << "[ dropout  ] said while the clicks played; measured again" << std::endl;
        clicks = clickOnsets (host);
    }
    ASSERT_GE (clicks.onsets.size(), 2u) << host.output();
    if (! clicks.dropoutSaid)
        EXPECT_EQ (clicks.onsets[1] - clicks.onsets[0], 1000);
    EXPECT_TRUE (host.hearsANote (pipeWireName, host.soundPorts())) << host.output();

    if (jack)
    {
        // A JACK MIDI input: listed under its port's name, and played.
        const auto name = "vantorel-pw-seq-" + std::to_string (getpid());
        const int sequencer = spawnSequencer (name);
        ASSERT_GT (sequencer, 0);
        const auto entry = R"({"type":"midi","name":"out","id":")" + name + R"(:out"})";
        ASSERT_TRUE (host.subscriber.receiveUntil ([&] (const std::string& m) { return messageKind (m) == "midiStatusChange" && contains (m, entry); }))
            << host.request (R"({"cmd":"devices"})");
        EXPECT_TRUE (host.subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "midi"; }));
        ChildProcess::stop (sequencer, 5s);
    }
    EXPECT_EQ (host.engine.quit(), 0);
    directory.deleteRecursively();
}

TEST_P (PipeWire, DaemonGoneIsADeviceGoneAndRestartAudioPlaysOnceItIsBack)
{
    const auto directory = juce::File (EngineProcess::makeTempDirectory());
    Host host (GetParam(), directory);
    ASSERT_TRUE (host.start()) << host.output();
    ASSERT_TRUE (contains (host.request (R"({"cmd":"devices"})"), R"("currentSampleRate":48000.000000,)"));

    auto& server = PipeWireServer::shared();
    const auto stopped = std::chrono::steady_clock::now();
    server.stopDaemon();
    ASSERT_TRUE (host.subscriber.receiveUntil (audioStatusWithRate ("0.000000"))) << host.output();
    // Counted from the daemon's end: stopping it waits for it to be gone.
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - stopped).count();
    std::cout << "[ gone     ] rate 0 published " << seconds << " s after the daemon was told to stop" << std::endl;
    EXPECT_LT (seconds, 0.5);

    const auto refused = host.request (R"({"cmd":"restartAudio"})");
    EXPECT_EQ (refused.rfind (R"({"result": "error", "error":"noAudioDevice", "details":")", 0), 0u) << refused;

    ASSERT_TRUE (server.startDaemon());
    EXPECT_EQ (host.request (R"({"cmd":"restartAudio"})"), ok) << host.output();
    ASSERT_TRUE (host.subscriber.receiveUntil (audioStatusWithRate ("48000.000000"))) << host.output();
    EXPECT_TRUE (host.hearsANote (pipeWireName, host.soundPorts())) << host.output();
    EXPECT_EQ (host.engine.quit(), 0);
    directory.deleteRecursively();
}

INSTANTIATE_TEST_SUITE_P (Ways, PipeWire, ::testing::Values (Way::jackLibrary, Way::alsaPlugin),
                          [] (const ::testing::TestParamInfo<Way>& info)
                          { return info.param == Way::jackLibrary ? std::string ("JackLibrary") : std::string ("AlsaPlugin"); });
