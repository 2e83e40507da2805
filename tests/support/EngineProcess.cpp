/*
 * Runs the engine as a child process whose two output streams go to files in a fresh temporary
 * directory. Reading output means reading those files again from the start, which works during the
 * run and after it. The exit code is stored once the process has been waited for, and the other
 * methods use it to tell whether the pid still belongs to the engine.
 */
#include "EngineProcess.h"

#include "ChildProcess.h"
#include "Polling.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

std::string EngineProcess::binary()
{
    // The environment wins over the path built in, so the same tests can run against another
    // binary.
    if (const char* override = std::getenv ("VANTOREL_BINARY"))
        return override;
#ifdef VANTOREL_BINARY
    return VANTOREL_BINARY;
#else
    return "build/bin/Vantorel";
#endif
}

std::string EngineProcess::makeTempDirectory()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vantorel-test-XXXXXX";
    const char* made = mkdtemp (pattern);
    return made != nullptr ? made : "/tmp";
}

// A file that cannot be opened reads as empty text, so polling may begin before any output exists.
std::string EngineProcess::readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

EngineProcess::EngineProcess (Options options) : directory (makeTempDirectory())
{
    ChildProcess::Options child;
    child.arguments = options.arguments;
    child.arguments.insert (child.arguments.begin(), binary());
    child.environment = options.environment;
    child.unsetEnvironment = options.unsetEnvironment;
    child.standardOutput = directory + "/stdout";
    child.standardError = directory + "/stderr";
    child.workingDirectory = options.workingDirectory;
    processId = ChildProcess::spawn (child);
}

EngineProcess::~EngineProcess()
{
    if (isRunning())
    {
        // The wait after the kill collects the process, so no zombie stays behind.
        sendSignal (SIGKILL);
        waitForExit (std::chrono::seconds (5));
    }
}

// A child can be collected only once; later calls return the stored code without waiting.
std::optional<int> EngineProcess::waitForExit (std::chrono::milliseconds timeout)
{
    if (! exitCode.has_value() && processId > 0)
        exitCode = ChildProcess::waitForExit (processId, timeout);
    return exitCode;
}

bool EngineProcess::isRunning()
{
    // A zero timeout asks without blocking, and stores the exit code if the engine has just ended.
    return processId > 0 && ! waitForExit (std::chrono::milliseconds (0)).has_value();
}

void EngineProcess::sendSignal (int signal)
{
    // After the exit code is known the system may give the pid to another process, and kill with
    // -1 would address every process it may signal.
    if (processId > 0 && ! exitCode.has_value())
        kill (processId, signal);
}

std::string EngineProcess::standardOutput() const { return readFile (directory + "/stdout"); }
std::string EngineProcess::standardError() const { return readFile (directory + "/stderr"); }

bool EngineProcess::waitForOutput (const std::string& text, std::chrono::milliseconds timeout, bool inStandardError) const
{
    return Polling::eventually ([&] { return (inStandardError ? standardError() : standardOutput()).find (text) != std::string::npos; },
                                Polling::Pause {}, timeout);
}
