#pragma once
// The engine's command-line options, named once, and how they are read: every option stands in
// an argument of its own. Start-up reads them on the message thread; nothing here keeps state.

#include <juce_core/juce_core.h>

namespace vantorel
{

/** Each option as "--long|-s" (or only one form); the table in docs/operations.md lists them. */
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
    // Read before the engine starts: they print and exit.
    inline constexpr const char* help = "--help|-h";
    inline constexpr const char* version = "--version";

    struct Entry
    {
        const char* names;
        bool takesValue;
        enum class Kind { text, port, processId } kind = Kind::text;
        const char* valueName = "";   // in the usage text
        const char* effect = "";
    };

    /** Every option the engine understands; anything else on its command line is unknown. */
    inline constexpr Entry all[] {
        { logFile, true, Entry::Kind::text, "FILE", "write the log to this file (relative to the working directory)" },
        { verbose, false, Entry::Kind::text, "", "log everything (level verbose)" },
        { invisible, false, Entry::Kind::text, "", "do not show the main window; its close button then hides it" },
        { parentProcess, true, Entry::Kind::processId, "PID", "quit when that process is no longer the engine's parent" },
        { audioSettings, true, Entry::Kind::text, "FILE", "read the audio device settings from this file and save them to it" },
        { config, true, Entry::Kind::text, "JSON", "the configuration: JSON text starting with {, or a file name" },
        { soundfont, true, Entry::Kind::text, "FILE", "default SoundFont (./FluidR3_GM.sf2, else Debian's)" },
        { publisherPort, true, Entry::Kind::port, "N", "TCP port of the publish socket (5561)" },
        { responderPort, true, Entry::Kind::port, "N", "TCP port of the request socket (5562)" },
        { bindAddress, true, Entry::Kind::text, "ADDR", "where both control sockets listen (127.0.0.1; * for all)" },
        { secretKey, true, Entry::Kind::text, "FILE", "the engine's CURVE secret key: both control sockets require CURVE" },
        { authorizedKeys, true, Entry::Kind::text, "DIR", "folder of the CURVE public keys of the clients served" },
        { insecureBind, false, Entry::Kind::text, "", "allow a non-loopback --bind-address without keys" },
        { help, false, Entry::Kind::text, "", "print this and exit" },
        { version, false, Entry::Kind::text, "", "print the version and exit" },
    };

    /** "Usage: Vantorel [options]" and a line for each option of the table. */
    juce::String usage();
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

} // namespace vantorel
