// Start-up and resident memory of the real engine against `fluidsynth` loading the same
// General MIDI bank. Prints figures only:
//   start-up:  from starting the engine process to the reply to its first served request
//              (after the start-up discard period), with the default synths and with none;
//              the anchor is `fluidsynth -ni -F` rendering an empty MIDI file with the bank,
//              start to exit;
//   phases:    when the engine prints its PID (libraries loaded, JUCE up), when it prints
//              "Initialization finished" (synths, devices, sockets), and its first served request
//              less the protocol's own waits, against `fluidsynth` started on the same JACK
//              server with the bank answering a command of its shell, and `fluidsynth --version`
//              (its libraries alone); the banks' share is the default synths' start less none's;
//   memory:    the engine's resident set once it has served that request, default
//              configuration, less the JACK server's shared segments that every JACK client
//              maps (printed too), against the resident peak of that `fluidsynth` run, which
//              opens no JACK client;
//   start-up includes the protocol's own waits: 250 ms for subscribers to connect after the
//              publisher binds, then 100 ms in which requests are answered "discarded".
//   JACK clients: the clients of the engine that a verbose JACK server saw open while one engine
//              started (no synths) and served its first request.
// Each figure is the median of the runs. The engine runs against a JACK dummy server of its
// own; run this while no other engine runs. Arguments: --runs N (default 3).

#include "ControlClient.h"
#include "JackServer.h"
#include "ProcessMemory.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    // The bank the default "dls" synths open first.
    const char* const bank = "/usr/share/sounds/sf2/default-GM.sf2";

    double median (std::vector<double> values)
    {
        if (values.empty())
            return 0.0;
        std::sort (values.begin(), values.end());
        return values[values.size() / 2];
    }

    // The protocol's own waits: subscribers' time to connect after the publisher binds, then
    // the period in which requests are answered "discarded".
    constexpr double protocolWaits = 0.250 + 0.100;

    struct EngineStart
    {
        double seconds = 0.0, toPid = 0.0, toInitialised = 0.0;
        long residentKilobytes = 0, jackKilobytes = 0;
        bool ok = false;
    };

    EngineStart startEngine (const JackServer& server, const std::vector<std::string>& arguments)
    {
        EngineStart result;
        const auto start = Clock::now();
        const auto since = [start] { return std::chrono::duration<double> (Clock::now() - start).count(); };
        LiveEngine engine (arguments, server);

        // Standard output read every millisecond beside the request: when each line appeared.
        std::atomic<bool> served { false };
        std::thread watcher ([&]
        {
            while (! served.load() && (result.toPid == 0.0 || result.toInitialised == 0.0))
            {
                const auto output = engine.process().standardOutput();
                if (result.toPid == 0.0 && output.find ("PID ") != std::string::npos)
                    result.toPid = since();
                if (result.toInitialised == 0.0 && output.find ("Initialization finished") != std::string::npos)
                    result.toInitialised = since();
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });
        const bool answered = RequestClient (engine.ports.request).request (R"({"cmd":"version"})").has_value();
        result.seconds = since();
        served = true;
        watcher.join();
        if (answered)
        {
            result.residentKilobytes = residentKilobytes (engine.process().pid());
            result.jackKilobytes = jackSharedKilobytes (engine.process().pid());
            result.ok = engine.quit() == 0;
        }
        return result;
    }

    /** Start to exit of fluidsynth with these arguments, output thrown away. */
    double fluidsynthRun (const std::vector<std::string>& arguments)
    {
        const auto start = Clock::now();
        const pid_t pid = fork();
        if (pid == 0)
        {
            std::freopen ("/dev/null", "w", stdout);
            std::freopen ("/dev/null", "w", stderr);
            std::vector<char*> argv;
            for (const auto& argument : arguments)
                argv.push_back (const_cast<char*> (argument.c_str()));
            argv.push_back (nullptr);
            execvp (argv[0], argv.data());
            _exit (127);
        }
        int status = 0;
        waitpid (pid, &status, 0);
        return std::chrono::duration<double> (Clock::now() - start).count();
    }

    /** fluidsynth on the JACK server with the bank, from its start to the answer of its shell
        to a command given at once (it reads its shell once the bank is loaded); 0 on failure. */
    double fluidsynthShellAnswer (const JackServer& server)
    {
        int toShell[2], fromShell[2];
        if (pipe (toShell) != 0 || pipe (fromShell) != 0)
            return 0.0;
        const auto start = Clock::now();
        const pid_t pid = fork();
        if (pid == 0)
        {
            dup2 (toShell[0], 0);
            dup2 (fromShell[1], 1);
            std::freopen ("/dev/null", "w", stderr);
            close (toShell[1]);
            close (fromShell[0]);
            setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
            setenv ("JACK_NO_START_SERVER", "1", 1);
            execlp ("fluidsynth", "fluidsynth", "-a", "jack", "-n", "-q", bank, (char*) nullptr);
            _exit (127);
        }
        close (toShell[0]);
        close (fromShell[1]);
        const std::string command = "fonts\n";
        write (toShell[1], command.data(), command.size());

        std::string output;
        double answered = 0.0;
        char buffer[4096];
        while (answered == 0.0)
        {
            const auto n = read (fromShell[0], buffer, sizeof (buffer));
            if (n <= 0)
                break;
            output.append (buffer, (std::size_t) n);
            if (output.find ("default-GM") != std::string::npos)
                answered = std::chrono::duration<double> (Clock::now() - start).count();
        }
        const std::string quit = "quit\n";
        write (toShell[1], quit.data(), quit.size());
        close (toShell[1]);
        close (fromShell[0]);
        int status = 0;
        waitpid (pid, &status, 0);
        return answered;
    }

    struct ChildRun
    {
        double seconds = 0.0;
        long peakKilobytes = 0;
        bool ok = false;
    };

    ChildRun fluidsynthLoadingTheBank (const std::string& emptyMidiFile)
    {
        const auto start = Clock::now();
        const pid_t pid = fork();
        if (pid == 0)
        {
            std::freopen ("/dev/null", "w", stdout);
            std::freopen ("/dev/null", "w", stderr);
            execlp ("fluidsynth", "fluidsynth", "-ni", "-F", "/dev/null", "-T", "raw", "-r", "48000", bank, emptyMidiFile.c_str(), (char*) nullptr);
            _exit (127);
        }
        int status = 0;
        rusage usage {};
        wait4 (pid, &status, 0, &usage);
        return { std::chrono::duration<double> (Clock::now() - start).count(), usage.ru_maxrss,
                 WIFEXITED (status) && WEXITSTATUS (status) == 0 };
    }

    /** The clients named Vantorel... that one engine start opened on a verbose server of its own. */
    int jackClientsOfOneStart (const juce::File& directory)
    {
        const auto log = directory.getChildFile ("jackd.log");
        JackServer::Options options;
        options.logFile = log.getFullPathName().toStdString();
        options.verbose = true;
        const JackServer server { "vantorel-startup-clients-" + std::to_string (getpid()), options };
        if (! server.isRunning() || ! startEngine (server, { "-c", R"({"synths":0})" }).ok)
            return -1;
        int clients = 0;
        for (const auto& line : juce::StringArray::fromLines (log.loadFileAsString()))
            if (line.contains ("ClientExternalOpen") && line.fromFirstOccurrenceOf ("name = ", false, false).startsWith ("Vantorel"))
                ++clients;
        return clients;
    }

    juce::File writeEmptyMidiFile (const juce::File& directory)
    {
        juce::MidiMessageSequence track;
        track.addEvent (juce::MidiMessage::endOfTrack(), 0.0);
        juce::MidiFile midi;
        midi.setTicksPerQuarterNote (960);
        midi.addTrack (track);
        const auto file = directory.getChildFile ("empty.mid");
        juce::FileOutputStream out (file);
        midi.writeTo (out);
        return file;
    }
}

int main (int argc, char** argv)
{
    int runs = 3;
    for (int i = 1; i < argc; ++i)
        if (std::string (argv[i]) == "--runs" && i + 1 < argc)
            runs = std::max (1, std::atoi (argv[++i]));

    const JackServer server { "vantorel-startup-" + std::to_string (getpid()), JackServer::Options { true, {} } };
    if (! server.isRunning())
    {
        std::fprintf (stderr, "JACK dummy server did not start\n");
        return 1;
    }

    const auto directory = juce::File::createTempFile ("startup-bench");
    directory.createDirectory();
    const auto emptyMidi = writeEmptyMidiFile (directory).getFullPathName().toStdString();

    std::vector<double> withSynths, withoutSynths, engineMemory, engineOwnMemory, fluidsynthTime, fluidsynthMemory;
    std::vector<double> toPid, toInitialised, bareToInitialised, engineOwn, fluidsynthShell, fluidsynthLibraries;
    bool ok = true;
    for (int run = 0; run < runs; ++run)
    {
        const auto fluid = fluidsynthLoadingTheBank (emptyMidi);
        const auto shell = fluidsynthShellAnswer (server);
        const auto libraries = fluidsynthRun ({ "fluidsynth", "--version" });
        const auto defaults = startEngine (server, {});
        const auto bare = startEngine (server, { "-c", R"({"synths":0})" });
        ok = ok && fluid.ok && defaults.ok && bare.ok && shell > 0.0;
        fluidsynthTime.push_back (fluid.seconds);
        fluidsynthMemory.push_back ((double) fluid.peakKilobytes);
        fluidsynthShell.push_back (shell);
        fluidsynthLibraries.push_back (libraries);
        withSynths.push_back (defaults.seconds);
        engineMemory.push_back ((double) defaults.residentKilobytes);
        engineOwnMemory.push_back ((double) (defaults.residentKilobytes - defaults.jackKilobytes));
        withoutSynths.push_back (bare.seconds);
        toPid.push_back (defaults.toPid);
        toInitialised.push_back (defaults.toInitialised);
        bareToInitialised.push_back (bare.toInitialised);
        engineOwn.push_back (defaults.seconds - protocolWaits);
    }
    const int jackClients = jackClientsOfOneStart (directory);
    ok = ok && jackClients >= 0;
    directory.deleteRecursively();

    std::printf ("%d runs, bank %s (median of each)%s\n", runs, bank, ok ? "" : "  (a run failed)");
    std::printf ("start-up to the first served request, default synths: %7.3f s\n", median (withSynths));
    std::printf ("start-up to the first served request, no synths:      %7.3f s\n", median (withoutSynths));
    std::printf ("fluidsynth -ni -F loading the bank, start to exit:    %7.3f s\n", median (fluidsynthTime));
    std::printf ("resident memory, default configuration: %7.1f MB, of which the JACK server's shared segments %.1f MB;\n"
                 "  the engine's own %7.1f MB; fluidsynth with the bank (no JACK): %7.1f MB peak\n",
                 median (engineMemory) / 1024.0, (median (engineMemory) - median (engineOwnMemory)) / 1024.0,
                 median (engineOwnMemory) / 1024.0, median (fluidsynthMemory) / 1024.0);

    std::printf ("JACK clients the engine opened while it started:       %7d\n", jackClients);
    std::printf ("phases, default synths: PID printed (libraries, JUCE) %.3f s; \"Initialization finished\" %.3f s "
                 "(with no synths %.3f s: the banks take %.3f s); first served request less the protocol's waits (%.2f s) %.3f s\n",
                 median (toPid), median (toInitialised), median (bareToInitialised), median (toInitialised) - median (bareToInitialised),
                 protocolWaits, median (engineOwn));
    std::printf ("fluidsynth -a jack with the bank answering its shell: %.3f s; fluidsynth --version (its libraries): %.3f s\n",
                 median (fluidsynthShell), median (fluidsynthLibraries));

    // For scripts/bench: key, our figure, the anchor's.
    std::printf ("bench-row startup.own %.4f %.4f\n", median (engineOwn), median (fluidsynthShell));
    std::printf ("bench-row startup.libraries %.4f %.4f\n", median (toPid), median (fluidsynthLibraries));
    std::printf ("bench-row startup.banks %.4f %.4f\n", median (toInitialised) - median (bareToInitialised),
                 median (fluidsynthShell) - median (fluidsynthLibraries));
    std::printf ("bench-row startup.synths %.4f %.4f\n", median (withSynths), median (fluidsynthTime));
    std::printf ("bench-row startup.bare %.4f %.4f\n", median (withoutSynths), median (fluidsynthTime));
    std::printf ("bench-row memory.default %.1f %.1f\n", median (engineOwnMemory) / 1024.0, median (fluidsynthMemory) / 1024.0);
    std::printf ("bench-row startup.jackclients %d -\n", jackClients);
    return ok ? 0 : 1;
}
