#pragma once
// Starts the real engine binary as a child process with its output captured to
// files, so that end-to-end tests can read its standard output and its log.

#include "Ports.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

class EngineProcess
{
public:
    struct Options
    {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;   // added or replaced
        std::vector<std::string> unsetEnvironment { "DISPLAY" };
        std::string workingDirectory;
    };

    explicit EngineProcess (Options options);
    ~EngineProcess();   // kills the process if it is still running

    int pid() const noexcept { return processId; }

    /** The exit code, or nothing when the process did not end in time (or died of a signal: -signal). */
    std::optional<int> waitForExit (std::chrono::milliseconds timeout);
    bool isRunning();
    void sendSignal (int signal);

    std::string standardOutput() const;
    std::string standardError() const;

    /** Polls standard output (or error) until it contains the text. */
    bool waitForOutput (const std::string& text, std::chrono::milliseconds timeout, bool inStandardError = false) const;

    static std::string binary();
    static std::string makeTempDirectory();
    static std::string readFile (const std::string& path);

private:
    int processId = -1;
    std::optional<int> exitCode;
    std::string directory;
};
