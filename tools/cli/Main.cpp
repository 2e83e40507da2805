// vantorel-cli: try a running Vantorel engine from a shell. Parses the command line and hands
// each subcommand to its own translation unit; everything runs on the main thread.

#include "Cli.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <iostream>

namespace cli
{
    // Goes to standard error, so a command's standard output stays pure JSON lines or file text
    // when it is piped; std::endl flushes at once, so a complaint shows before the process exits.
    void complain (const std::string& text)
    {
        std::cerr << "vantorel-cli: " << text << std::endl;
    }
}

int main (int argc, char** argv)
{
    // The options below bind to these fields by reference, so the initial values in Endpoint are
    // the defaults, and capture_default_str copies them into the help text when the option is
    // added.
    cli::Endpoint endpoint;
    CLI::App app { "A command-line client for the Vantorel engine: send requests, listen to published messages, "
                   "play and bounce MIDI files, list devices, print the protocol's JSON Schema.\n"
                   "Exit codes: 0 success, 1 error reply, 2 no answer within the timeout, 3 bad command line or file, 130 interrupted.",
                   "vantorel-cli" };
    // Exactly one subcommand must be given, which is what lets the dispatch at the end treat its
    // last case as the only one left.
    app.require_subcommand (1);
    app.set_version_flag ("--version", "vantorel-cli " VANTOREL_VERSION, "Print the version and exit");
    // Must come before the add_subcommand calls: a subcommand copies this setting from its parent
    // when it is created.
    app.fallthrough();   // the connection options may also follow the subcommand
    app.add_option ("--host", endpoint.host, "Host the engine runs on")->capture_default_str();
    app.add_option ("--req-port", endpoint.requestPort, "The engine's request port")->capture_default_str()->check (CLI::Range (1, 65535));
    app.add_option ("--pub-port", endpoint.publishPort, "The engine's publish port")->capture_default_str()->check (CLI::Range (1, 65535));
    app.add_option ("--timeout", endpoint.timeoutMs, "Milliseconds to wait for a reply")->capture_default_str()->check (CLI::PositiveNumber);
    std::string serverKeyFile, clientKeyFile;
    auto* serverKey = app.add_option ("--server-key", serverKeyFile, "File with the engine's public key (Z85), when it requires CURVE");
    auto* clientKey = app.add_option ("--client-key", clientKeyFile, "File with this client's secret key (Z85), as keygen writes it");
    // Each key option requires the other, so they come as a pair or not at all, and the check
    // before the dispatch need only look at the server key.
    serverKey->needs (clientKey);
    clientKey->needs (serverKey);

    std::string request;
    bool noCheck = false;
    auto* send = app.add_subcommand ("send", "Send one JSON request and print the reply (exit 0 result, 1 error reply or a request that "
                                             "breaks the protocol schema, 2 no answer)");
    send->add_option ("request", request, "The request, e.g. '{\"cmd\":\"version\"}', or - for one request per line from standard input")->required();
    send->add_flag ("--no-check", noCheck, "Send the request even if it breaks the protocol schema");

    std::vector<std::string> kinds;
    // Zero means no limit: listen stops at a count only when it is above zero.
    int count = 0;
    auto* listen = app.add_subcommand ("listen", "Print published messages as JSON lines until Ctrl-C");
    listen->add_option ("kinds", kinds, "Only messages whose \"msg\" is one of these (e.g. time xrun rendering)");
    listen->add_option ("--count", count, "Stop after this many messages")->check (CLI::NonNegativeNumber);
    bool checkMessages = false;
    listen->add_flag ("--check", checkMessages, "Check every message printed against the protocol schema (exit 1 if one breaks it)");

    auto* schema = app.add_subcommand ("schema", "Print the protocol's JSON Schema (draft-04)");

    cli::PlayOptions playOptions;
    auto* play = app.add_subcommand ("play", "Play a standard MIDI file (format 0 or 1) on the engine; Ctrl-C stops it");
    play->add_option ("file", playOptions.midiFile, "The MIDI file")->required();
    play->add_option ("--synth", playOptions.synth, "Synth index; -1 plays on all synths")->capture_default_str()->check (CLI::Range (-1, 127));
    play->add_option ("--lead", playOptions.leadMs, "Milliseconds between the request and the first event")->capture_default_str()
        ->check (CLI::Range (0.0, 60000.0));
    // The play loop looks for due events about every 20 ms, so even the minimum of 100 leaves
    // several passes before an event's time comes.
    play->add_option ("--ahead", playOptions.aheadMs, "Milliseconds of events sent ahead of the engine's clock")->capture_default_str()
        ->check (CLI::Range (100.0, 60000.0));

    cli::BounceOptions bounceOptions;
    auto* bounce = app.add_subcommand ("bounce", "Render a standard MIDI file to a WAV file with the engine's bounce");
    bounce->add_option ("file", bounceOptions.midiFile, "The MIDI file")->required();
    bounce->add_option ("output", bounceOptions.outputFile, "The WAV file to write (must not exist)")->required();
    bounce->add_option ("--rate", bounceOptions.sampleRate, "Sample rate of the WAV file")->capture_default_str()->check (CLI::Range (11025.0, 192000.0));
    bounce->add_option ("--tail", bounceOptions.tailMs, "Milliseconds rendered after the last event")->capture_default_str()->check (CLI::NonNegativeNumber);
    bounce->add_option ("--synth", bounceOptions.synth, "Synth index; -1 plays on all synths")->capture_default_str()->check (CLI::Range (-1, 127));
    // Each use adds one entry to the vector; the text is not split into slot and path here but
    // handed to bounce as it stands.
    bounce->add_option ("--audio-file", bounceOptions.audioFiles, "SLOT=PATH: an audio file played in that slot from the start (repeatable)");

    app.add_subcommand ("devices", "Print the engine's audio and MIDI devices");

    std::string keyName;
    auto* keygen = app.add_subcommand ("keygen", "Write a new CURVE key pair: NAME.key (secret) and NAME.pub (public)");
    keygen->add_option ("name", keyName, "Path and name of the two files, without extension")->required();

    try
    {
        // Besides real mistakes, --help and --version also leave by throwing a ParseError, with
        // exit code 0.
        app.parse (argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        // A missing subcommand or request is reported before an unknown option: the unknown
        // option is the likelier fault, so it is named first.
        for (const auto& argument : app.remaining (true))
        {
            // A lone "-" (standard input) and negative numbers such as "-1" are values, not
            // options, so they are passed over; the exit code test keeps a help or version request
            // from being reported as a fault.
            if (argument.size() > 1 && argument[0] == '-' && ! std::isdigit ((unsigned char) argument[1]) && e.get_exit_code() != 0)
            {
                cli::complain ("unknown option " + argument + " (see --help)");
                return cli::localFailure;
            }
        }
        // app.exit prints the help, version or error text and returns CLI11's own code; any
        // nonzero one, such as 106 for a missing required argument, becomes 3.
        return app.exit (e) == 0 ? cli::success : cli::localFailure;
    }

    // Handled before the key files are read, since making a new pair needs neither the engine nor
    // existing keys.
    if (keygen->parsed())
        return cli::keygen (keyName);
    // Fills the endpoint before any command receives it, because usesCurve looks at the key text
    // stored there, not at the file names. readCurveKeys has already complained when it returns
    // false.
    if (! serverKeyFile.empty() && ! cli::readCurveKeys (endpoint, serverKeyFile, clientKeyFile))
        return cli::localFailure;

    if (send->parsed())
        return cli::send (endpoint, request, ! noCheck);
    if (listen->parsed())
        return cli::listen (endpoint, kinds, count, checkMessages);
    // Contacts no engine, yet still ends with 3 if key files were given and could not be read.
    if (schema->parsed())
        return cli::schema();
    if (play->parsed())
        return cli::play (endpoint, playOptions);
    if (bounce->parsed())
        return cli::bounce (endpoint, bounceOptions);
    // Only devices can remain here, which is why its subcommand pointer was not kept.
    return cli::devices (endpoint);
}
