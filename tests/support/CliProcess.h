#pragma once
// The command-line client (build/bin/vantorel-cli) run as a child process of the tests, with
// its standard output and error captured to files that the tests read back.

#include "ChildProcess.h"
#include "EngineProcess.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class CliProcess
{
public:
    /** Starts the client with these arguments; standard input from the named file. */
    explicit CliProcess (const std::vector<std::string>& arguments, const std::string& standardInput = "/dev/null")
        : directory (EngineProcess::makeTempDirectory())
    {
        ChildProcess::Options child;
        child.arguments = arguments;
        child.arguments.insert (child.arguments.begin(), binary());
        child.standardInput = standardInput;
        child.standardOutput = directory + "/stdout";
        child.standardError = directory + "/stderr";
        processId = ChildProcess::spawn (child);
    }

    ~CliProcess()
    {
        if (! exitCode)
            ChildProcess::stop (processId, std::chrono::seconds (5));
        std::error_code ignored;
        std::filesystem::remove_all (directory, ignored);
    }

    /** The exit code, or nothing when it has not ended in time (a signal gives minus its number). */
    std::optional<int> waitForExit (std::chrono::milliseconds timeout)
    {
        if (! exitCode && processId > 0)
            exitCode = ChildProcess::waitForExit (processId, timeout);
        return exitCode;
    }

    void sendSignal (int signal)
    {
        if (processId > 0 && ! exitCode)
            kill (processId, signal);
    }

    std::string standardOutput() const { return EngineProcess::readFile (directory + "/stdout"); }
    std::string standardError() const { return EngineProcess::readFile (directory + "/stderr"); }

    /** The options that point the client at an engine's ports. */
    static std::vector<std::string> connection (int publishPort, int requestPort)
    {
        return { "--pub-port", std::to_string (publishPort), "--req-port", std::to_string (requestPort) };
    }

    static std::string binary()
    {
#ifdef VANTOREL_CLI_BINARY
        return VANTOREL_CLI_BINARY;
#else
        return "build/bin/vantorel-cli";
#endif
    }

private:
    std::string directory;
    int processId = -1;
    std::optional<int> exitCode;

    CliProcess (const CliProcess&) = delete;
    CliProcess& operator= (const CliProcess&) = delete;
};
