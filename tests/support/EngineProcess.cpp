#include "EngineProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

std::string EngineProcess::binary()
{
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
    char pattern[] = "/tmp/vantorel-test-XXXXXX";
    const char* made = mkdtemp (pattern);
    return made != nullptr ? made : "/tmp";
}

std::string EngineProcess::readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

EngineProcess::EngineProcess (Options options) : directory (makeTempDirectory())
{
    const std::string outPath = directory + "/stdout", errPath = directory + "/stderr";
    const std::string program = binary();

    processId = fork();
    if (processId == 0)
    {
        const int out = open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open ("/dev/null", O_RDONLY);
        dup2 (in, 0);
        dup2 (out, 1);
        dup2 (err, 2);
        for (const auto& name : options.unsetEnvironment)
            unsetenv (name.c_str());
        for (const auto& [name, value] : options.environment)
            setenv (name.c_str(), value.c_str(), 1);
        if (! options.workingDirectory.empty() && chdir (options.workingDirectory.c_str()) != 0)
            _exit (126);

        std::vector<char*> argv;
        argv.push_back (const_cast<char*> (program.c_str()));
        for (auto& argument : options.arguments)
            argv.push_back (argument.data());
        argv.push_back (nullptr);
        execv (program.c_str(), argv.data());
        _exit (127);
    }
}

EngineProcess::~EngineProcess()
{
    if (isRunning())
    {
        sendSignal (SIGKILL);
        waitForExit (std::chrono::seconds (5));
    }
}

std::optional<int> EngineProcess::waitForExit (std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! exitCode.has_value())
    {
        int status = 0;
        const int result = waitpid (processId, &status, WNOHANG);
        if (result == processId)
            exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -WTERMSIG (status);
        else if (result < 0 && errno != EINTR)
            exitCode = -1000;
        else if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return exitCode;
}

bool EngineProcess::isRunning()
{
    return processId > 0 && ! waitForExit (std::chrono::milliseconds (0)).has_value();
}

void EngineProcess::sendSignal (int signal)
{
    if (processId > 0 && ! exitCode.has_value())
        kill (processId, signal);
}

std::string EngineProcess::standardOutput() const { return readFile (directory + "/stdout"); }
std::string EngineProcess::standardError() const { return readFile (directory + "/stderr"); }

bool EngineProcess::waitForOutput (const std::string& text, std::chrono::milliseconds timeout, bool inStandardError) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto output = inStandardError ? standardError() : standardOutput();
        if (output.find (text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
}
