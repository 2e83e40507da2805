#include "util/Misc.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <sstream>
#include <vector>

logLevel currentLogLevel = logInfo;

namespace
{
    void (*logLevelFollower)() = nullptr;
}

void setLogLevel (logLevel level)
{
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

int stringToInt (const juce::String& text, int defaultValue)
{
    if (text.isEmpty())
        return defaultValue;

    return text.getIntValue();
}

void quote (std::ostream& out, std::string_view text)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    out << '"';
    for (const char c : text)
    {
        switch (c)
        {
            case '"':  out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\n': out << "\\n"; break;
            case '\r': out << "\\r"; break;
            case '\t': out << "\\t"; break;
            case '\b': out << "\\b"; break;
            case '\f': out << "\\f"; break;
            default:
                if (static_cast<unsigned char> (c) < 0x20)
                    out << "\\u00" << hexDigits[(c >> 4) & 0xf] << hexDigits[c & 0xf];
                else
                    out << c;
        }
    }
    out << '"';
}

std::string quote (std::string_view text)
{
    std::ostringstream out;
    quote (out, text);
    return out.str();
}

void mergeReverbParameters (juce::Reverb::Parameters& current, const juce::Reverb::Parameters& update) noexcept
{
    const auto merge = [] (float& field, float value) { if (value >= 0.0f) field = value; };
    merge (current.roomSize, update.roomSize);
    merge (current.damping, update.damping);
    merge (current.wetLevel, update.wetLevel);
    merge (current.dryLevel, update.dryLevel);
    merge (current.width, update.width);
    merge (current.freezeMode, update.freezeMode);
}
