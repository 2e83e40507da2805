#include "JackServer.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
    /** Runs a program with its output discarded; returns its pid, or -1. The child dies with
        the thread that started it, so that no server outlives a killed test run. */
    int spawn (std::vector<std::string> arguments, bool dieWithParent)
    {
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back (argument.data());
        argv.push_back (nullptr);

        const int parent = getpid();
        const int pid = fork();
        if (pid == 0)
        {
            if (dieWithParent)
            {
                prctl (PR_SET_PDEATHSIG, SIGTERM);
                if (getppid() != parent)
                    _exit (125);
            }
            const int null = open ("/dev/null", O_RDWR);
            dup2 (null, 0);
            dup2 (null, 1);
            dup2 (null, 2);
            setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
            execvp (argv[0], argv.data());
            _exit (127);
        }
        return pid;
    }

    int waitForExit (int pid, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            int status = 0;
            const int result = waitpid (pid, &status, WNOHANG);
            if (result == pid)
                return WIFEXITED (status) ? WEXITSTATUS (status) : -WTERMSIG (status);
            if (result < 0 || std::chrono::steady_clock::now() >= deadline)
                return -1000;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }
}

JackServer::JackServer (std::string name, std::chrono::seconds startTimeout) : serverName (std::move (name))
{
    processId = spawn ({ "jackd", "-r", "-n", serverName, "-d", "dummy",
                         "-r", std::to_string (sampleRate), "-p", std::to_string (periodFrames), "-C", "4", "-P", "2" },
                       true);
    if (processId <= 0)
        return;

    const int waiter = spawn ({ "jack_wait", "-s", serverName, "-w", "-t", std::to_string (startTimeout.count()) }, false);
    running = waiter > 0 && waitForExit (waiter, startTimeout + std::chrono::seconds (5)) == 0;
}

JackServer::~JackServer()
{
    if (processId <= 0)
        return;
    kill (processId, SIGTERM);
    if (waitForExit (processId, std::chrono::seconds (10)) == -1000)
    {
        kill (processId, SIGKILL);
        waitForExit (processId, std::chrono::seconds (5));
    }
}

std::map<std::string, std::string> JackServer::clientEnvironment() const
{
    return { { "JACK_DEFAULT_SERVER", serverName }, { "JACK_NO_AUDIO_RESERVATION", "1" } };
}

JackServer& JackServer::shared()
{
    static JackServer server ("vantorel-e2e-" + std::to_string (getpid()));
    return server;
}
