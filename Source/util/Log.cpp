/*
 * Stamps text with the UTC time and hands it to the current juce::Logger; writeToLog filters by
 * level first, writeRawToLog does not. The level and the single follower are plain globals without
 * a lock, so set them before other threads log.
 */
#include "util/Log.h"

#include <algorithm>
#include <array>
#include <ctime>

namespace vantorel
{

logLevel currentLogLevel = logInfo;

namespace
{
    void (*logLevelFollower)() = nullptr;
}

void setLogLevel (logLevel level)
{
    // Stored before the call, so a follower that reads currentLogLevel sees the new level.
    currentLogLevel = level;
    if (logLevelFollower != nullptr)
        logLevelFollower();
}

void followLogLevel (void (*follower)())
{
    logLevelFollower = follower;
}

std::string utcTimestamp()
{
    const std::time_t now = std::time (nullptr);
    std::tm utc {};
    gmtime_r (&now, &utc);
    std::array<char, 32> text {};
    const auto length = std::strftime (text.data(), text.size(), "%F %T", &utc);
    return std::string (text.data(), length);
}

// Trailing line breaks go first, so "a\nb\n" gives two stamped lines and no empty third.
juce::String withTimestamps (const juce::String& text)
{
    const auto stamp = juce::String (utcTimestamp()) + "  ";
    if (! text.containsAnyOf ("\r\n"))
        return stamp + text;
    // One entry still, so that another thread's line never lands between its lines.
    return stamp + juce::StringArray::fromLines (text.trimCharactersAtEnd ("\r\n")).joinIntoString ("\n" + stamp);
}

bool startsWithTimestamp (const juce::String& line)
{
    static constexpr char pattern[] = "0000-00-00 00:00:00  ";
    if (line.length() < (int) sizeof (pattern) - 1)
        return false;
    // A 0 in the pattern accepts any digit, so only the shape is checked: month 99 passes.
    for (int i = 0; i < (int) sizeof (pattern) - 1; ++i)
        if (pattern[i] == '0' ? ! juce::CharacterFunctions::isDigit (line[i]) : line[i] != (juce::juce_wchar) pattern[i])
            return false;
    return true;
}

void writeToLog (const juce::String& text, logLevel level)
{
    if (level > currentLogLevel)
        return;

    juce::Logger::writeToLog (withTimestamps (text));
}

void writeRawToLog (const juce::String& text)
{
    juce::Logger::writeToLog (withTimestamps (text));
}

} // namespace vantorel
