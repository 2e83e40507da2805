#pragma once
// The command-line client (build/bin/vantorel-cli) run as a child process of the tests, with
// its standard output and error captured to files that the tests read back. What "send" and
// "listen" print comes from the engine: each line read back is held to the protocol schema.

#include "ChildProcess.h"
#include "EngineProcess.h"
#include "ProtocolChecks.h"

#include <algorithm>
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
        : directory (EngineProcess::makeTempDirectory()), subcommandArguments (arguments)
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

    std::string standardOutput()
    {
        auto text = EngineProcess::readFile (directory + "/stdout");
        checkEngineLines (text);
        return text;
    }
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
    /** Every complete line not checked yet: a reply for "send", a published message for "listen"
        (unless the client checks them itself: "listen --check" complains on standard error). */
    void checkEngineLines (const std::string& text)
    {
        const auto& a = subcommandArguments;
        const auto given = [&a] (const char* option) { return std::find (a.begin(), a.end(), option) != a.end(); };
        if (a.size() < 2 || (a[0] != "send" && a[0] != "listen") || given ("--help") || (a[0] == "listen" && given ("--check")))
            return;
        const bool replies = subcommandArguments[0] == "send";
        // Replies to lines of standard input are taken as replies to any command.
        const auto request = replies && subcommandArguments[1] != "-" ? subcommandArguments[1] : std::string();
        std::size_t line = 0;
        for (std::size_t start = 0, end; (end = text.find ('\n', start)) != std::string::npos; start = end + 1, ++line)
        {
            if (line < linesChecked || end == start)
                continue;
            const auto printed = text.substr (start, end - start);
            if (replies)
                ProtocolChecks::expectReplyFits (request, printed);
            else
                ProtocolChecks::expectPublishedFits (printed);
            linesChecked = line + 1;
        }
    }

    std::string directory;
    std::vector<std::string> subcommandArguments;
    std::size_t linesChecked = 0;
    int processId = -1;
    std::optional<int> exitCode;

    CliProcess (const CliProcess&) = delete;
    CliProcess& operator= (const CliProcess&) = delete;
};
