#pragma once
// Small shared helpers: the log function with its level filter, integer parsing
// of option values and JSON string quoting. Callable from any thread except where
// noted; none of them may be called on the audio thread (they format and allocate).

#include <juce_core/juce_core.h>

#include <ostream>
#include <string>
#include <string_view>

enum logLevel
{
    logFatal = 0,
    logError = 1,
    logWarning = 2,
    logInfo = 3,
    logDebug = 4,
    logVerbose = 5
};

/** Exit codes of the engine process; the README lists them. */
enum ExitCode
{
    exitNormally = 0,              // also after a configuration error, which is logged
    exitCannotBind = 3,            // a control socket could not be bound
    exitAnotherInstance = 4,       // another engine is running on this machine
    exitStartupFailure = 5         // start-up failed in an unforeseen way (a socket or device exception)
};

/** Written only while the application initialises, before other threads run. */
extern logLevel currentLogLevel;

void setLogLevel (logLevel level);
/** Called after every setLogLevel, for a library that must be told which levels to format. */
void followLogLevel (void (*follower)());

/** Writes "YYYY-MM-DD HH:MM:SS  text" to the current juce::Logger when level <= currentLogLevel. */
void writeToLog (const juce::String& text, logLevel level);

/** Writes the text to the current juce::Logger as it is: no level filter, no time prefix. */
void writeRawToLog (const juce::String& text);

/** The current UTC time as "%F %T" (19 characters). */
std::string utcTimestamp();

/** Empty text gives the default; otherwise the text's leading integer (no digits gives 0). */
int stringToInt (const juce::String& text, int defaultValue);

/** JSON string form: quotes, backslashes and control characters escaped, other bytes as they are. */
void quote (std::ostream& out, std::string_view text);
std::string quote (std::string_view text);

/** The command line as juce::ArgumentList reads options, but with every argument kept
    exactly as given (juce::ArgumentList would trim and unquote them). */
juce::ArgumentList argumentListFrom (const juce::StringArray& arguments);

/** Whether an option ("--long|-s") is given. Each option stands in its own argument: a long one
    as "--long" or "--long=value", a short one as exactly "-s" (letters are never combined, so a
    value such as "-1" or "-abc" never counts as the options -a, -b or -c). */
bool hasOption (const juce::ArgumentList& arguments, const char* options);

/** The value of an option ("--long|-s"), or empty when the option is absent or has none. A short
    option takes the next argument when that does not begin with a minus sign. */
juce::String optionValue (const juce::ArgumentList& arguments, const char* options);

/** What is wrong with the engine's command line, one clear line per fault naming the option and
    its value: unknown arguments, options that want a value and have none, and port or process
    numbers that are not whole numbers. Start-up goes on; the options keep their documented
    meaning (a port that is not a number leaves the port as it was, and so on). */
juce::StringArray commandLineProblems (const juce::ArgumentList& arguments);

namespace juce { class MidiMessage; }

/** A juce::MidiMessage packed as the wire form of MIDI: byte 0 | byte 1 << 8 | byte 2 << 16,
    bytes past the message's size read as 0; the top byte (detune) is always 0. */
std::uint32_t midiMessageToInteger (const juce::MidiMessage& message);

#include <juce_audio_basics/juce_audio_basics.h>

/** Copies each field of the update that is 0 or more into the current set; negative fields
    leave theirs as they were. No allocation: the audio thread applies reverb settings with it. */
void mergeReverbParameters (juce::Reverb::Parameters& current, const juce::Reverb::Parameters& update) noexcept;
