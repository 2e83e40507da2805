#pragma once
// What every subcommand of vantorel-cli shares: where the engine is, how long a request may
// take, the exit codes, and one entry point per subcommand. All of it runs on the main thread.

#include <string>
#include <vector>

namespace cli
{
    /** Exit codes of every subcommand; docs/operations.md lists them. */
    enum ExitCode : int
    {
        success = 0,
        errorReply = 1,     // the engine answered with an error, or a text broke the protocol schema
        noAnswer = 2,       // nothing answered within the timeout
        localFailure = 3,   // a file or a value on the command line is unusable
        interrupted = 130   // Ctrl-C (SIGINT) or SIGTERM ended the command
    };

    struct Endpoint
    {
        std::string host = "127.0.0.1";
        int requestPort = 5562;
        int publishPort = 5561;
        int timeoutMs = 5000;
        /** CURVE, when the engine requires it: its public key and this client's key pair (Z85). */
        std::string serverPublicKey;
        std::string clientPublicKey;
        std::string clientSecretKey;
        bool usesCurve() const { return ! serverPublicKey.empty(); }

        std::string requestAddress() const { return "tcp://" + host + ":" + std::to_string (requestPort); }
        std::string publishAddress() const { return "tcp://" + host + ":" + std::to_string (publishPort); }
    };

    /** checkFirst: a request that breaks the protocol schema is refused here, not sent. */
    int send (const Endpoint&, const std::string& requestOrDash, bool checkFirst);
    /** check: every message printed is checked against the protocol schema as well. */
    int listen (const Endpoint&, const std::vector<std::string>& kinds, int count, bool check);
    /** Prints the protocol's JSON Schema. */
    int schema();

    struct PlayOptions
    {
        std::string midiFile;
        int synth = 0;
        double leadMs = 250;     // the first event sounds this long after the engine took the request
        double aheadMs = 2000;   // how far ahead of the engine's clock events are sent
    };
    int play (const Endpoint&, const PlayOptions&);

    struct BounceOptions
    {
        std::string midiFile;
        std::string outputFile;
        double sampleRate = 44100;
        double tailMs = 2000;
        int synth = 0;
        std::vector<std::string> audioFiles;   // SLOT=PATH
    };
    int bounce (const Endpoint&, const BounceOptions&);

    int devices (const Endpoint&);

    /** Writes a new key pair: NAME.key (the secret key, readable by its owner only) and NAME.pub. */
    int keygen (const std::string& name);
    /** Reads the engine's public key file and this client's secret key file into the endpoint;
        false (and a complaint) when either is unusable. */
    bool readCurveKeys (Endpoint&, const std::string& serverKeyFile, const std::string& clientKeyFile);

    /** Writes "vantorel-cli: <text>" on standard error. */
    void complain (const std::string& text);
}
