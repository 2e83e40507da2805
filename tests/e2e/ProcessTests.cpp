// Faults a host meets at the level of the engine process: a second engine, start-up failures,
// a closed output pipe, a sloppy command line, the JACK client's name and FluidSynth's log, a
// host that dies and starts its engine again at once.
#include "ChildProcess.h"
#include "ControlClient.h"
#include "EngineHost.h"
#include "EngineVersion.h"
#include "JackServer.h"
#include "Polling.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    std::vector<std::string> logLines (const std::string& log)
    {
        std::vector<std::string> lines;
        std::istringstream in (log);
        for (std::string line; std::getline (in, line);)
            lines.push_back (line);
        return lines;
    }

    /** The text of the log lines that carry it, without their time stamps. */
    std::vector<std::string> linesWith (const std::string& log, const std::string& text)
    {
        std::vector<std::string> found;
        for (const auto& line : logLines (log))
            if (line.find (text) != std::string::npos)
                found.push_back (line.size() > 21 ? line.substr (21) : line);
        return found;
    }

    /** A request the engine refuses with a line in its log. */
    constexpr const char* loggedRefusal = R"({"cmd":"setMasterTuning"})";
    bool isLoggedRefusal (const std::optional<std::string>& reply)
    {
        return reply && reply->find (R"("error":"missingParam")") != std::string::npos;
    }

    std::string portsConfiguration (const LiveEngine::Ports& ports)
    {
        return R"({"publisherPort":)" + std::to_string (ports.publish) + R"(,"responderPort":)" + std::to_string (ports.request)
             + R"(,"synths":[{"type":"soundfont","soundfontPath":"/usr/share/sounds/sf2/TimGM6mb.sf2"}]})";
    }

    /** An engine whose standard error is a pipe that this test holds open and reads only when it
        chooses to (reader: the non-blocking read end; -1 or pid -1 when it could not be set up). */
    struct UnreadStandardError
    {
        explicit UnreadStandardError (const LiveEngine::Ports& ports)
        {
            const auto directory = EngineProcess::makeTempDirectory();
            const auto pipePath = directory + "/stderr";
            if (mkfifo (pipePath.c_str(), 0600) != 0 || (reader = open (pipePath.c_str(), O_RDONLY | O_NONBLOCK)) < 0)
                return;

            ChildProcess::Options options;
            options.arguments = { EngineProcess::binary(), "-i", "-c", portsConfiguration (ports) };
            options.environment = JackServer::shared().clientEnvironment();
            options.unsetEnvironment = { "DISPLAY" };
            options.standardOutput = directory + "/stdout";
            options.standardError = pipePath;
            pid = ChildProcess::spawn (options);
        }

        ~UnreadStandardError()
        {
            if (reader >= 0)
                close (reader);
        }

        int reader = -1, pid = -1;
    };
}

class Process : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (JackServer::shared().isRunning()) << "jackd with the dummy driver"; }
};

TEST_F (Process, SecondEngineSaysAnotherInstanceRunsAndExitsWithCodeFour)
{
    LiveEngine first ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (first.waitUntilStarted());

    LiveEngine second ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_EQ (second.process().waitForExit (livenessBound), 4);
    EXPECT_EQ (second.process().standardError(), "Another instance of Vantorel is running; this one exits\n");
    EXPECT_EQ (second.process().standardOutput(), "") << "no start-up lines a host could mistake for a start";

    RequestClient client (first.ports.request);
    EXPECT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply) << "the first engine keeps serving";
    EXPECT_EQ (first.quit(), 0);
}

TEST_F (Process, AnEngineWhoseHostIsKilledIsGoneWithin100msAndTheNextOneStarts)
{
    // The engines orphaned here become this process's children, so that their end is seen to the
    // millisecond; each host is a shell that starts its engine with its own pid and waits.
    ASSERT_EQ (prctl (PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto directory = EngineProcess::makeTempDirectory();
    std::vector<double> gone;
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        const LiveEngine::Ports ports;
        const auto output = directory + "/stdout" + std::to_string (attempt);
        ChildProcess::Options host;
        host.arguments = { "/bin/sh", "-c", "\"$0\" -i -c \"$1\" -f $$ & wait", EngineProcess::binary(), portsConfiguration (ports) };
        host.environment = JackServer::shared().clientEnvironment();
        host.unsetEnvironment = { "DISPLAY" };
        host.standardOutput = output;
        const int hostPid = ChildProcess::spawn (host);
        ASSERT_GT (hostPid, 0);

        // Started right after the one before was gone: it starts, it does not find that one running.
        ASSERT_TRUE (Polling::eventually ([&] { return EngineProcess::readFile (output).find ("Initialization finished") != std::string::npos; }))
            << "attempt " << attempt << ": " << EngineProcess::readFile (output);
        std::smatch pidLine;
        const auto text = EngineProcess::readFile (output);
        ASSERT_TRUE (std::regex_search (text, pidLine, std::regex ("PID ([0-9]+)\n")));
        const int enginePid = std::stoi (pidLine[1]);
        RequestClient client (ports.request);
        ASSERT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply) << "attempt " << attempt;

        const auto killed = std::chrono::steady_clock::now();
        kill (hostPid, SIGKILL);
        int status = 0;
        ASSERT_EQ (waitpid (hostPid, &status, 0), hostPid);   // from here the engine is this process's child
        const auto exited = [&] { return waitpid (enginePid, &status, WNOHANG) == enginePid; };
        ASSERT_TRUE (Polling::eventually (exited, Polling::Pause { 1ms })) << "attempt " << attempt;
        gone.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - killed).count());
        ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "attempt " << attempt << ": status " << status;
    }
    prctl (PR_SET_CHILD_SUBREAPER, 0);

    std::sort (gone.begin(), gone.end());
    std::cout << "[ figures  ] engine gone after its host's kill: " << gone.front() << " to " << gone.back()
              << " ms, median " << gone[gone.size() / 2] << " ms" << std::endl;
    EXPECT_LE (gone.back(), 100.0) << "the slowest of 20";
}

TEST_F (Process, PortZeroCannotBeBoundOnEitherSocket)
{
    struct Case { const char* member; std::string logText; };
    for (const auto& [member, logText] : { Case { "publisherPort", "Could not bind to port 0" }, Case { "responderPort", "Could not bind socket" } })
    {
        SCOPED_TRACE (member);
        const LiveEngine::Ports ports;
        auto configuration = portsConfiguration (ports);
        const std::string key = std::string ("\"") + member + "\":";
        const auto at = configuration.find (key) + key.size();
        configuration.replace (at, configuration.find (',', at) - at, "0");

        // The port options would override the configuration's ports: start without them.
        EngineProcess engine ({ { "-i", "-c", configuration }, JackServer::shared().clientEnvironment(), { "DISPLAY" }, {} });
        EXPECT_EQ (engine.waitForExit (livenessBound), 3);
        EXPECT_EQ (linesWith (engine.standardError(), logText), std::vector<std::string> { logText }) << engine.standardError();
    }
}

TEST_F (Process, StartupFailureOutsideTheDefinedErrorsExitsNonZero)
{
    // Too few file descriptors for the control sockets: libzmq throws while the engine is built.
    // The shell closes what the test process would hand down, so that the limit means the same
    // on every run.
    const LiveEngine::Ports ports;
    const auto directory = EngineProcess::makeTempDirectory();
    ChildProcess::Options options;
    options.arguments = { "bash", "-c",
                          R"(for fd in /proc/$$/fd/*; do n=${fd##*/}; if [ "$n" -gt 2 ] && [ -e "$fd" ]; then eval "exec $n>&-"; fi; done; ulimit -n 7; exec "$@")",
                          "engine", EngineProcess::binary(), "-i", "-c",
                          R"({"publisherPort":)" + std::to_string (ports.publish) + R"(,"responderPort":)" + std::to_string (ports.request)
                              + R"(,"synths":[]})" };
    // No audio server either: a JACK client starved of descriptors can lose its standard error.
    options.environment = { { "JACK_DEFAULT_SERVER", "vantorel-no-such-server" } };
    options.unsetEnvironment = { "DISPLAY" };
    options.standardOutput = directory + "/stdout";
    options.standardError = directory + "/stderr";
    const int pid = ChildProcess::spawn (options);
    ASSERT_GT (pid, 0);
    EXPECT_EQ (ChildProcess::waitForExit (pid, livenessBound), 5);

    const auto log = EngineProcess::readFile (directory + "/stderr");
    EXPECT_EQ (linesWith (log, "FATAL ERROR: unhandled exception at ").size(), 1u) << directory << ": " << log;
    EXPECT_EQ (linesWith (log, "Too many open files"), std::vector<std::string> { "Too many open files" }) << log;
    EXPECT_NE (EngineProcess::readFile (directory + "/stdout").find ("Initialization finished\n"), std::string::npos);
}

TEST_F (Process, ClosedOutputPipeDoesNotKillTheEngine)
{
    // The engine writes its start-up lines and its log into a pipe whose reader is gone after
    // the first line; the shell reports the engine's own exit code.
    const LiveEngine::Ports ports;
    ChildProcess::Options options;
    options.arguments = { "bash", "-c", R"("$@" 2>&1 | head -n 1 > /dev/null; exit "${PIPESTATUS[0]}")", "engine",
                          EngineProcess::binary(), "-i", "-v", "-c", portsConfiguration (ports) };
    options.environment = JackServer::shared().clientEnvironment();
    options.unsetEnvironment = { "DISPLAY" };
    const int shell = ChildProcess::spawn (options);
    ASSERT_GT (shell, 0);

    RequestClient client (ports.request);
    ASSERT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply);
    for (int i = 0; i < 20; ++i)   // each one logs an error line into the broken pipe
        EXPECT_TRUE (isLoggedRefusal (client.request (loggedRefusal)));
    EXPECT_EQ (client.request (R"({"cmd":"quit"})"), R"({"result": "ok"})");
    EXPECT_EQ (ChildProcess::waitForExit (shell, livenessBound), 0);
}

TEST_F (Process, StandardErrorThatNobodyReadsNeverHoldsTheEngineUp)
{
    // Standard error is a pipe whose reader keeps it open and reads nothing until told to.
    const LiveEngine::Ports ports;
    const UnreadStandardError engine (ports);
    ASSERT_GE (engine.reader, 0);
    ASSERT_GT (engine.pid, 0);
    const int reader = engine.reader, pid = engine.pid;

    RequestClient client (ports.request);
    Subscriber subscriber (ports.publish);
    ASSERT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply);

    // Each refused request logs a line: far more lines than the pipe and the engine's queue hold.
    for (int i = 0; i < 12000; ++i)
        ASSERT_TRUE (isLoggedRefusal (client.request (loggedRefusal))) << i;
    ASSERT_EQ (client.request (R"({"cmd":"scheduleRelative","time":10,"data":{"type":"shortString","string":"still"}})").has_value(), true);
    EXPECT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return m.find (R"("msg":"still")") != std::string::npos; }))
        << "publishing goes on";

    // Reading again: the engine says how many lines it had to drop, in the log itself.
    std::string log;
    const std::regex lostLine (R"(\n[0-9-]+ [0-9:]+  ([0-9]+) log lines lost: the log was not being read\n)");
    std::smatch found;
    const auto deadline = std::chrono::steady_clock::now() + livenessBound;
    while (! std::regex_search (log, found, lostLine) && std::chrono::steady_clock::now() < deadline)
    {
        pollfd descriptor { reader, POLLIN, 0 };
        if (poll (&descriptor, 1, 50) > 0)
        {
            char chunk[65536];
            const auto got = read (reader, chunk, sizeof (chunk));
            if (got > 0)
                log.append (chunk, (size_t) got);
        }
        else
        {
            ASSERT_TRUE (isLoggedRefusal (client.request (loggedRefusal)));   // a line that finds room
        }
    }
    ASSERT_TRUE (found.size() > 1) << log.size() << " bytes read";
    EXPECT_GT (std::stoi (found[1].str()), 0);

    EXPECT_EQ (client.request (R"({"cmd":"quit"})"), R"({"result": "ok"})");
    // Quitting writes its lines as well: keep reading so that nothing waits at the end.
    std::optional<int> exitCode;
    const auto quitDeadline = std::chrono::steady_clock::now() + livenessBound;
    while (! (exitCode = ChildProcess::waitForExit (pid, 50ms)) && std::chrono::steady_clock::now() < quitDeadline)
    {
        char chunk[65536];
        while (read (reader, chunk, sizeof (chunk)) > 0) {}
    }
    EXPECT_EQ (exitCode, 0);
}

TEST_F (Process, QuitsWhileStandardErrorIsFullAndUnread)
{
    const LiveEngine::Ports ports;
    const UnreadStandardError engine (ports);
    ASSERT_GE (engine.reader, 0);
    ASSERT_GT (engine.pid, 0);
    const int pid = engine.pid;

    RequestClient client (ports.request);
    ASSERT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply);
    for (int i = 0; i < 3000; ++i)   // more lines than the pipe holds
        ASSERT_TRUE (isLoggedRefusal (client.request (loggedRefusal)));

    EXPECT_EQ (client.request (R"({"cmd":"quit"})"), R"({"result": "ok"})");
    EXPECT_EQ (ChildProcess::waitForExit (pid, livenessBound), 0) << "the engine gives up on a log nobody reads";
}

TEST_F (Process, FaultyOptionsAreLoggedAndNeverSwallowTheOptionsAfterThem)
{
    const LiveEngine::Ports ports;
    const auto directory = EngineProcess::makeTempDirectory();
    EngineProcess engine ({ { "-i", "-r", "-1", "--log-file=engine.log", "-p", "abc", "-f", "abc", "-c", portsConfiguration (ports) },
                            JackServer::shared().clientEnvironment(), { "DISPLAY" }, directory });
    ASSERT_TRUE (engine.waitForOutput ("Initialization finished", livenessBound));

    // The ports of the configuration stay (the options had no usable value), and no parent is tracked.
    RequestClient client (ports.request);
    ASSERT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply);
    EXPECT_TRUE (engine.isRunning());

    const auto log = EngineProcess::readFile (directory + "/engine.log");
    for (const std::string line : { "Option -r has no value (-1 begins with a minus sign, so it is not taken as one)",
                                    "Unknown command-line argument: -1",
                                    "Option -p is not a port number: abc",
                                    "Option -f is not a process ID: abc" })
        EXPECT_EQ (linesWith (log, line), std::vector<std::string> { line }) << log;
    EXPECT_EQ (client.request (R"({"cmd":"quit"})"), R"({"result": "ok"})");
    EXPECT_EQ (engine.waitForExit (livenessBound), 0);
}

TEST_F (Process, JackListsTheEnginePortsUnderItsOwnName)
{
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());

    const auto listing = EngineProcess::makeTempDirectory() + "/ports";
    ChildProcess::Options options;
    options.arguments = { "jack_lsp" };
    options.environment = JackServer::shared().clientEnvironment();
    options.standardOutput = listing;
    ASSERT_EQ (ChildProcess::waitForExit (ChildProcess::spawn (options), livenessBound), 0);

    std::vector<std::string> enginePorts;
    for (const auto& line : logLines (EngineProcess::readFile (listing)))
        if (line.rfind (TestEngine::enginePort (""), 0) == 0)
            enginePorts.push_back (line);
    std::sort (enginePorts.begin(), enginePorts.end());
    auto expected = TestEngine::engineInputs;
    expected.push_back (TestEngine::enginePort (JackAudioDevices::midiInputPort));
    expected.insert (expected.end(), TestEngine::engineOutputs.begin(), TestEngine::engineOutputs.end());
    EXPECT_EQ (enginePorts, expected)
        << EngineProcess::readFile (listing);
    EXPECT_EQ (EngineProcess::readFile (listing).find ("JUCEJack"), std::string::npos);
    EXPECT_EQ (engine.quit(), 0);
}

TEST_F (Process, FluidSynthWarningsGoToTheLogFileWithRepeatsCollapsed)
{
    const LiveEngine::Ports ports;
    const auto directory = EngineProcess::makeTempDirectory();
    EngineProcess engine ({ { "-i", "--log-file=engine.log", "-c", portsConfiguration (ports) },
                            JackServer::shared().clientEnvironment(), { "DISPLAY" }, directory });
    ASSERT_TRUE (engine.waitForOutput ("Initialization finished", livenessBound));
    RequestClient client (ports.request);

    // A burst of 1 000 identical notes, all due at once.
    std::string burst = R"({"cmd":"midi","data":[)";
    for (int i = 0; i < 1000; ++i)
        burst += (i > 0 ? "," : "") + std::to_string (0x90 | 60 << 8 | 100 << 16);
    burst += "]}";
    ASSERT_EQ (client.request (burst), R"({"result": "ok"})");

    const auto logPath = directory + "/engine.log";
    Polling::eventually ([&] { return EngineProcess::readFile (logPath).find (" repeated ") != std::string::npos; });
    const auto log = EngineProcess::readFile (logPath);

    static const std::regex repeated ("^FluidSynth: .+ \\.\\.\\. repeated [0-9]+ times$");
    const auto fluidLines = linesWith (log, "FluidSynth: ");
    ASSERT_FALSE (fluidLines.empty()) << log;
    EXPECT_TRUE (std::any_of (fluidLines.begin(), fluidLines.end(), [] (const auto& l) { return std::regex_match (l, repeated); })) << log;
    EXPECT_LT (fluidLines.size(), 50u) << "repeats are collapsed";

    EXPECT_EQ (client.request (R"({"cmd":"quit"})"), R"({"result": "ok"})");
    EXPECT_EQ (engine.waitForExit (livenessBound), 0);
    // Standard error holds only the line that names the log file (written before it is in use).
    const auto errors = logLines (engine.standardError());
    ASSERT_EQ (errors.size(), 1u) << engine.standardError();
    EXPECT_NE (errors[0].find ("juce::Logger set to " + logPath), std::string::npos);
}
