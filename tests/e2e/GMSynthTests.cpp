// The "dls" synths of the live engine: the system's General MIDI bank played through the JACK
// outputs and measured in the captured samples, and an engine on a machine without any bank.
#include "AudioAnalysis.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "EngineHost.h"
#include "EngineVersion.h"
#include "JackCapture.h"
#include "JackFixture.h"
#include "JackServer.h"
#include "Polling.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    constexpr auto ok = R"({"result": "ok"})";

    struct GMEngine : TestEngine::CapturedEngine
    {
        /** No configuration: the engine's own two "dls" synths. */
        GMEngine() : CapturedEngine (TestEngine::noConfiguration) {}

        /** Holds the note for a second and a half and measures its period in the second from 0.2 s
            after it was asked for; nothing when that second was not captured or not heard. */
        std::optional<double> periodOfNote (const std::string& noteOn, const std::string& noteOff, double expectedHz)
        {
            const int requested = capture.framesRecorded();
            const int start = requested + (int) (0.2 * capture.sampleRate());
            const int length = (int) capture.sampleRate();
            // Room after the measured second for the correlation's lags.
            const int held = start + length + (int) (0.3 * capture.sampleRate());
            if (request (noteOn) != ok)
                return std::nullopt;
            const bool captured = capture.waitForFrames (held, livenessBound);
            EXPECT_EQ (request (noteOff), ok);
            if (! captured)
                return std::nullopt;

            const auto audio = capture.recorded();
            if (audio.getNumSamples() < start + length || AudioAnalysis::peak (audio, start, length) <= 0.01f)
                return std::nullopt;
            return AudioAnalysis::medianPeriod (audio, start, length, capture.sampleRate() / expectedHz);
        }
    };

    double hzOfKey (int key) { return 440.0 * std::pow (2.0, (key - 69) / 12.0); }
}

class GMSynth : public OnJackServer {};

TEST_F (GMSynth, EngineWithoutConfigurationPlaysNotesInTuneDetunedAndRetuned)
{
    GMEngine e;
    ASSERT_TRUE (e.start());

    // The clarinet with reverb and chorus sends at 0 on channels 0 and 1 of the first synth: a
    // steady tone. (In this bank the organs beat between layers, the square lead carries a chorus
    // of its own, and where neighbouring keys have samples of their own, a note tuned half a
    // semitone or more up sounds from the next key's sample, with that sample's own tuning.)
    for (const char* setup : { R"({"cmd":"midi","st":192,"ch":0,"d1":71})", R"({"cmd":"midi","st":176,"ch":0,"d1":91,"d2":0})",
                               R"({"cmd":"midi","st":176,"ch":0,"d1":93,"d2":0})", R"({"cmd":"midi","st":192,"ch":1,"d1":71})",
                               R"({"cmd":"midi","st":176,"ch":1,"d1":91,"d2":0})", R"({"cmd":"midi","st":176,"ch":1,"d1":93,"d2":0})" })
        ASSERT_EQ (e.request (setup), ok);

    const auto period = e.periodOfNote (R"({"cmd":"midi","st":144,"ch":0,"d1":69,"d2":100})",
                                        R"({"cmd":"midi","st":128,"ch":0,"d1":69,"d2":0})", hzOfKey (69));
    ASSERT_TRUE (period.has_value()) << "A4 captured and heard";
    EXPECT_NEAR (AudioAnalysis::centsBetween (e.capture.sampleRate() / hzOfKey (69), *period), 0.0, 5.0) << "A4";

    // Middle C on channel 1, then the same note 50 cents higher (the extra byte).
    const auto inTune = e.periodOfNote (R"({"cmd":"midi","st":144,"ch":1,"d1":60,"d2":100})",
                                        R"({"cmd":"midi","st":128,"ch":1,"d1":60,"d2":0})", hzOfKey (60));
    const auto detuned = e.periodOfNote (R"({"cmd":"midi","st":144,"ch":1,"d1":60,"d2":100,"d3":50})",
                                         R"({"cmd":"midi","st":128,"ch":1,"d1":60,"d2":0})", hzOfKey (60) * std::pow (2.0, 0.5 / 12.0));
    ASSERT_TRUE (inTune.has_value() && detuned.has_value()) << "middle C and its detuned copy captured and heard";
    EXPECT_NEAR (AudioAnalysis::centsBetween (*inTune, *detuned), 50.0, 1.0);

    ASSERT_EQ (e.request (R"({"cmd":"setMasterTuning","a":442})"), ok);
    const auto retuned = e.periodOfNote (R"({"cmd":"midi","st":144,"ch":0,"d1":69,"d2":100})",
                                         R"({"cmd":"midi","st":128,"ch":0,"d1":69,"d2":0})", 442.0);
    ASSERT_TRUE (retuned.has_value()) << "A4 at 442 Hz captured and heard";
    EXPECT_NEAR (AudioAnalysis::centsBetween (*period, *retuned), 7.85, 1.0) << "A4 at 442 Hz";

    EXPECT_EQ (e.engine.quit(), 0);
}

TEST_F (GMSynth, WithoutAnyBankTheEngineRunsSilentlyAndSaysWhereItLooked)
{
    // The engine in a mount namespace of its own where a fresh empty directory hides the
    // system's SoundFonts, and the chosen bank does not exist.
    const std::string userNamespace = getuid() != 0 ? " --user --map-root-user" : "";
    if (std::system (("unshare" + userNamespace + " --mount --propagation private mount -t tmpfs tmpfs /usr/share/sounds >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "this machine gives no private mount namespace to hide its banks in";
    const auto directory = EngineProcess::makeTempDirectory();
    const auto missing = directory + "/no-such-bank.sf2";
    const LiveEngine::Ports ports;
    ChildProcess::Options options;
    options.arguments = { "unshare" };
    if (getuid() != 0)
        options.arguments.insert (options.arguments.end(), { "--user", "--map-root-user" });
    options.arguments.insert (options.arguments.end(),
                              { "--mount", "--propagation", "private", "bash", "-c", R"(mount -t tmpfs tmpfs /usr/share/sounds && exec "$@")",
                                "engine", EngineProcess::binary(), "-i", "-p", std::to_string (ports.publish), "-r", std::to_string (ports.request) });
    options.environment = JackServer::shared().clientEnvironment();
    options.environment["VANTOREL_GM_BANK"] = missing;
    options.unsetEnvironment = { "DISPLAY" };
    options.standardOutput = directory + "/stdout";
    options.standardError = directory + "/stderr";

    JackCapture capture (JackServer::shared().name(), 20.0);
    ASSERT_TRUE (capture.isOpen());
    Subscriber subscriber (ports.publish);
    const int pid = ChildProcess::spawn (options);
    ASSERT_GT (pid, 0);
    struct StopUnlessEnded
    {
        ~StopUnlessEnded() { if (pid > 0) ChildProcess::stop (pid); }
        int pid;
    } engine { pid };

    RequestClient client (ports.request);
    ASSERT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply) << EngineProcess::readFile (directory + "/stderr");
    ASSERT_TRUE (capture.connectFrom (TestEngine::engineOutputs, livenessBound));
    capture.start();
    ASSERT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "time"; }));

    // The log has a writer thread of its own: the line may come a little after the start.
    const auto linesOfMissingBank = [&]
    {
        std::vector<std::string> found;
        for (const auto& line : juce::StringArray::fromLines (EngineProcess::readFile (directory + "/stderr")))
            if (line.contains ("No General MIDI bank found"))
                found.push_back (line.substring (21).toStdString());
        return found;
    };
    Polling::eventually ([&] { return ! linesOfMissingBank().empty(); });
    const auto lines = linesOfMissingBank();
    EXPECT_EQ (lines, std::vector<std::string> { "No General MIDI bank found (searched " + missing
                                                  + ", /usr/share/sounds/sf2/default-GM.sf2, /usr/share/sounds/sf2/FluidR3_GM.sf2, "
                                                    "/usr/share/sounds/sf2/TimGM6mb.sf2; VANTOREL_GM_BANK names one): dls synths are silent" })
        << "one line for both synths";

    // Notes for both synths; a marker published after them proves they were handled.
    const int requested = capture.framesRecorded();
    ASSERT_EQ (client.request (R"({"cmd":"midi","synth":-1,"data":[6569104,6569105,6570128]})"), ok);
    ASSERT_NE (client.request (R"({"cmd":"scheduleRelative","time":300,"data":{"type":"shortString","string":"marker"}})").value_or ("").find ("time"),
               std::string::npos);
    ASSERT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "marker"; }));
    const int after = capture.framesRecorded() + (int) (0.2 * capture.sampleRate());
    ASSERT_TRUE (capture.waitForFrames (after, livenessBound));
    const auto audio = capture.recorded();
    EXPECT_EQ (AudioAnalysis::peak (audio, requested, after - requested), 0.0f);

    EXPECT_EQ (client.request (R"({"cmd":"quit"})"), ok);
    const auto exitCode = ChildProcess::waitForExit (pid, livenessBound);
    if (exitCode.has_value())
        engine.pid = -1;
    EXPECT_EQ (exitCode, 0);
}
