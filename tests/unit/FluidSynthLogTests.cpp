// FluidSynth's log in the engine's log: its levels, and repeats collapsed into one count.
#include "synths/FluidSynthLog.h"
#include "LogCapture.h"
#include "synths/SoundfontAudioSource.h"
#include "util/Log.h"

#include <gtest/gtest.h>

#include <fluidsynth.h>

#include <regex>
#include <thread>

using namespace vantorel;

namespace
{
    // Sets the engine's log level for a scope and puts the old one back at its end, so one test's
    // level does not reach the next.
    struct ScopedLogLevel
    {
        // The old level is stored in the initializer, before the body overwrites it.
        explicit ScopedLogLevel (logLevel level) : previous (currentLogLevel) { setLogLevel (level); }
        ~ScopedLogLevel() { setLogLevel (previous); }
        logLevel previous;
    };

    /** The number of times a text was logged: once for its own line, plus every "repeated N times". */
    std::uint64_t timesLogged (const LogCapture& log, const std::string& text)
    {
        // A line with the text followed by a count of 999 stands for 999 further messages, which
        // makes 1000 together with the line for the text itself.
        const std::regex repeated ("FluidSynth: " + text + " \\.\\.\\. repeated ([0-9]+) times");
        std::uint64_t total = 0;
        for (const auto& line : log.linesWith ("FluidSynth: " + text))
        {
            std::smatch match;
            if (line == "FluidSynth: " + text)
                ++total;
            else if (std::regex_match (line, match, repeated))
                total += std::stoull (match[1]);
            else
                ADD_FAILURE() << line;
        }
        return total;
    }
}

TEST (FluidSynthLog, RepeatsFromAnotherThreadAreCountedAndWrittenOnce)
{
    // Declared before the routing, so it is destroyed after it and still captures what the routing
    // writes at its end.
    LogCapture log;
    const auto routing = FluidSynthLog::acquire();

    // Logs from a thread of its own, as a synth would while it renders. The second text must not
    // be swallowed by the count of the first.
    std::thread audioLike ([]
    {
        for (int i = 0; i < 1000; ++i)
            fluid_log (FLUID_WARN, "Ringbuffer full, try increasing synth.polyphony!");
        fluid_log (FLUID_ERR, "another text %d", 7);
    });
    // Joined before the flush, so all 1001 messages have been handed over when the lines are
    // written.
    audioLike.join();
    routing->flush();

    EXPECT_EQ (timesLogged (log, "Ringbuffer full, try increasing synth.polyphony!"), 1000u);
    EXPECT_EQ (log.linesWith ("FluidSynth: Ringbuffer full, try increasing synth.polyphony!").front(),
               "FluidSynth: Ringbuffer full, try increasing synth.polyphony!") << "the text itself first";
    // How many lines the count is spread over depends on when it is written out, so only an upper
    // limit is checked; the exact sum is checked above.
    EXPECT_LE (log.linesWith ("Ringbuffer full").size(), 12u) << "collapsed, not a line per repeat";
    EXPECT_EQ (log.linesWith ("FluidSynth: another text 7").size(), 1u);
}

TEST (FluidSynthLog, LevelsMatchTheEngineLevels)
{
    LogCapture log;
    const auto routing = FluidSynthLog::acquire();
    {
        ScopedLogLevel warningsAndWorse (logWarning);
        fluid_log (FLUID_PANIC, "panic text");
        fluid_log (FLUID_ERR, "error text");
        fluid_log (FLUID_WARN, "warning text");
        fluid_log (FLUID_INFO, "info text");
        fluid_log (FLUID_DBG, "debug text");
        // Flushed inside the scope, while the level under test still applies.
        routing->flush();
    }
    for (const char* shown : { "panic text", "error text", "warning text" })
        EXPECT_EQ (log.linesWith (std::string ("FluidSynth: ") + shown).size(), 1u) << shown;
    for (const char* hidden : { "info text", "debug text" })
        EXPECT_TRUE (log.linesWith (hidden).empty()) << hidden;
    {
        // Hidden levels have no function, so that FluidSynth does not even format them (it
        // would on the audio thread); the function given back is put back as it was.
        ScopedLogLevel warningsAndWorse (logWarning);
        for (const int level : { FLUID_INFO, FLUID_DBG })
        {
            // FluidSynth has no call that only reads a level's function. Setting a new one returns
            // the old one, so it is taken out for a moment.
            const auto function = fluid_set_log_function (level, nullptr, nullptr);
            EXPECT_EQ (function, nullptr) << "FluidSynth level " << level;
            fluid_set_log_function (level, function, nullptr);
        }
        // The counterpart: a level that is shown does have its function, so the null above is not
        // simply what is always returned.
        const auto warnings = fluid_set_log_function (FLUID_WARN, nullptr, nullptr);
        EXPECT_NE (warnings, nullptr);
        fluid_set_log_function (FLUID_WARN, warnings, nullptr);
    }

    {
        // Raising the level has to bring the function for info messages back. The single line
        // below is this message; the earlier one with the same text stays lost.
        ScopedLogLevel everything (logVerbose);
        fluid_log (FLUID_INFO, "info text");
        routing->flush();
    }
    EXPECT_EQ (log.linesWith ("FluidSynth: info text").size(), 1u);
}

TEST (FluidSynthLog, ManyDifferentTextsAtOnceAreCountedNotLost)
{
    LogCapture log;
    const auto routing = FluidSynthLog::acquire();
    // All hundred are logged before the one flush, so they compete for the same room.
    for (int i = 0; i < 100; ++i)
        fluid_log (FLUID_WARN, "distinct text %d", i);
    routing->flush();

    // Texts beyond the fixed room are counted: every one of the 100 is either written or counted.
    const auto written = log.linesWith ("FluidSynth: distinct text ").size();
    std::uint64_t counted = 0;
    const std::regex notice ("FluidSynth: ([0-9]+) more messages were not logged \\(too many different ones at once\\)");
    for (const auto& line : log.linesWith (" more messages were not logged"))
    {
        std::smatch match;
        // Stops the test if the line has another form, because the number is read from the match
        // below.
        ASSERT_TRUE (std::regex_match (line, match, notice)) << line;
        counted += std::stoull (match[1]);
    }
    // Shows that the room really ran out; with room for all hundred texts the sum below would say
    // nothing about the overflow.
    EXPECT_GT (counted, 0u);
    EXPECT_EQ (written + counted, 100u);
}

TEST (FluidSynthLog, SynthsKeepTheRoutingWhileTheyLive)
{
    LogCapture log;
    // A weak pointer watches the routing without keeping it alive.
    std::weak_ptr<FluidSynthLog> seen;
    {
        SoundfontAudioSource synth (juce::File ("/usr/share/sounds/sf2/TimGM6mb.sf2"), 256);
        // The shared pointer returned here is gone at the end of the statement, so on the next
        // line only the synth can be keeping the routing alive.
        seen = FluidSynthLog::acquire();
        EXPECT_FALSE (seen.expired());
        fluid_log (FLUID_WARN, "while a synth lives");
    }
    EXPECT_TRUE (seen.expired()) << "the last synth ends the routing";
    // Nothing calls flush here: the message waits until the routing ends and must be written then.
    EXPECT_EQ (log.linesWith ("FluidSynth: while a synth lives").size(), 1u) << "written when it ends";
}
