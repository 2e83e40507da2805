#pragma once
// The engine's command-line options, named once, and how they are read: every option stands in
// an argument of its own. Start-up reads them on the message thread; nothing here keeps state.

#include <juce_core/juce_core.h>

/** Each option as "--long|-s" (or only one form); the README's table lists them. */
namespace EngineOption
{
    inline constexpr const char* logFile = "--log-file|-l";
    inline constexpr const char* verbose = "--verbose|-v";
    inline constexpr const char* invisible = "--invisible|-i";
    inline constexpr const char* parentProcess = "-f";
    inline constexpr const char* audioSettings = "--audio-settings|-a";
    inline constexpr const char* config = "--config|-c";
    inline constexpr const char* soundfont = "--soundfont|-s";
    inline constexpr const char* publisherPort = "--pub-port|-p";
    inline constexpr const char* responderPort = "--req-port|-r";
    inline constexpr const char* bindAddress = "--bind-address";
    inline constexpr const char* secretKey = "--secret-key";
    inline constexpr const char* authorizedKeys = "--authorized-keys";
    inline constexpr const char* insecureBind = "--insecure-bind";

    struct Entry
    {
        const char* names;
        bool takesValue;
        enum class Kind { text, port, processId } kind = Kind::text;
    };

    /** Every option the engine understands; anything else on its command line is unknown. */
    inline constexpr Entry all[] {
        { logFile, true },
        { verbose, false },
        { invisible, false },
        { parentProcess, true, Entry::Kind::processId },
        { audioSettings, true },
        { config, true },
        { soundfont, true },
        { publisherPort, true, Entry::Kind::port },
        { responderPort, true, Entry::Kind::port },
        { bindAddress, true },
        { secretKey, true },
        { authorizedKeys, true },
        { insecureBind, false },
    };
}

/** The command line as juce::ArgumentList reads options, but with every argument kept
    exactly as given (juce::ArgumentList would trim and unquote them). */
juce::ArgumentList argumentListFrom (const juce::StringArray& arguments);

/** Where an option stands among the arguments and the value it was given. */
struct OptionMatch
{
    int index = -1;        // of the argument that names the option; -1 when absent
    juce::String value;
};

/** Finds an option ("--long|-s"): a long one as "--long" or "--long=value", a short one as
    exactly "-s" taking the next argument as its value when that does not begin with a minus
    sign (letters are never combined, so "-1" or "-abc" never counts as options). */
OptionMatch findOption (const juce::ArgumentList& arguments, const char* options);

/** Whether the option is given. */
bool hasOption (const juce::ArgumentList& arguments, const char* options);

/** The option's value, or empty when the option is absent or has none. */
juce::String optionValue (const juce::ArgumentList& arguments, const char* options);
