#pragma once
// The faults of the engine's command line, told to the user at start-up (message thread).

#include <juce_core/juce_core.h>

namespace vantorel
{

/** What is wrong with the engine's command line, one clear line per fault naming the option and
    its value: unknown arguments, options that want a value and have none, and port or process
    numbers that are not whole numbers. Start-up goes on; the options keep their documented
    meaning (a port that is not a number leaves the port as it was, and so on). */
juce::StringArray commandLineProblems (const juce::ArgumentList& arguments);

} // namespace vantorel
