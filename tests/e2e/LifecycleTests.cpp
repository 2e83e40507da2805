// How the running engine ends: on "quit", and when the process that started it is gone.
#include "ChildProcess.h"
#include "ControlClient.h"
#include "EngineVersion.h"
#include "JackFixture.h"
#include "JackServer.h"
#include "Polling.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <sstream>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
    /** Without allocating: safe in a child of a process with threads. */
    void writeDecimal (int value, char* text)
    {
        char digits[16];
        int count = 0;
        do
            digits[count++] = static_cast<char> ('0' + value % 10);
        while ((value /= 10) > 0);
        while (count > 0)
            *text++ = digits[--count];
        *text = 0;
    }

    /** The engine started by a process of its own, a stand-in for the host: the engine tracks it
        with -f. This test process adopts the engine when that parent dies, so that it can still
        read the engine's exit code. */
    class EngineWithParent
    {
    public:
        explicit EngineWithParent (const std::string& outputDirectory) : directory (outputDirectory)
        {
            adopting = prctl (PR_SET_CHILD_SUBREAPER, 1) == 0;

            // Everything the children need is prepared here: after fork they only call what is safe.
            const std::string program = EngineProcess::binary();
            const std::string out = directory + "/stdout", err = directory + "/stderr";
            std::vector<std::string> environment;
            for (char** entry = environ; *entry != nullptr; ++entry)
                if (std::string (*entry).rfind ("DISPLAY=", 0) != 0)
                    environment.emplace_back (*entry);
            for (const auto& [name, value] : JackServer::shared().clientEnvironment())
                environment.push_back (name + "=" + value);
            std::vector<char*> envp;
            for (auto& entry : environment)
                envp.push_back (entry.data());
            envp.push_back (nullptr);

            // The parent's own pid goes into the last argument, written in place after fork.
            char parentPid[16] = {};
            std::vector<std::string> arguments { program, "-i", "-p", std::to_string (freeTcpPort()), "-r", std::to_string (requestPort), "-f" };
            std::vector<char*> argv;
            for (auto& argument : arguments)
                argv.push_back (argument.data());
            argv.push_back (parentPid);
            argv.push_back (nullptr);

            int fds[2];
            if (pipe (fds) != 0)
                return;

            parentId = fork();
            if (parentId == 0)
            {
                writeDecimal (getpid(), parentPid);
                const int child = fork();
                if (child == 0)
                {
                    dup2 (open ("/dev/null", O_RDONLY), 0);
                    dup2 (open (out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
                    dup2 (open (err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
                    execve (program.c_str(), argv.data(), envp.data());
                    _exit (127);
                }
                [[maybe_unused]] auto written = write (fds[1], &child, sizeof (child));
                for (;;)
                    pause();
            }
            close (fds[1]);
            if (read (fds[0], &engineId, sizeof (engineId)) != sizeof (engineId))
                engineId = -1;
            close (fds[0]);
        }

        ~EngineWithParent()
        {
            killParent();
            if (engineId > 0 && ! engineExit)
            {
                kill (engineId, SIGKILL);
                ChildProcess::waitForExit (engineId, livenessBound);
            }
            prctl (PR_SET_CHILD_SUBREAPER, 0);
        }

        bool isAdopting() const noexcept { return adopting; }
        int parent() const noexcept { return parentId; }
        int engine() const noexcept { return engineId; }
        int requests() const noexcept { return requestPort; }

        void killParent()
        {
            if (parentId > 0 && ! parentGone)
            {
                kill (parentId, SIGKILL);
                ChildProcess::waitForExit (parentId, livenessBound);
                parentGone = true;
            }
        }

        std::optional<int> waitForEngineExit (std::chrono::milliseconds timeout)
        {
            engineExit = ChildProcess::waitForExit (engineId, timeout);
            return engineExit;
        }

        std::string standardOutput() const { return EngineProcess::readFile (directory + "/stdout"); }
        std::string standardError() const { return EngineProcess::readFile (directory + "/stderr"); }

    private:
        std::string directory;
        const int requestPort = freeTcpPort();
        bool adopting = false, parentGone = false;
        int parentId = -1, engineId = -1;
        std::optional<int> engineExit;
    };
}

class Lifecycle : public OnJackServer {};

TEST_F (Lifecycle, QuitCommandEndsTheEngineWithExitCodeZero)
{
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    RequestClient client (engine.ports.request);

    EXPECT_EQ (client.request (R"({"cmd":"quit"})"), R"({"result": "ok"})");
    EXPECT_EQ (engine.process().waitForExit (livenessBound), 0);
    EXPECT_NE (engine.process().standardError().find ("  Quitting...\n"), std::string::npos);
}

TEST_F (Lifecycle, EngineWhoseTrackedParentDiesQuitsWithExitCodeZero)
{
    EngineWithParent processes (EngineProcess::makeTempDirectory());
    ASSERT_TRUE (processes.isAdopting());
    ASSERT_GT (processes.engine(), 0);

    ASSERT_TRUE (Polling::eventually ([&] { return processes.standardOutput().find ("Initialization finished") != std::string::npos; }))
        << processes.standardError();
    // Marker: a request served after start-up, the watchdog having been started before it.
    EXPECT_EQ (RequestClient (processes.requests()).request (R"({"cmd":"version"})"), EngineVersion::reply);
    EXPECT_EQ (processes.waitForEngineExit (0ms), std::nullopt) << "the engine runs while its parent lives";

    processes.killParent();
    // The watchdog looks every 5 s; the bound leaves room for a slow machine.
    EXPECT_EQ (processes.waitForEngineExit (livenessBound), 0) << processes.standardError();
    const auto log = processes.standardError();
    EXPECT_NE (log.find ("  juce::Process parent (" + std::to_string (processes.parent()) + ") seems to have terminated, quitting\n"),
               std::string::npos) << log;
    EXPECT_NE (log.find ("  Quitting...\n"), std::string::npos) << log;
}

TEST_F (Lifecycle, SignalDuringALongBounceEndsTheRenderAndLeavesNoFile)
{
    // A twenty-minute bounce of sixteen channels of notes every 50 ms: far longer to render than
    // the test waits. SIGTERM once it renders: the engine ends soon after, and nothing is left
    // under the asked name (a render carried on to its end would have put the file there).
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    Subscriber subscriber (engine.ports.publish);
    const auto directory = juce::File (EngineProcess::makeTempDirectory());
    const auto output = directory.getChildFile ("long.wav");

    std::string song = "[";
    for (int channel = 0; channel < 16; ++channel)
        song += (channel > 0 ? "," : "") + std::string (R"({"type":"midi","data":[)") + std::to_string (144 + channel) + ","
              + std::to_string (48 + channel) + R"(,100],"repeat":50},{"type":"midi","data":[)" + std::to_string (128 + channel) + ","
              + std::to_string (48 + channel) + R"(,0],"time":40,"repeat":50})";
    song += "]";
    std::thread bounce ([&]
    {
        RequestClient client (engine.ports.request);
        client.request (R"({"cmd":"bounce","length":1200000,"path":")" + output.getFullPathName().toStdString() + R"(","data":)" + song + "}", 120s);
    });

    ASSERT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "rendering"; }).has_value());
    const auto signalled = std::chrono::steady_clock::now();
    engine.process().sendSignal (SIGTERM);
    const auto exitCode = engine.process().waitForExit (livenessBound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - signalled);
    bounce.join();

    EXPECT_EQ (exitCode, std::optional<int> (0)) << engine.process().standardError();
    EXPECT_FALSE (output.exists()) << "the render was not carried on to its end";
    EXPECT_EQ (directory.getNumberOfChildFiles (juce::File::findFilesAndDirectories + juce::File::ignoreHiddenFiles, "*"), 0);
    EXPECT_EQ (directory.getNumberOfChildFiles (juce::File::findFiles, ".*"), 0) << "nor its temporary file";
    std::cout << "[ figures  ] the engine ended " << took.count() << " ms after SIGTERM during a bounce" << std::endl;
    directory.deleteRecursively();
}

TEST_F (Lifecycle, WithoutADisplayTheEngineStartsNoOtherProgram)
{
    // Every program started under the engine, as strace sees it: only the engine's own should be
    // there (a theme lookup, a JACK server started on its behalf would be others).
    ChildProcess::Options probe;
    probe.arguments = { "strace", "-qq", "-o", "/dev/null", "true" };
    if (ChildProcess::waitForExit (ChildProcess::spawn (probe), livenessBound) != 0)
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";

    const auto directory = juce::File (EngineProcess::makeTempDirectory());
    const auto trace = directory.getChildFile ("programs").getFullPathName().toStdString();
    const auto output = directory.getChildFile ("stdout").getFullPathName().toStdString();
    const LiveEngine::Ports ports;
    ChildProcess::Options options;
    options.arguments = { "strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none", "-o", trace, EngineProcess::binary(),
                          "--invisible", "-p", std::to_string (ports.publish), "-r", std::to_string (ports.request) };
    options.environment = JackServer::shared().clientEnvironment();
    options.environment["DISPLAY"] = ":65000";   // a display no server answers on, as on a machine without one
    options.standardOutput = output;
    const int strace = ChildProcess::spawn (options);
    ASSERT_GT (strace, 0);

    ASSERT_TRUE (Polling::eventually ([&] { return EngineProcess::readFile (output).find ("Initialization finished") != std::string::npos; }));
    RequestClient client (ports.request);
    EXPECT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply);
    EXPECT_EQ (client.request (R"({"cmd":"quit"})"), R"({"result": "ok"})");
    EXPECT_EQ (ChildProcess::waitForExit (strace, livenessBound), 0);

    std::vector<std::string> programs;
    std::istringstream lines (EngineProcess::readFile (trace));
    for (std::string line; std::getline (lines, line);)
        if (line.find ("execve(") != std::string::npos)
            programs.push_back (line);
    ASSERT_EQ (programs.size(), 1u) << EngineProcess::readFile (trace);
    EXPECT_NE (programs.front().find (EngineProcess::binary()), std::string::npos) << programs.front();
    directory.deleteRecursively();
}
