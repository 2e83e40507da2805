#pragma once
// The engine's log: levels, the level filter and lines that begin with the UTC time. Any thread
// but the audio thread (a line is formatted, allocated and handed to the current juce::Logger).

#include <juce_core/juce_core.h>

#include <string>

namespace vantorel
{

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

} // namespace vantorel
