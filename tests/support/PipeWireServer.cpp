/*
 * Builds a private PipeWire session in a temporary directory: first a D-Bus session bus, then the
 * daemon and WirePlumber, which find each other through the environment that clients also get. The
 * server counts as running once jack_lsp lists the null sink's port. The bus lives as long as the
 * object, while the daemon pair can be stopped and started again in between.
 */
#include "PipeWireServer.h"

#include "ChildProcess.h"
#include "EngineProcess.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
    // The graph runs at a fixed rate and period, as the JACK dummy server of the other tests.
    const char* const configuration = R"(context.properties = {
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum = 256
    default.clock.min-quantum = 256
    default.clock.max-quantum = 256
}
context.objects = [
    { factory = adapter
      args = {
          factory.name = support.null-audio-sink
          node.name = "vantorel-null-sink"
          node.description = "Null Output"
          media.class = "Audio/Sink"
          audio.position = "FL,FR"
          node.driver = true
          priority.session = 2000
      }
    }
]
)";
}

PipeWireServer::PipeWireServer() : directory (EngineProcess::makeTempDirectory())
{
    runtimeDirectory = directory + "/run";
    mkdir (runtimeDirectory.c_str(), 0700);
    // PipeWire merges drop-in files from this folder under XDG_CONFIG_HOME into its stock
    // configuration, so the path has to agree with the one in clientEnvironment.
    const juce::File config (directory + "/config/pipewire/pipewire.conf.d/vantorel-tests.conf");
    config.getParentDirectory().createDirectory();
    config.replaceWithText (configuration);

    // The bus prints its address and process id, and goes on in the background.
    const juce::File busOutput (directory + "/bus.txt");
    ChildProcess::Options bus;
    bus.arguments = { "dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1" };
    bus.standardOutput = busOutput.getFullPathName().toStdString();
    bus.dieWithParent = false;
    const int forker = ChildProcess::spawn (bus);
    // With --fork the launched process exits once the bus is up, so exit code 0 also means that
    // the address and process id are in the file.
    if (forker <= 0 || ChildProcess::waitForExit (forker, std::chrono::seconds (10)) != 0)
        return;
    const auto lines = juce::StringArray::fromLines (busOutput.loadFileAsString().trim());
    if (lines.size() < 2)
        return;
    // Both are stored before startDaemon, whose children receive the address in their environment.
    busAddress = lines[0].toStdString();
    busPid = lines[1].getIntValue();
    running = startDaemon();
}

PipeWireServer::~PipeWireServer()
{
    // The daemons go first because they use the bus, and the directory last because it holds their
    // logs and runtime files. The bus forked itself away and is no child of this process, so it is
    // signalled by the process id it printed.
    stopDaemon();
    if (busPid > 0)
        kill (busPid, SIGTERM);
    juce::File (directory).deleteRecursively();
}

std::map<std::string, std::string> PipeWireServer::clientEnvironment() const
{
    const char* const path = std::getenv ("LD_LIBRARY_PATH");
    // PipeWire's JACK folder comes first so that it wins over a system libjack. The colon is added
    // only before a non-empty old value, since the loader takes an empty entry as the current
    // directory.
    return { { "XDG_RUNTIME_DIR", runtimeDirectory },
             { "XDG_CONFIG_HOME", directory + "/config" },
             { "DBUS_SESSION_BUS_ADDRESS", busAddress },
             { "LD_LIBRARY_PATH", std::string (jackLibraryFolder) + (path != nullptr && *path != 0 ? std::string (":") + path : std::string()) },
             { "PIPEWIRE_LOG_SYSTEMD", "false" } };
}

void PipeWireServer::useInThisProcess() const
{
    // The loader reads LD_LIBRARY_PATH at program start, so setting it here would come too late
    // for this process. The other values replace existing ones and must be set before a JACK
    // client opens.
    for (const auto& [name, value] : clientEnvironment())
        if (name != "LD_LIBRARY_PATH")   // the test binary is started with it (CTest)
            setenv (name.c_str(), value.c_str(), 1);
}

bool PipeWireServer::startDaemon()
{
    const auto start = [&] (const char* program, const std::string& log)
    {
        ChildProcess::Options options;
        options.arguments = { program };
        options.environment = clientEnvironment();
        options.standardOutput = options.standardError = directory + "/" + log;
        return ChildProcess::spawn (options);
    };
    // Overwrites both process ids, so a running pair has to be stopped first or it can no longer
    // be ended from here.
    daemonPid = start ("pipewire", "pipewire.log");
    sessionManagerPid = start ("wireplumber", "wireplumber.log");
    running = daemonPid > 0 && sessionManagerPid > 0 && waitForSink (std::chrono::seconds (20));
    return running;
}

void PipeWireServer::stopDaemon()
{
    // WirePlumber is a client of the daemon and is therefore stopped before it.
    for (auto* pid : { &sessionManagerPid, &daemonPid })
    {
        ChildProcess::stop (*pid, std::chrono::seconds (5));
        *pid = -1;
    }
    running = false;
}

bool PipeWireServer::waitForSink (std::chrono::milliseconds timeout) const
{
    // jack_lsp through PipeWire's JACK lists the sink's ports once the daemon serves.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const juce::File listing (directory + "/ports.txt");
    // The deadline is checked only between rounds, so a jack_lsp started just before it can
    // prolong the wait by up to 5 s.
    while (std::chrono::steady_clock::now() < deadline)
    {
        ChildProcess::Options lsp;
        lsp.arguments = { "jack_lsp" };
        lsp.environment = clientEnvironment();
        lsp.standardOutput = listing.getFullPathName().toStdString();
        const int pid = ChildProcess::spawn (lsp);
        // jack_lsp can succeed before the sink exists, so the port name is checked too. Its client
        // part, sinkClient, has to match node.description in the configuration above.
        if (pid > 0 && ChildProcess::waitForExit (pid, std::chrono::seconds (5)) == 0
            && listing.loadFileAsString().contains (juce::String (sinkClient) + ":playback_FL"))
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return false;
}

PipeWireServer& PipeWireServer::shared()
{
    static PipeWireServer server;
    return server;
}
