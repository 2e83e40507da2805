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

void writeToLog (const juce::String& text, logLevel level)
{
    if (level > currentLogLevel)
        return;

    juce::Logger::writeToLog (juce::String (utcTimestamp()) + "  " + text);
}

void writeRawToLog (const juce::String& text)
{
    juce::Logger::writeToLog (text);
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

juce::ArgumentList argumentListFrom (const juce::StringArray& arguments)
{
    juce::ArgumentList list ({}, juce::StringArray());
    for (const auto& argument : arguments)
        if (argument.isNotEmpty())
            list.arguments.add ({ argument });
    return list;
}

namespace
{
    struct OptionMatch
    {
        int index = -1;        // of the argument that names the option
        juce::String value;
    };

    /** juce::ArgumentList would read "-il" as both -i and -l, and so a value like "-abc" as three
        options: here every option is one argument of its own. */
    OptionMatch findOption (const juce::ArgumentList& arguments, const char* options)
    {
        const auto names = juce::StringArray::fromTokens (options, "|", {});
        for (int i = 0; i < arguments.size(); ++i)
        {
            const auto& text = arguments[i].text;
            for (const auto& name : names)
            {
                if (name.startsWith ("--"))
                {
                    if (text == name)
                        return { i, {} };
                    if (text.startsWith (name + "="))
                        return { i, text.fromFirstOccurrenceOf ("=", false, false) };
                }
                else if (text == name)
                {
                    const bool hasValue = i + 1 < arguments.size() && ! arguments[i + 1].text.startsWithChar ('-');
                    return { i, hasValue ? arguments[i + 1].text : juce::String() };
                }
            }
        }
        return {};
    }

    struct OptionSpec
    {
        const char* names;
        bool takesValue;
        enum class Kind { text, port, processId } kind = Kind::text;
    };

    constexpr OptionSpec engineOptions[] {
        { "--log-file|-l", true },
        { "--verbose|-v", false },
        { "--invisible|-i", false },
        { "-f", true, OptionSpec::Kind::processId },
        { "--audio-settings|-a", true },
        { "--config|-c", true },
        { "--soundfont|-s", true },
        { "--pub-port|-p", true, OptionSpec::Kind::port },
        { "--req-port|-r", true, OptionSpec::Kind::port },
        { "--bind-address", true },
    };

    bool isWholeNumber (const juce::String& text)
    {
        return text.isNotEmpty() && text.containsOnly ("0123456789");
    }
}

bool hasOption (const juce::ArgumentList& arguments, const char* options)
{
    return findOption (arguments, options).index >= 0;
}

juce::String optionValue (const juce::ArgumentList& arguments, const char* options)
{
    return findOption (arguments, options).value;
}

juce::StringArray commandLineProblems (const juce::ArgumentList& arguments)
{
    juce::StringArray problems;
    std::vector<bool> understood (static_cast<size_t> (arguments.size()), false);

    for (const auto& option : engineOptions)
    {
        const auto match = findOption (arguments, option.names);
        if (match.index < 0)
            continue;

        const auto& name = arguments[match.index].text;
        understood[static_cast<size_t> (match.index)] = true;
        if (! option.takesValue)
            continue;

        const bool separateValue = ! name.startsWith ("--");
        if (separateValue && match.value.isNotEmpty())
            understood[static_cast<size_t> (match.index) + 1] = true;

        const auto shown = name.upToFirstOccurrenceOf ("=", false, false);
        if (match.value.isEmpty())
        {
            const bool nextLooksLikeValue = separateValue && match.index + 1 < arguments.size();
            problems.add ("Option " + shown + " has no value"
                          + (nextLooksLikeValue ? " (" + arguments[match.index + 1].text + " begins with a minus sign, so it is not taken as one)"
                                                : juce::String()));
        }
        else if (option.kind == OptionSpec::Kind::port && ! isWholeNumber (match.value))
        {
            problems.add ("Option " + shown + " is not a port number: " + match.value);
        }
        else if (option.kind == OptionSpec::Kind::processId && ! isWholeNumber (match.value))
        {
            problems.add ("Option " + shown + " is not a process ID: " + match.value);
        }
    }

    for (int i = 0; i < arguments.size(); ++i)
        if (! understood[static_cast<size_t> (i)])
            problems.add ("Unknown command-line argument: " + arguments[i].text);

    return problems;
}

std::uint32_t midiMessageToInteger (const juce::MidiMessage& message)
{
    const auto* raw = message.getRawData();
    const int size = message.getRawDataSize();
    std::uint32_t packed = 0;
    for (int i = 0; i < std::min (size, 3); ++i)
        packed |= static_cast<std::uint32_t> (raw[i]) << (8 * i);
    return packed;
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
