// The engine process from the outside: start-up lines, logging, quitting.
#include "EngineProcess.h"
#include "EngineVersion.h"
#include "ProjectPages.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <regex>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
    // Appends -p and -r with a freshly picked TCP port for each, so engines started by these tests
    // do not depend on a fixed port being free. The pairs go last: whatever option ends the
    // caller's list is followed by "-p".
    std::vector<std::string> withPorts (std::vector<std::string> arguments)
    {
        arguments.push_back ("-p");
        arguments.push_back (std::to_string (freeTcpPort()));
        arguments.push_back ("-r");
        arguments.push_back (std::to_string (freeTcpPort()));
        return arguments;
    }

    // Call this once the start-up output is complete, that is after an exit or a wait. rfind with
    // position 0 matches solely at the very start, so nothing may be printed before the title and
    // the PID line. The second check also holds for runs that end with code 2: "Initialization
    // finished" is expected even when start-up fails.
    void expectStartupLines (const EngineProcess& engine)
    {
        const auto out = engine.standardOutput();
        EXPECT_EQ (out.rfind (EngineVersion::title + "\nPID " + std::to_string (engine.pid()) + "\n", 0), 0u) << out;
        EXPECT_NE (out.find ("Initialization finished\n"), std::string::npos) << out;
    }

    /** A log line: UTC "YYYY-MM-DD HH:MM:SS", two blanks, the text. */
    bool hasLogLine (const std::string& log, const std::string& text)
    {
        // Static, so the pattern is compiled once and not on every call.
        static const std::regex stamp ("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}  ");
        std::istringstream lines (log);
        for (std::string line; std::getline (lines, line);)
        {
            // getline removes the "\n" but leaves a "\r", which would spoil the exact comparison
            // below.
            if (! line.empty() && line.back() == '\r')
                line.pop_back();
            // The stamp takes 10 characters for the date, 1 blank, 8 for the time and 2 blanks, so
            // the text starts at 21. The regex has to be tested first: it guarantees those 21
            // characters, without which substr would throw on a short line. The rest must equal
            // the text entirely; a line that merely contains it does not count.
            if (std::regex_search (line, stamp) && line.substr (21) == text)
                return true;
        }
        return false;
    }
}

TEST (Startup, HelpAndVersionPrintAndExitWithoutStartingAnEngine)
{
    for (const char* option : { "--help", "-h", "--version" })
    {
        EngineProcess engine ({ { option } });
        ASSERT_EQ (engine.waitForExit (5s), 0) << option;
        EXPECT_EQ (engine.standardError(), "") << option;
        // Anchored to a line start, so a "PID" in the middle of a usage line is not taken for the
        // start-up line.
        EXPECT_FALSE (std::regex_search (engine.standardOutput(), std::regex ("(^|\n)PID [0-9]"))) << option << ": an engine started";
    }

    EngineProcess version ({ { "--version" } });
    ASSERT_EQ (version.waitForExit (5s), 0);
    EXPECT_EQ (version.standardOutput(), EngineVersion::title + "\n");

    // The usage names every option of the documented option table, in both its forms.
    EngineProcess help ({ { "-i", "--help" } });
    // Help is asked for behind another option here, so it has to work in a later position too.
    ASSERT_EQ (help.waitForExit (5s), 0);
    const auto usage = help.standardOutput();
    EXPECT_EQ (usage.rfind ("Usage: Vantorel [options]\n", 0), 0u) << usage;
    // The capture starts after a backtick and stops at the first character that is neither a dash
    // nor a lower-case letter: `--log-file=FILE` yields --log-file.
    static const std::regex optionName ("`(-[-a-z]+)");
    int options = 0;
    // The search for the bar starts at 1 to skip the row's leading one; the next bar found closes
    // the first cell and the one after it the second. Names mentioned in later cells are therefore
    // ignored. In the usage a name must stand between a blank and one of " =,", so --log would not
    // pass merely because --log-file is listed.
    for (const auto& line : ProjectPages::tableRows ("| Option | Short |"))
        for (std::sregex_iterator name (line.cbegin(), line.cbegin() + (long) line.find ('|', line.find ('|', 1) + 1), optionName), end; name != end; ++name, ++options)
            EXPECT_TRUE (std::regex_search (usage, std::regex (" " + (*name)[1].str() + "[ =,]"))) << (*name)[1] << " is not in the usage:\n" << usage;
    // Without this count, an empty table would let the loop above pass without checking anything.
    // It counts names, not rows: ten rows with a long and a short form make 20.
    EXPECT_GE (options, 20) << "the option table was not found in the README or docs/";
}

TEST (Startup, ParentWatchdogQuitsWhenTheTrackedProcessIsNotTheParent)
{
    // The engine's parent is this test process, not process 1, so the watchdog has to end the run
    // by itself; no signal is sent.
    EngineProcess engine ({ withPorts ({ "--invisible", "-f", "1" }) });
    ASSERT_EQ (engine.waitForExit (20s), 0);
    expectStartupLines (engine);
    EXPECT_TRUE (hasLogLine (engine.standardError(), "juce::Process parent (1) seems to have terminated, quitting")) << engine.standardError();
    EXPECT_TRUE (hasLogLine (engine.standardError(), "Quitting..."));
}

TEST (Startup, WatchdogKeepsQuietWhileTheParentLives)
{
    // getpid() is the engine's real parent. The -v is needed for the "Process to track" line,
    // which a run without it does not log.
    EngineProcess engine ({ withPorts ({ "-i", "-f", std::to_string (getpid()), "-v" }) });
    ASSERT_TRUE (engine.waitForOutput ("Initialization finished", 20s));
    EXPECT_TRUE (engine.isRunning());
    EXPECT_TRUE (hasLogLine (engine.standardError(), "Process to track: " + std::to_string (getpid())));
    // With the parent alive nothing else ends this engine, so the test has to.
    engine.sendSignal (SIGTERM);
    EXPECT_EQ (engine.waitForExit (20s), 0);
}

TEST (Startup, ConfigurationErrorIsLoggedAndTheEngineExitsWithCodeTwo)
{
    EngineProcess engine ({ withPorts ({ "-i", "-c", R"({"numPlaybackSlots": 20})" }) });
    // Code 2 tells a failed start from an orderly quit, which gives 0.
    ASSERT_EQ (engine.waitForExit (20s), 2);
    expectStartupLines (engine);
    EXPECT_TRUE (hasLogLine (engine.standardError(), "20 is too big, must be <= 16 (numPlaybackSlots: 20)")) << engine.standardError();
}

TEST (Startup, BadOptionsEndStartUpWithTheirErrorText)
{
    // Each text is the whole log line after the stamp. The -c argument may be a path or the JSON
    // itself: "/no/such/config.json" is reported as a missing file, "{broken" as a parse error.
    // The lone -a gets "-p" behind it from withPorts, and must still be reported as lacking its
    // file name.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        { { "-c", "/no/such/config.json" }, "/no/such/config.json does not exist" },
        { { "--soundfont=/no/such.sf2" }, "/no/such.sf2 does not exist" },
        { { "-c", "{\"synths\": [{\"drumChannels\": [\"9\"]}]}" }, "must be an array of integers (drumChannels: \"9\")" },
        { { "-c", "{broken" }, "JSON parse error" },
        { { "-a" }, "--audio-settings needs a file name" },
        { { "-c", R"({"synths":[{"type":"soundfont","soundfontPath":"/etc/hostname"}]})" }, "Could not load soundfont /etc/hostname" },
        { { "-c", R"({"synths":[{"type":"soundfont","soundfontPath":"/no/such.sf2"}]})" }, "File does not exist (soundfontPath: \"/no/such.sf2\")" },
    };
    for (const auto& [arguments, text] : cases)
    {
        auto all = arguments;
        all.insert (all.begin(), "-i");
        EngineProcess engine ({ withPorts (all) });
        ASSERT_EQ (engine.waitForExit (20s), 2) << text;
        expectStartupLines (engine);
        EXPECT_TRUE (hasLogLine (engine.standardError(), text)) << engine.standardError();
    }
}

TEST (Startup, AMissingSoundFontEndsStartUpWithOneLineNamingIt)
{
    // In both cases the synth has no path of its own, so the missing file comes from the default,
    // set once by option and once in the configuration.
    for (const auto& options : std::vector<std::vector<std::string>> {
             { "--soundfont=/no/such.sf2", "-c", R"({"synths":[{"type":"soundfont"}]})" },
             { "-c", R"({"defaultSoundfontPath":"/no/such.sf2","synths":[{"type":"soundfont"}]})" } })
    {
        auto all = options;
        all.insert (all.begin(), "-i");
        EngineProcess engine ({ withPorts (all) });
        ASSERT_EQ (engine.waitForExit (20s), 2) << options[0];
        const auto log = engine.standardError();
        std::istringstream lines (log);
        int naming = 0;
        // Counts lines, not occurrences: a line naming the file twice still adds 1, while a second
        // message about it makes the test fail.
        for (std::string line; std::getline (lines, line);)
            naming += line.find ("/no/such.sf2") != std::string::npos ? 1 : 0;
        EXPECT_EQ (naming, 1) << log;
    }
}

TEST (Startup, ASoundFontSynthWithoutAPathTakesTheWorkingDirectorysBankElseDebians)
{
    const auto directory = EngineProcess::makeTempDirectory();
    // Runs one engine from start to exit and returns its log, read after the exit so that it is
    // complete. The checks inside are EXPECT because a fatal ASSERT returns without a value, which
    // a lambda returning a string does not allow.
    const auto start = [&]
    {
        auto engine = std::make_unique<EngineProcess> (EngineProcess::Options { withPorts ({ "-i", "-c", R"({"synths":[{"type":"soundfont"}]})" }),
                                                                                 {}, { "DISPLAY" }, directory });
        EXPECT_TRUE (engine->waitForOutput ("Initialization finished", 20s));
        engine->sendSignal (SIGTERM);
        EXPECT_EQ (engine->waitForExit (20s), 0);
        return engine->standardError();
    };
    // This run has to come before the link is made, while the directory still holds no bank.
    EXPECT_TRUE (hasLogLine (start(), "Loaded soundfont /usr/share/sounds/sf2/FluidR3_GM.sf2"));

    // The link has the name the engine looks for but leads to a different bank; the log must show
    // the link's path, not its target.
    ASSERT_EQ (symlink ("/usr/share/sounds/sf2/TimGM6mb.sf2", (directory + "/FluidR3_GM.sf2").c_str()), 0);
    EXPECT_TRUE (hasLogLine (start(), "Loaded soundfont " + directory + "/FluidR3_GM.sf2"));
    // remove_all deletes the link itself and does not follow it, so the installed bank stays.
    std::filesystem::remove_all (directory);
}

TEST (Startup, LogFileReceivesTimestampedLines)
{
    const auto directory = EngineProcess::makeTempDirectory();
    // The log file name is relative, and the engine is expected to resolve it against this
    // directory. The -f 1 makes it quit unaided.
    EngineProcess engine ({ withPorts ({ "-i", "--log-file=engine.log", "-f", "1" }), {}, { "DISPLAY" }, directory });
    ASSERT_EQ (engine.waitForExit (20s), 0);

    const auto path = directory + "/engine.log";
    EXPECT_NE (engine.standardOutput().find ("Logging to " + path + "\n"), std::string::npos) << engine.standardOutput();
    const auto log = EngineProcess::readFile (path);
    EXPECT_TRUE (hasLogLine (log, "Quitting...")) << log;
    EXPECT_TRUE (hasLogLine (log, "juce::Process parent (1) seems to have terminated, quitting")) << log;
    // The announcement is looked for on standard error, whereas the later messages above are
    // looked for in the file.
    EXPECT_TRUE (hasLogLine (engine.standardError(), "juce::Logger set to " + path)) << "announced on the default logger";
}

TEST (Startup, UnwritableLogFileFallsBackToTheDefaultLogger)
{
    // No ordinary file can be created under /proc, whatever the user's rights. The path is still
    // announced on standard output, and the run still ends with 0.
    EngineProcess engine ({ withPorts ({ "-i", "-l", "/proc/vantorel-engine.log", "-f", "1" }) });
    ASSERT_EQ (engine.waitForExit (20s), 0);
    EXPECT_NE (engine.standardOutput().find ("Logging to /proc/vantorel-engine.log\n"), std::string::npos);
    EXPECT_TRUE (hasLogLine (engine.standardError(), "ERROR: specified log file is not writable!"));
    EXPECT_TRUE (hasLogLine (engine.standardError(), "Quitting..."));
}

TEST (Startup, VerboseShowsTheCommandLineAndTheTrackedProcess)
{
    {
        EngineProcess quiet ({ withPorts ({ "-i", "-f", "abc" }) });
        ASSERT_TRUE (quiet.waitForOutput ("Initialization finished", 20s));
        quiet.sendSignal (SIGTERM);
        ASSERT_EQ (quiet.waitForExit (20s), 0);
        // Absence is checked after the exit, since a line could still arrive while the engine
        // runs.
        EXPECT_EQ (quiet.standardError().find ("Command line: "), std::string::npos);
        EXPECT_EQ (quiet.standardError().find ("Process to track: "), std::string::npos);
    }
    EngineProcess verbose ({ withPorts ({ "-i", "--verbose", "-f", "0" }) });
    ASSERT_TRUE (verbose.waitForOutput ("Initialization finished", 20s));
    EXPECT_TRUE (verbose.isRunning()) << "-f 0 starts no watchdog";
    verbose.sendSignal (SIGTERM);
    ASSERT_EQ (verbose.waitForExit (20s), 0);
    // The two blanks are the end of the stamp. A plain search is used because the rest of the line
    // contains ports that differ from run to run.
    EXPECT_NE (verbose.standardError().find ("  Command line: "), std::string::npos);
    EXPECT_TRUE (hasLogLine (verbose.standardError(), "Process to track: 0"));
}

TEST (Startup, TerminationSignalsQuitInOrder)
{
    // Left unhandled, each of these signals would end the process at once, so the "Quitting..."
    // line shows that the engine caught it. Every signal needs an engine of its own, as the
    // previous one has exited.
    for (const int signal : { SIGTERM, SIGHUP, SIGINT })
    {
        EngineProcess engine ({ withPorts ({ "-i" }) });
        ASSERT_TRUE (engine.waitForOutput ("Initialization finished", 20s));
        engine.sendSignal (signal);
        EXPECT_EQ (engine.waitForExit (20s), 0) << "signal " << signal;
        EXPECT_TRUE (hasLogLine (engine.standardError(), "Quitting...")) << "signal " << signal;
    }
}
