#pragma once
// A private JACK server with the dummy driver (no sound card), started for end-to-end tests
// and stopped with them, so that the engine opens a real audio device whose output the tests
// can capture. The server dies with the test process even when that is killed.

#include <chrono>
#include <map>
#include <string>

class JackServer
{
public:
    struct Options
    {
        /** jackd and its clients' process threads with FIFO scheduling, as on an audio machine
            (benchmarks; the tests keep the ordinary scheduler). Ignored where not granted. */
        bool realtime = false;
        /** jackd's output, e.g. for the lines naming clients late; none when empty. */
        std::string logFile;
        /** jackd -v: the log also names every client that opens and closes. */
        bool verbose = false;
        int rate = 48000;
    };

    /** Starts jackd under the given name and waits until it serves; isRunning tells whether it does. */
    JackServer (std::string name, Options options, std::chrono::seconds startTimeout = std::chrono::seconds (10));
    explicit JackServer (std::string name);
    ~JackServer();

    /** SIGTERM, then waits: true when the server ended by itself within the grace period
        (it is killed otherwise). Afterwards it is not running. */
    bool stop (std::chrono::milliseconds grace);

    bool isRunning() const noexcept { return running; }
    bool isRealtime() const noexcept { return realtime; }
    const std::string& name() const noexcept { return serverName; }

    /** What a client process needs to find this server (and not to ask for a sound card). */
    std::map<std::string, std::string> clientEnvironment() const;

    /** One server for the whole test process, started on first use. */
    static JackServer& shared();

    /** Whether this process may give a thread FIFO scheduling (root, or an rtprio limit). */
    static bool realtimeGranted();

    static constexpr int sampleRate = 48000;
    static constexpr int periodFrames = 256;

private:
    std::string serverName;
    int processId = -1;
    bool running = false, realtime = false;

    JackServer (const JackServer&) = delete;
    JackServer& operator= (const JackServer&) = delete;
};
