#pragma once
// A headless PipeWire of the tests' own, as a desktop runs it but with no sound card: a session
// D-Bus started for it, the daemon and WirePlumber (which links ALSA streams to the default
// sink) with their own XDG_RUNTIME_DIR and configuration, and a null sink that drives the graph
// at 48 kHz in periods of 256 samples. JACK clients reach it through PipeWire's JACK library
// (the process's LD_LIBRARY_PATH). The daemon can be stopped and started again; everything
// ends with the object (and with a killed test run).

#include <chrono>
#include <map>
#include <string>

class PipeWireServer
{
public:
    PipeWireServer();
    ~PipeWireServer();

    /** The daemon and WirePlumber run, and the null sink is in the graph. */
    bool isRunning() const noexcept { return running; }

    /** Ends the daemon and WirePlumber (SIGTERM): the clients are told nothing. */
    void stopDaemon();
    /** Starts them again and waits until the null sink is back; false when it is not. */
    bool startDaemon();

    /** What a client process needs to find this PipeWire (the JACK library included). */
    std::map<std::string, std::string> clientEnvironment() const;
    /** Sets the same in this process, for the tests' own JACK clients. */
    void useInThisProcess() const;

    /** The JACK client name PipeWire gives the null sink. */
    static constexpr const char* sinkClient = "Null Output";
    static constexpr const char* jackLibraryFolder = "/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack";

    /** One for the whole test process, started on first use. */
    static PipeWireServer& shared();

private:
    bool waitForSink (std::chrono::milliseconds timeout) const;

    std::string directory, runtimeDirectory, busAddress;
    int busPid = -1, daemonPid = -1, sessionManagerPid = -1;
    bool running = false;

    PipeWireServer (const PipeWireServer&) = delete;
    PipeWireServer& operator= (const PipeWireServer&) = delete;
};
