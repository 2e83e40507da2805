/*
 * Checks the command line in two passes that share one flag per argument. The first looks up each
 * known option, flags what it accounts for and tests its value; the second reports whatever stayed
 * unflagged. Option faults therefore come before unknown arguments.
 */
#include "app/CommandLineProblems.h"

#include "util/CommandLine.h"

#include <vector>

namespace vantorel
{

namespace
{
    bool isWholeNumber (const juce::String& text)
    {
        // The empty test is needed because containsOnly is true for empty text; a sign or space
        // fails.
        return text.isNotEmpty() && text.containsOnly ("0123456789");
    }
}

juce::StringArray commandLineProblems (const juce::ArgumentList& arguments)
{
    juce::StringArray problems;
    std::vector<bool> understood (static_cast<size_t> (arguments.size()), false);

    for (const auto& option : EngineOption::all)
    {
        const auto match = findOption (arguments, option.names);
        if (match.index < 0)
            continue;

        const auto& name = arguments[match.index].text;
        understood[static_cast<size_t> (match.index)] = true;
        if (! option.takesValue)
            continue;

        const bool separateValue = ! name.startsWith ("--");
        // In "-x 80" the value is its own argument and would otherwise be reported as unknown;
        // "--x=80" is a single argument.
        if (separateValue && match.value.isNotEmpty())
            understood[static_cast<size_t> (match.index) + 1] = true;

        const auto shown = name.upToFirstOccurrenceOf ("=", false, false);
        if (match.value.isEmpty())
        {
            // For "-x -5" the value is empty although an argument follows; -5 stays unflagged
            // here.
            const bool nextLooksLikeValue = separateValue && match.index + 1 < arguments.size();
            problems.add ("Option " + shown + " has no value"
                          + (nextLooksLikeValue ? " (" + arguments[match.index + 1].text + " begins with a minus sign, so it is not taken as one)"
                                                : juce::String()));
        }
        else if (option.kind == EngineOption::Entry::Kind::port && ! isWholeNumber (match.value))
        {
            problems.add ("Option " + shown + " is not a port number: " + match.value);
        }
        else if (option.kind == EngineOption::Entry::Kind::processId && ! isWholeNumber (match.value))
        {
            problems.add ("Option " + shown + " is not a process ID: " + match.value);
        }
    }

    for (int i = 0; i < arguments.size(); ++i)
        if (! understood[static_cast<size_t> (i)])
            problems.add ("Unknown command-line argument: " + arguments[i].text);

    return problems;
}

} // namespace vantorel
