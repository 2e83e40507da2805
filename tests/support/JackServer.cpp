/*
 * Runs jackd with the dummy driver as a child process: the constructor blocks until jack_wait
 * confirms that it serves, and stop or the destructor ends it. A failed start throws nothing and
 * leaves the running flag false, so that has to be checked before clients open.
 */
#include "JackServer.h"

#include "ChildProcess.h"

#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

JackServer::JackServer (std::string name, Options options, std::chrono::seconds startTimeout)
    : serverName (std::move (name)), realtime (options.realtime && realtimeGranted())
{
    ChildProcess::Options server;
    server.arguments = { "jackd" };
    if (options.verbose)
        server.arguments.push_back ("-v");
    if (realtime)
        server.arguments.insert (server.arguments.end(), { "-R", "-P", "70" });
    else
        server.arguments.push_back ("-r");
    // jackd reads -P by position: before -d it is the real-time priority, after the driver name
    // the number of playback ports.
    server.arguments.insert (server.arguments.end(), { "-n", serverName, "-d", "dummy", "-r", std::to_string (options.rate),
                                                       "-p", std::to_string (periodFrames), "-C", "4", "-P", "2" });
    server.environment = { { "JACK_NO_AUDIO_RESERVATION", "1" } };
    if (! options.logFile.empty())
        server.standardOutput = server.standardError = options.logFile;
    processId = ChildProcess::spawn (server);
    if (processId <= 0)
        return;

    ChildProcess::Options waiter;
    waiter.arguments = { "jack_wait", "-s", serverName, "-w", "-t", std::to_string (startTimeout.count()) };
    waiter.dieWithParent = false;
    const int waiterId = ChildProcess::spawn (waiter);
    // The extra 5 s let jack_wait reach its own timeout and report failure first.
    running = waiterId > 0 && ChildProcess::waitForExit (waiterId, startTimeout + std::chrono::seconds (5)) == 0;
}

JackServer::JackServer (std::string name) : JackServer (std::move (name), Options {}) {}

JackServer::~JackServer()
{
    ChildProcess::stop (processId, std::chrono::seconds (10));
}

bool JackServer::stop (std::chrono::milliseconds grace)
{
    // kill with -1 would signal every process this user may signal, so an unstarted or already
    // stopped server must return here.
    if (processId <= 0)
        return false;
    kill (processId, SIGTERM);
    const bool ended = ChildProcess::waitForExit (processId, grace).has_value();
    if (! ended)
        ChildProcess::stop (processId, std::chrono::seconds (0));
    processId = -1;
    running = false;
    return ended;
}

std::map<std::string, std::string> JackServer::clientEnvironment() const
{
    return { { "JACK_DEFAULT_SERVER", serverName }, { "JACK_NO_AUDIO_RESERVATION", "1" } };
}

bool JackServer::realtimeGranted()
{
    bool granted = false;
    // Trying the policy on a separate thread leaves the caller's own scheduling unchanged.
    std::thread probe ([&granted]
    {
        sched_param parameters {};
        parameters.sched_priority = 10;
        granted = pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters) == 0;
    });
    probe.join();
    return granted;
}

JackServer& JackServer::shared()
{
    // The process id keeps test processes that run side by side on separate servers.
    static JackServer server ("vantorel-e2e-" + std::to_string (getpid()));
    return server;
}
