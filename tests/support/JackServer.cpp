#include "JackServer.h"

#include "ChildProcess.h"

#include <unistd.h>

JackServer::JackServer (std::string name, std::chrono::seconds startTimeout) : serverName (std::move (name))
{
    ChildProcess::Options server;
    server.arguments = { "jackd", "-r", "-n", serverName, "-d", "dummy",
                         "-r", std::to_string (sampleRate), "-p", std::to_string (periodFrames), "-C", "4", "-P", "2" };
    server.environment = { { "JACK_NO_AUDIO_RESERVATION", "1" } };
    processId = ChildProcess::spawn (server);
    if (processId <= 0)
        return;

    ChildProcess::Options waiter;
    waiter.arguments = { "jack_wait", "-s", serverName, "-w", "-t", std::to_string (startTimeout.count()) };
    waiter.dieWithParent = false;
    const int waiterId = ChildProcess::spawn (waiter);
    running = waiterId > 0 && ChildProcess::waitForExit (waiterId, startTimeout + std::chrono::seconds (5)) == 0;
}

JackServer::~JackServer()
{
    ChildProcess::stop (processId, std::chrono::seconds (10));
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
