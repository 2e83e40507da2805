/*
 * Builds the engine's start-up settings from built-in defaults, a JSON document and command-line
 * options, and renders them back as JSON. The default constructor supplies a complete set;
 * fromJson starts from that and replaces what the document gives, and fromCommandLine then lays
 * the options over the result. fromFile and fromString both end in fromJson, so a file and inline
 * text follow the same rules. Bad input leaves by exception, before a half-filled object can reach
 * the caller. The upper limit on ports is checked late, in endpointFor, when an address is formed.
 */
#include "util/Configuration.h"

#include "util/CommandLine.h"
#include "util/JsonReading.h"
#include "util/JsonWriting.h"
#include "util/Log.h"

#include <sstream>
#include <stdexcept>

namespace vantorel
{

SynthType stringToSynthType (const juce::String& text)
{
    if (text.equalsIgnoreCase ("dls"))
        return SynthType::dls;
    if (text.equalsIgnoreCase ("soundfont"))
        return SynthType::soundfont;
    // The text passes through quote because BadParameter takes its value as ready JSON text.
    throw BadParameter ("type", quote (text.toStdString()), "must be \"dls\" or \"soundfont\"");
}

// Any value other than soundfont comes out as "dls". Both spellings are accepted by
// stringToSynthType, so a reported type can be read back.
const char* synthTypeToString (SynthType type)
{
    return type == SynthType::soundfont ? "soundfont" : "dls";
}

namespace
{
    // Leaves soundfontPath empty, which stands for the default SoundFont.
    Configuration::Synth makeSynth (SynthType type, std::initializer_list<std::uint8_t> drumChannels)
    {
        Configuration::Synth synth;
        synth.type = type;
        for (auto channel : drumChannels)
            synth.drumChannels.add (channel);
        return synth;
    }

    /** Absolute paths and those beginning with ~ stay as they are; others are relative to the working directory. */
    juce::File resolveAgainstWorkingDirectory (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }

    juce::File existingFileOption (const juce::String& value)
    {
        const auto file = resolveAgainstWorkingDirectory (value);
        // existsAsFile is false for a folder too, so naming a folder fails in the same way as
        // naming a missing file.
        if (! file.existsAsFile())
            throw FileDoesNotExist (file, "");
        return file;
    }

    SynthType readSynthType (const JsonValue& object, const char* name)
    {
        return stringToSynthType (juce::String::fromUTF8 (JSON::getString (object, name).c_str()));
    }

    // The caller must have checked that the value is an array. Channels come back in document
    // order with duplicates kept; the first bad one throws, so no partial list is returned.
    juce::Array<std::uint8_t> readDrumChannels (const JsonValue& channels)
    {
        juce::Array<std::uint8_t> result;
        bool hasNine = false;
        for (rapidjson::SizeType i = 0; i < channels.Size(); ++i)
        {
            const auto& channel = channels[i];
            // The test is on the parsed number type: 9 passes, while 9.0 is a double and is
            // refused.
            if (! channel.IsInt())
                throw BadParameter ("drumChannels", debug (channel, 1), "must be an array of integers");
            const int value = channel.GetInt();
            // This has to come before the cast to eight bits: 265 would otherwise be stored as 9.
            if (value < 0 || value > 15)
                throw BadParameter ("drumChannels[" + std::to_string (i) + "]", std::to_string (value), "must be between 0 and 15");
            hasNine = hasNine || value == 9;
            result.add (static_cast<std::uint8_t> (value));
        }
        // The message only informs; 9 is not added to the result. An empty array ends up here as
        // well.
        if (! hasNine)
            writeRawToLog ("Channel 9 was not present in drumChannels but it will always be a drum channel");
        return result;
    }

    Configuration::Synth readSynth (const JsonValue& element, SynthType defaultType)
    {
        if (! element.IsObject())
            throw WrongParameterType ("synths[]", debug (element, 1), "object");

        Configuration::Synth synth;
        synth.type = defaultType;
        if (has_object_key (element, "type"))
            synth.type = readSynthType (element, "type");
        // An explicit null counts as not given and leaves the path empty.
        if (! memberOrNull (element, "soundfontPath").IsNull())
            synth.soundfontPath = JSON::getExistingFile (element, "soundfontPath");
        if (const auto& channels = memberOrNull (element, "drumChannels"); channels.IsArray())
            synth.drumChannels = readDrumChannels (channels);
        return synth;
    }

    void readSynths (Configuration& config, const JsonValue& synths)
    {
        // Drops the constructor's two synths, so the list replaces them rather than adding to
        // them. If an element throws later, the cleared list is lost together with fromJson's
        // local object.
        config.synths.clearQuick();
        if (synths.IsArray())
        {
            for (const auto& element : synths.GetArray())
                config.synths.add (readSynth (element, config.defaultSynthType));
            return;
        }
        throw WrongParameterType ("synths", debug (synths, 1), "array or non-negative integer");
    }
}

juce::File Configuration::builtInDefaultSoundfont()
{
    // The bank in the working directory; where there is none, the one Debian installs.
    const auto inWorkingDirectory = juce::File::getCurrentWorkingDirectory().getChildFile ("./FluidR3_GM.sf2");
    const juce::File installed ("/usr/share/sounds/sf2/FluidR3_GM.sf2");
    // The condition groups as (in working directory, or not installed). With neither file present
    // the working directory path is returned, so the result may name a file that does not exist.
    return inWorkingDirectory.existsAsFile() || ! installed.existsAsFile() ? inWorkingDirectory : installed;
}

// Looks at the disk through builtInDefaultSoundfont, so the default path depends on the working
// directory at the moment of construction.
Configuration::Configuration()
    : defaultSoundfontPath (builtInDefaultSoundfont())
{
    // The engine's synths when nothing says otherwise, with or without a configuration.
    for (int i = 0; i < 2; ++i)
        synths.add (makeSynth (SynthType::dls, { 9, 10 }));
}

Configuration Configuration::fromCommandLine (const juce::ArgumentList& arguments)
{
    Configuration config;

    const auto configText = optionValue (arguments, EngineOption::config);
    // Text that starts with a brace is the JSON itself; other non-empty text is a path. Either way
    // the whole object is replaced, so this must run before the single options below are applied.
    if (configText.startsWith ("{"))
        config = fromString (configText);
    else if (configText.isNotEmpty())
        config = fromFile (existingFileOption (configText));

    if (const auto soundfont = optionValue (arguments, EngineOption::soundfont); soundfont.isNotEmpty())
        config.defaultSoundfontPath = existingFileOption (soundfont);

    // Only a positive number replaces the port set so far. A value such as 70000 is stored here
    // and refused later by endpointFor.
    if (const int port = stringToInt (optionValue (arguments, EngineOption::publisherPort), 0); port > 0)
        config.publisherPort = port;
    if (const int port = stringToInt (optionValue (arguments, EngineOption::responderPort), 0); port > 0)
        config.responderPort = port;

    if (const auto address = optionValue (arguments, EngineOption::bindAddress); address.isNotEmpty())
        config.bindAddress = address;
    if (const auto file = optionValue (arguments, EngineOption::secretKey); file.isNotEmpty())
        config.secretKeyFile = resolveAgainstWorkingDirectory (file);
    if (const auto folder = optionValue (arguments, EngineOption::authorizedKeys); folder.isNotEmpty())
        config.authorizedKeysFolder = resolveAgainstWorkingDirectory (folder);
    // Assigned without a condition, since fromJson does not read this setting and the option alone
    // decides it.
    config.insecureBind = hasOption (arguments, EngineOption::insecureBind);

    return config;
}

bool Configuration::bindsLoopbackOnly() const
{
    // Anything not plainly loopback (an interface name, a host name, "*") counts as the network.
    const auto address = bindAddress.trim();
    return address.startsWith ("127.") || address == "localhost" || address == "::1" || address == "[::1]" || address == "lo";
}

std::string Configuration::endpointFor (int port) const
{
    if (! isBindablePort (port))
        throw std::out_of_range ("port " + std::to_string (port));
    return "tcp://" + bindAddress.toStdString() + ":" + std::to_string (port);
}

Configuration Configuration::fromString (const juce::String& text)
{
    const std::string utf8 = text.toStdString();
    // The root belongs to this object, so it must stay alive until fromJson has copied out what it
    // keeps.
    const ParsedJson parsed (utf8);
    // An array root is a valid document but holds no configuration members: refuse it as well.
    if (parsed.isValid() && parsed.root().IsObject())
        return fromJson (parsed.root());

    // With an array or a bare number as root there was no parse error, so the position logged
    // below is 0, 0.
    const auto description = parsed.isValid() ? std::string ("The document root must be an object.")
                                               : parsed.errorDescription();
    writeRawToLog ("JSON parse error at " + juce::String (parsed.errorLine()) + ", " + juce::String (parsed.errorColumn())
                   + ": " + juce::String (description));
    writeRawToLog (": " + text);
    throw RequestError ("JSON parse error");
}

Configuration Configuration::fromFile (const juce::File& file)
{
    // A file that cannot be read yields an empty string, which then fails as a JSON parse error.
    return fromString (file.loadFileAsString());
}

Configuration Configuration::fromJson (const JsonValue& root)
{
    Configuration config;

    // The getter accepts nothing above 2147483647, so the cast back to int loses nothing.
    config.publisherPort = static_cast<int> (JSON::getUnsignedInteger (root, "publisherPort", static_cast<std::uint64_t> (config.publisherPort)));
    config.responderPort = static_cast<int> (JSON::getUnsignedInteger (root, "responderPort", static_cast<std::uint64_t> (config.responderPort)));

    if (has_object_key (root, "defaultSoundfontPath"))
        config.defaultSoundfontPath = JSON::getExistingFile (root, "defaultSoundfontPath");

    // Must be read before "synths", whose entries take this type when they name none.
    if (has_object_key (root, "defaultSynthType"))
        config.defaultSynthType = readSynthType (root, "defaultSynthType");

    if (has_object_key (root, "synths"))
    {
        const auto& synths = memberOrNull (root, "synths");
        // A number is shorthand for that many synths of the default type without drum channels: 3
        // gives three, 0 gives none, and 9 or -1 throws BadParameter.
        if (synths.IsInt())
        {
            const int count = JSON::getIntegerBetween (root, "synths", 0, 8);
            config.synths.clearQuick();
            for (int i = 0; i < count; ++i)
                config.synths.add (makeSynth (config.defaultSynthType, {}));
        }
        else
        {
            readSynths (config, synths);
        }
    }

    config.numPlaybackSlots = static_cast<std::uint64_t> (JSON::getIntegerBetween (root, "numPlaybackSlots", 0, 16, static_cast<int> (config.numPlaybackSlots)));

    // Absent keeps the default of 4000, null gives 0, and a negative number throws.
    if (has_object_key (root, "reverbTailLimit"))
        config.reverbTailLimit = memberOrNull (root, "reverbTailLimit").IsNull() ? 0.0 : JSON::getUnsignedDouble (root, "reverbTailLimit");

    if (has_object_key (root, "secretKeyFile"))
        config.secretKeyFile = JSON::getExistingFile (root, "secretKeyFile");
    // This folder may be relative to the working directory, whereas secretKeyFile must be absolute
    // or start with ~.
    if (has_object_key (root, "authorizedKeysFolder"))
        config.authorizedKeysFolder = resolveAgainstWorkingDirectory (juce::String::fromUTF8 (JSON::getString (root, "authorizedKeysFolder").c_str()));

    if (const auto& scheduler = memberOrNull (root, "scheduler"); scheduler.IsObject())
    {
        config.schedulerInterval = JSON::getIntegerBetween (scheduler, "interval", 5, 500, config.schedulerInterval);
        config.schedulerLookahead = JSON::getIntegerBetween (scheduler, "lookahead", 5, 1000, config.schedulerLookahead);
    }

    return config;
}

std::string Configuration::toJson() const
{
    std::ostringstream out;
    out << "{\n";
    out << "  \"publisherPort\": " << publisherPort << ",\n";
    out << "  \"responderPort\": " << responderPort << ",\n";
    out << "  \"defaultSoundfontPath\": " << quote (defaultSoundfontPath.getFullPathName().toStdString()) << ",\n";
    out << "  \"defaultSynthType\": " << quote (synthTypeToString (defaultSynthType)) << ",\n";

    if (synths.isEmpty())
    {
        out << "  \"synths\": [],\n";
    }
    else
    {
        out << "  \"synths\": [\n";
        for (int i = 0; i < synths.size(); ++i)
        {
            const auto& synth = synths.getReference (i);
            out << "    {\n";
            out << "      \"type\": " << quote (synthTypeToString (synth.type)) << ",\n";
            // The namespace is spelled out because the member function toJson hides the free one
            // inside this class.
            out << "      \"soundfontPath\": " << vantorel::toJson (synth.soundfontPath) << ",\n";
            out << "      \"drumChannels\": [";
            // Without the cast an eight-bit channel would be streamed as a character: 9 would come
            // out as a tab.
            for (int c = 0; c < synth.drumChannels.size(); ++c)
                out << (c > 0 ? "," : "") << static_cast<int> (synth.drumChannels[c]);
            out << "]\n";
            // JSON allows no trailing comma, so the last synth closes without one.
            out << (i + 1 < synths.size() ? "    },\n" : "    }\n");
        }
        out << "  ],\n";
    }

    out << "  \"numPlaybackSlots\": " << numPlaybackSlots << ",\n";
    out << "  \"reverbTailLimit\": " << reverbTailLimit << ",\n";
    out << "  \"scheduler\": {\n";
    out << "    \"interval\": " << schedulerInterval << ",\n";
    out << "    \"lookahead\": " << schedulerLookahead << "\n";
    out << "  }\n";
    out << "}";
    return out.str();
}

} // namespace vantorel
