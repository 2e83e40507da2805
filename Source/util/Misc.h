#pragma once
// Small shared helpers: the log function with its level filter, integer parsing
// and JSON string quoting. Callable from any thread except where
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

/** Written only while the application initialises, before other threads run. */
extern logLevel currentLogLevel;

void setLogLevel (logLevel level);
/** Called after every setLogLevel, for a library that must be told which levels to format. */
void followLogLevel (void (*follower)());

/** Writes "YYYY-MM-DD HH:MM:SS  text" to the current juce::Logger when level <= currentLogLevel;
    every line of a text of several lines gets the time. */
void writeToLog (const juce::String& text, logLevel level);

/** Writes the text, with the time before each line, to the current juce::Logger whatever the level. */
void writeRawToLog (const juce::String& text);

/** The current UTC time as "%F %T" (19 characters). */
std::string utcTimestamp();

/** The text with "YYYY-MM-DD HH:MM:SS  " (now, UTC) before each of its lines. */
juce::String withTimestamps (const juce::String& text);
/** Whether the line begins with such a time and its two blanks. */
bool startsWithTimestamp (const juce::String& line);

/** Empty text gives the default; otherwise the text's leading integer (no digits gives 0). */
int stringToInt (const juce::String& text, int defaultValue);

/** JSON string form: quotes, backslashes and control characters escaped, other bytes as they are. */
void quote (std::ostream& out, std::string_view text);
std::string quote (std::string_view text);

#include <juce_audio_basics/juce_audio_basics.h>

/** Copies each field of the update that is 0 or more into the current set; negative fields
    leave theirs as they were. No allocation: the audio thread applies reverb settings with it. */
void mergeReverbParameters (juce::Reverb::Parameters& current, const juce::Reverb::Parameters& update) noexcept;
