// The "dls" synths of the live engine on a machine without any General MIDI bank.
#include "AudioAnalysis.h"
#include "CapturedEngine.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "JackCapture.h"
#include "JackFixture.h"
#include "JackServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
    constexpr auto ok = R"({"result": "ok"})";
}

class GMSynth : public OnJackServer {};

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
    ASSERT_EQ (client.request (R"({"cmd":"version"})"), R"({"result": "2.0.19"})") << EngineProcess::readFile (directory + "/stderr");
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
    const auto giveUp = std::chrono::steady_clock::now() + livenessBound;
    while (linesOfMissingBank().empty() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for (20ms);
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
