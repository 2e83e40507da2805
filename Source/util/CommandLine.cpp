/*
 * Turns the raw arguments into a list, looks options up in it and prints the option table as help.
 * hasOption and optionValue both go through findOption, which scans afresh at each call, so the
 * matching rules live in one place.
 */
#include "util/CommandLine.h"

namespace vantorel
{

juce::ArgumentList argumentListFrom (const juce::StringArray& arguments)
{
    juce::ArgumentList list ({}, juce::StringArray());
    // Empty arguments are left out, so indexes count positions in this list: in { "", "-v" } the
    // option is at 0.
    for (const auto& argument : arguments)
        if (argument.isNotEmpty())
            list.arguments.add ({ argument });
    return list;
}

OptionMatch findOption (const juce::ArgumentList& arguments, const char* options)
{
    // juce::ArgumentList would read "-il" as both -i and -l, and so a value like "-abc" as
    // three options: here every option is one argument of its own.
    const auto names = juce::StringArray::fromTokens (options, "|", {});
    // The earliest argument wins, whichever form it uses: "-p 1 --pub-port=2" gives 1.
    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& text = arguments[i].text;
        for (const auto& name : names)
        {
            if (name.startsWith ("--"))
            {
                // A bare long option never takes the next argument as its value.
                if (text == name)
                    return { i, {} };
                // Cuts at the first equals sign, so "--config=a=b" gives "a=b".
                if (text.startsWith (name + "="))
                    return { i, text.fromFirstOccurrenceOf ("=", false, false) };
            }
            else if (text == name)
            {
                // "-l run.log" gives "run.log"; "-l -v", or "-l" at the end, gives an empty value.
                const bool hasValue = i + 1 < arguments.size() && ! arguments[i + 1].text.startsWithChar ('-');
                return { i, hasValue ? arguments[i + 1].text : juce::String() };
            }
        }
    }
    return {};
}

bool hasOption (const juce::ArgumentList& arguments, const char* options)
{
    return findOption (arguments, options).index >= 0;
}

juce::String optionValue (const juce::ArgumentList& arguments, const char* options)
{
    return findOption (arguments, options).value;
}

juce::String EngineOption::usage()
{
    juce::String text ("Usage: Vantorel [options]\n");
    for (const auto& option : all)
    {
        juce::StringArray forms;
        // "--log-file|-l" becomes "--log-file=FILE, -l FILE".
        for (const auto& name : juce::StringArray::fromTokens (option.names, "|", {}))
            forms.add (name + (option.takesValue ? (name.startsWith ("--") ? "=" : " ") + juce::String (option.valueName) : juce::String()));
        text << "  " << forms.joinIntoString (", ").paddedRight (' ', 32) << " " << option.effect << "\n";
    }
    return text;
}

} // namespace vantorel
