#pragma once
// The engine's start-up configuration: ports, synthesizers, playback slots, scheduler
// timing and reverb tail limit. Built once on the message thread at start-up, then
// copied by value; building it may throw RequestError subclasses.

#include "util/JsonValue.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

namespace vantorel
{

enum class SynthType
{
    dls = 0,
    soundfont = 1
};

/** "dls" or "soundfont", letter case ignored; anything else throws BadParameter named "type". */
SynthType stringToSynthType (const juce::String& text);
const char* synthTypeToString (SynthType type);

/** The one rule of both control sockets: a port is 1 to 65535. libzmq would bind 0 (and -1 and
    70000, wrapped) to a port the host does not know of, so such a port cannot be bound: the
    engine logs it and ends with exit code 3, as for a port that is taken. */
constexpr bool isBindablePort (int port) noexcept { return port >= 1 && port <= 65535; }

class Configuration
{
public:
    struct Synth
    {
        SynthType type = SynthType::dls;
        juce::File soundfontPath;             // empty: the default SoundFont is used
        juce::Array<std::uint8_t> drumChannels;
    };

    Configuration();

    /** FluidR3_GM.sf2 in the working directory, or, when it has none, Debian's
        /usr/share/sounds/sf2/FluidR3_GM.sf2 (where that exists). */
    static juce::File builtInDefaultSoundfont();

    static Configuration fromCommandLine (const juce::ArgumentList& arguments);
    static Configuration fromString (const juce::String& text);
    static Configuration fromJson (const JsonValue& root);
    static Configuration fromFile (const juce::File& file);

    /** Pretty-printed JSON, as the "config" command reports it. */
    std::string toJson() const;

    juce::File defaultSoundfontPath;
    SynthType defaultSynthType = SynthType::dls;
    juce::Array<Synth> synths;
    std::uint64_t numPlaybackSlots = 8;
    int schedulerInterval = 10;
    int schedulerLookahead = 80;
    double reverbTailLimit = 4000.0;
    int publisherPort = 5561;
    int responderPort = 5562;

    /** Interface the control sockets bind to: loopback unless "--bind-address=ADDR" widens it
        ("*" is every interface). Taken only from the command line and never reported by toJson:
        an unauthenticated channel that can write files must not face the network by default. */
    juce::String bindAddress = "127.0.0.1";

    /** CURVE for both control sockets: the file holding the engine's secret key and the folder of
        authorised clients' public keys (ZeroMQ's Z85 text). Both or neither; from the
        configuration's "secretKeyFile" and "authorizedKeysFolder" or the options, which win.
        Not reported by toJson: where the secret lies is nobody's business on the channel. */
    juce::File secretKeyFile;
    juce::File authorizedKeysFolder;
    bool hasCurveKeys() const { return secretKeyFile != juce::File() || authorizedKeysFolder != juce::File(); }

    /** "--insecure-bind": a non-loopback bindAddress without keys is what the user means. */
    bool insecureBind = false;
    /** Whether bindAddress names only this machine. */
    bool bindsLoopbackOnly() const;

    /** "tcp://" + bindAddress + ":" + port; throws std::out_of_range for a port that is not bindable. */
    std::string endpointFor (int port) const;
};

} // namespace vantorel
