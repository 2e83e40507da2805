/*
 * Starts a program as a child with redirected streams, and ends or awaits it within a time limit.
 * The pid from spawn goes to waitForExit, which polls and reaps, or to stop, which uses that wait
 * between SIGTERM and SIGKILL. A collected exit status frees the pid for reuse, so it must not be
 * passed in again.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ChildProcess
{
    int spawn (const Options& options)
    {
        // Everything the child needs is made before fork: afterwards it only calls what is safe.
        auto arguments = options.arguments;
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back (argument.data());
        argv.push_back (nullptr);

        // One shared descriptor shares one offset; opening the file twice would let the streams
        // overwrite each other.
        const bool sameFile = options.standardError == options.standardOutput;
        const int parent = getpid();
        const int pid = fork();
        if (pid != 0)
            return pid;

        if (options.dieWithParent)
        {
            prctl (PR_SET_PDEATHSIG, SIGTERM);
            // A parent that died before prctl sends no signal, but the changed parent pid shows
            // it.
            if (getppid() != parent)
                _exit (125);
        }
        const int in = open (options.standardInput.c_str(), O_RDONLY);
        const int out = open (options.standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = sameFile ? out : open (options.standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2 (in, 0);
        dup2 (out, 1);
        dup2 (err, 2);
        for (const auto& name : options.unsetEnvironment)
            unsetenv (name.c_str());
        for (const auto& [name, value] : options.environment)
            setenv (name.c_str(), value.c_str(), 1);
        if (! options.workingDirectory.empty() && chdir (options.workingDirectory.c_str()) != 0)
            _exit (126);
        execvp (argv[0], argv.data());
        // Reached only when execvp fails.
        _exit (127);
    }

    std::optional<int> waitForExit (int pid, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            int status = 0;
            const int result = waitpid (pid, &status, WNOHANG);
            // Exit code 3 gives 3; death by SIGKILL gives -9.
            if (result == pid)
                return WIFEXITED (status) ? WEXITSTATUS (status) : -WTERMSIG (status);
            if ((result < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }

    void stop (int pid, std::chrono::milliseconds grace)
    {
        // A failed fork gives -1, and kill with 0 or -1 would signal whole groups of processes.
        if (pid <= 0)
            return;
        kill (pid, SIGTERM);
        if (! waitForExit (pid, grace))
        {
            kill (pid, SIGKILL);
            waitForExit (pid, std::chrono::seconds (5));
        }
    }
}
