// The engine's command line as a host writes it: one option per argument, values that never
// swallow the options after them, and one clear line for every fault.
#include "app/CommandLineProblems.h"
#include "util/CommandLine.h"
#include "util/Misc.h"

#include <gtest/gtest.h>

using namespace vantorel;

namespace
{
    juce::ArgumentList commandLine (juce::StringArray arguments) { return argumentListFrom (arguments); }
}

TEST (CommandLine, OptionValuesNeverSwallowTheOptionsAfterThem)
{
    // The value "" stands for two outcomes, an absent option and one that is there without a
    // value, so `present` tells them apart. With "-r", "-1" the option is found, yet its value is
    // "", because -1 begins with a minus sign and is not taken as one.
    struct Case { juce::StringArray arguments; const char* option; bool present; const char* value; };
    // Long names must match whole: --log-filename is not --log-file. Only the first equals sign
    // divides name from value, so "--log-file=a=b" gives "a=b".
    const Case cases[] = {
        { { "-r", "-1", "--log-file=x.log" }, "--log-file|-l", true, "x.log" },
        { { "-r", "-1", "-l", "x.log" }, "--log-file|-l", true, "x.log" },
        { { "-r", "-1", "-l", "x.log" }, "--req-port|-r", true, "" },
        { { "-p", "-abc" }, "--audio-settings|-a", false, "" },      // no combined letters: -abc is not -a
        { { "-p", "-abc" }, "--config|-c", false, "" },
        { { "-il" }, "--invisible|-i", false, "" },
        { { "-i", "-l", "x.log" }, "--invisible|-i", true, "" },
        { { "--log-file=a=b" }, "--log-file|-l", true, "a=b" },
        { { "--log-filename=x" }, "--log-file|-l", false, "" },
        { { "-f", "abc" }, "-f", true, "abc" },
        { { "-c", "{}", "-v" }, "--config|-c", true, "{}" },
        { { "-c", "-v" }, "--config|-c", true, "" },
        { { "-c", "-v" }, "--verbose|-v", true, "" },
    };
    for (const auto& c : cases)
    {
        const auto arguments = commandLine (c.arguments);
        // The trace names the row, as both checks below run for each row and a failure would
        // otherwise not tell which one it was.
        SCOPED_TRACE (c.arguments.joinIntoString (" ") + " / " + c.option);
        EXPECT_EQ (hasOption (arguments, c.option), c.present);
        EXPECT_EQ (optionValue (arguments, c.option), juce::String (c.value));
    }
}

TEST (CommandLine, EveryFaultGivesOneLineNamingTheOptionAndItsValue)
{
    // An empty `problems` list means that the arguments are accepted. The lists are compared
    // whole, so the number of lines, their wording and their order all count.
    struct Case { juce::StringArray arguments; juce::StringArray problems; };
    // One mistake can give two lines: after "-r", "-1" the option lacks its value, and the -1 left
    // over is then an unknown argument itself. A process ID of 0 passes, while "abc" is refused.
    const Case cases[] = {
        { { "-i", "-v", "-p", "7000", "--req-port=7001", "-f", "12", "-l", "x.log", "-c", "{}", "-s", "a.sf2", "-a", "s.xml", "--bind-address=*" }, {} },
        { { "-r", "-1", "--log-file=x.log" },
          { "Option -r has no value (-1 begins with a minus sign, so it is not taken as one)", "Unknown command-line argument: -1" } },
        { { "-p", "abc" }, { "Option -p is not a port number: abc" } },
        { { "--pub-port=12x" }, { "Option --pub-port is not a port number: 12x" } },
        { { "-f", "abc" }, { "Option -f is not a process ID: abc" } },
        { { "-f", "0" }, {} },
        { { "-l" }, { "Option -l has no value" } },
        { { "--config=" }, { "Option --config has no value" } },
        { { "--colour", "red" }, { "Unknown command-line argument: --colour", "Unknown command-line argument: red" } },
        { { "-il" }, { "Unknown command-line argument: -il" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (commandLineProblems (commandLine (c.arguments)), c.problems) << c.arguments.joinIntoString (" ");
}
