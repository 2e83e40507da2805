#pragma once
// Starting and ending helper processes (the engine, jackd, jack_wait) for tests and
// benchmarks.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ChildProcess
{
    struct Options
    {
        std::vector<std::string> arguments;                 // program first; found on PATH
        std::map<std::string, std::string> environment;     // added or replaced
        std::vector<std::string> unsetEnvironment;
        std::string standardInput = "/dev/null";
        std::string standardOutput = "/dev/null";
        std::string standardError = "/dev/null";           // may name the same file
        std::string workingDirectory;
        bool dieWithParent = true;                          // nothing outlives a killed test run
    };

    /** The child's pid, or -1. */
    int spawn (const Options& options);

    /** The exit code (a signal gives minus its number), or nothing when the time ran out. */
    std::optional<int> waitForExit (int pid, std::chrono::milliseconds timeout);

    /** SIGTERM, then SIGKILL when it has not ended within the grace period. */
    void stop (int pid, std::chrono::milliseconds grace = std::chrono::seconds (20));
}
