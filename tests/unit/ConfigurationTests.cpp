/*
 * Checks how the engine's configuration is built from command-line options and JSON text, and how
 * it is written back as text. Tests of options go through Configuration::fromCommandLine, where
 * the text or file after -c gives the base and the other options are laid over it; tests of the
 * JSON rules mostly call fromString directly. Refusals arrive as exceptions, which errorFor turns
 * into plain text for comparison. A LogCapture has to exist before the call whose lines it
 * collects. Some tests also depend on the machine: sound fonts under /usr/share/sounds/sf2, and a
 * working directory without FluidR3_GM.sf2.
 */
#include "LogCapture.h"
#include "util/CommandLine.h"
#include "util/Configuration.h"
#include "util/RequestErrors.h"
#include "util/JsonWriting.h"

#include <gtest/gtest.h>

using namespace vantorel;

namespace
{
    juce::ArgumentList commandLine (juce::StringArray arguments)
    {
        return argumentListFrom (arguments);
    }

    /** The asString of whatever the configuration text throws ("" when it is accepted). */
    std::string errorFor (const juce::String& json)
    {
        // Only RequestError and what derives from it is turned into text. Any other exception
        // leaves the helper and fails the test that called it.
        try { Configuration::fromString (json); }
        catch (const RequestError& e) { return e.asString(); }
        return "";
    }

    // Copies the channels into a vector, so that a whole list can be compared at once, order
    // included, and printed when it differs.
    std::vector<int> channelsOf (const Configuration::Synth& synth)
    {
        std::vector<int> channels;
        for (auto c : synth.drumChannels)
            channels.push_back (c);
        return channels;
    }
}

TEST (Configuration, CommandLineDefaults)
{
    const auto config = Configuration::fromCommandLine (commandLine ({}));
    ASSERT_EQ (config.synths.size(), 2);
    for (const auto& synth : config.synths)
    {
        EXPECT_EQ (synth.type, SynthType::dls);
        // An empty File means that the synth names no sound font of its own; the default path is a
        // separate member, checked below.
        EXPECT_EQ (synth.soundfontPath, juce::File());
        EXPECT_EQ (channelsOf (synth), (std::vector<int> { 9, 10 }));
    }
    EXPECT_EQ (config.publisherPort, 5561);
    EXPECT_EQ (config.responderPort, 5562);
    EXPECT_EQ (config.numPlaybackSlots, 8u);
    EXPECT_EQ (config.schedulerInterval, 10);
    EXPECT_EQ (config.schedulerLookahead, 80);
    EXPECT_EQ (config.reverbTailLimit, 4000.0);
    // The working directory's FluidR3_GM.sf2, and where it has none Debian's (the tests run in build/).
    ASSERT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("FluidR3_GM.sf2").exists());
    EXPECT_EQ (config.defaultSoundfontPath, juce::File ("/usr/share/sounds/sf2/FluidR3_GM.sf2"));
}

TEST (Configuration, InlineConfigReplacesEverythingThenPortOptionsApply)
{
    // "{}" names no ports, so the responder keeps its default of 5562, while --pub-port replaces
    // only the publisher's.
    const auto config = Configuration::fromCommandLine (commandLine ({ "-c", "{}", "--pub-port=7000" }));
    EXPECT_EQ (config.publisherPort, 7000);
    EXPECT_EQ (config.responderPort, 5562);
}

TEST (Configuration, AnEmptyConfigurationAndNoneStartTheSameSynths)
{
    // Two dls synths with drums on 9 and 10, whether the engine gets no configuration or "{}".
    for (const auto& arguments : { juce::StringArray {}, juce::StringArray { "-c", "{}" } })
    {
        const auto config = Configuration::fromCommandLine (commandLine (arguments));
        ASSERT_EQ (config.synths.size(), 2) << arguments.joinIntoString (" ");
        for (const auto& synth : config.synths)
        {
            EXPECT_EQ (synth.type, SynthType::dls);
            EXPECT_EQ (channelsOf (synth), (std::vector<int> { 9, 10 }));
        }
    }
}

TEST (Configuration, PortOptionValues)
{
    // Reading is lenient here: 0, text without leading digits and a missing value all end at the
    // default 5561, and "123xyz" counts as 123. "-5" begins with a minus sign, so -p is left
    // without a value. Telling the user about a bad port is the task of commandLineProblems, not
    // of fromCommandLine.
    struct Case { juce::StringArray arguments; int expectedPort; };
    const Case cases[] = {
        { { "-p", "7000" }, 7000 },
        { { "--pub-port=7001" }, 7001 },
        { { "-p", "0" }, 5561 },
        { { "-p", "abc" }, 5561 },
        { { "-p" }, 5561 },
        { { "-p", "-5" }, 5561 },
        { { "-p", "123xyz" }, 123 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Configuration::fromCommandLine (commandLine (c.arguments)).publisherPort, c.expectedPort)
            << c.arguments.joinIntoString (" ");

    EXPECT_EQ (Configuration::fromCommandLine (commandLine ({ "-r", "6000" })).responderPort, 6000);
}

TEST (Configuration, BindAddressIsLoopbackUnlessWidened)
{
    const auto plain = Configuration::fromCommandLine (commandLine ({ "-p", "7000" }));
    EXPECT_EQ (plain.endpointFor (plain.publisherPort), "tcp://127.0.0.1:7000");

    // The address survives although -c supplies a whole configuration. The JSON is compared with
    // that of a default Configuration, so it would also differ if "{}" changed any reported value.
    const auto wide = Configuration::fromCommandLine (commandLine ({ "--bind-address=*", "-c", "{}" }));
    EXPECT_EQ (wide.endpointFor (5562), "tcp://*:5562");
    EXPECT_EQ (wide.toJson(), Configuration().toJson()) << "the address is not part of the reported configuration";
}

TEST (Configuration, OnlyPlainLoopbackAddressesCountAsThisMachineAlone)
{
    const struct { const char* address; bool loopback; } cases[] {
        { "127.0.0.1", true }, { "127.1.2.3", true }, { "localhost", true }, { "::1", true }, { "[::1]", true }, { "lo", true },
        { "*", false }, { "0.0.0.0", false }, { "192.168.1.5", false }, { "eth0", false }, { "example.org", false }, { "::", false },
    };
    for (const auto& c : cases)
    {
        Configuration config;
        config.bindAddress = c.address;
        EXPECT_EQ (config.bindsLoopbackOnly(), c.loopback) << c.address;
    }
}

TEST (Configuration, CurveKeysComeFromTheConfigurationOrTheOptionsWhichWin)
{
    // createTempFile only chooses an unused name; the folder itself is made on the next line.
    const auto directory = juce::File::createTempFile ("keys");
    ASSERT_TRUE (directory.createDirectory());
    const auto secret = directory.getChildFile ("engine.key");
    // "x" is no usable key, and the clients folder is never created. Both are accepted, because
    // building a configuration only takes over the paths; reading the keys is a later step.
    ASSERT_TRUE (secret.replaceWithText ("x"));
    const auto other = directory.getChildFile ("other.key");
    ASSERT_TRUE (other.replaceWithText ("y"));
    const auto clients = directory.getChildFile ("clients");

    // quote supplies the quotation marks around each path, which is why the literal pieces have
    // none there.
    const auto json = "{\"secretKeyFile\": " + quote (secret.getFullPathName().toStdString())
                    + ", \"authorizedKeysFolder\": " + quote (clients.getFullPathName().toStdString()) + "}";
    const auto fromJson = Configuration::fromCommandLine (commandLine ({ "-c", juce::String (json) }));
    EXPECT_EQ (fromJson.secretKeyFile, secret);
    EXPECT_EQ (fromJson.authorizedKeysFolder, clients);
    EXPECT_TRUE (fromJson.hasCurveKeys());
    EXPECT_FALSE (fromJson.insecureBind);
    EXPECT_EQ (fromJson.toJson(), Configuration().toJson()) << "key paths are not part of the reported configuration";

    // Options win one by one, not as a group: the secret key now comes from the option, while the
    // folder, for which no option is given, stays as the JSON set it.
    const auto fromOptions = Configuration::fromCommandLine (commandLine ({ "-c", juce::String (json), "--secret-key=" + other.getFullPathName(),
                                                                            "--insecure-bind" }));
    EXPECT_EQ (fromOptions.secretKeyFile, other);
    EXPECT_EQ (fromOptions.authorizedKeysFolder, clients);
    EXPECT_TRUE (fromOptions.insecureBind);

    EXPECT_FALSE (Configuration::fromCommandLine (commandLine ({ "-p", "7000" })).hasCurveKeys());
    directory.deleteRecursively();
}

TEST (Configuration, BothControlPortsFollowOneRule)
{
    // Port 0 (and ports libzmq would wrap) would bind a port the host does not know of.
    for (const int port : { 1, 5561, 65535 })
        EXPECT_EQ (Configuration().endpointFor (port), "tcp://127.0.0.1:" + std::to_string (port));
    // The values just outside the range, 0 and 65536, are refused along with others further out.
    // endpointFor throws instead of returning a text, so no endpoint with such a port can reach a
    // socket.
    for (const int port : { 0, -1, 65536, 70000 })
    {
        EXPECT_FALSE (isBindablePort (port)) << port;
        EXPECT_THROW (Configuration().endpointFor (port), std::out_of_range) << port;
    }
}

TEST (Configuration, ConfigFileAndSoundfontOptions)
{
    // The temporary file is deleted when `temp` goes out of scope, also when an assertion ends the
    // test early.
    const juce::TemporaryFile temp (".json");
    ASSERT_TRUE (temp.getFile().replaceWithText (R"({"numPlaybackSlots": 3, "responderPort": 6001})"));

    // The file says 6001 and the option 6002: the option wins, and the 3 slots from the file
    // remain.
    const auto fromFile = Configuration::fromCommandLine (commandLine ({ "--config=" + temp.getFile().getFullPathName(), "-r", "6002" }));
    EXPECT_EQ (fromFile.numPlaybackSlots, 3u);
    EXPECT_EQ (fromFile.responderPort, 6002);

    // This needs the font to be installed, since a path that does not exist throws, as the last
    // check of this test shows.
    const auto withFont = Configuration::fromCommandLine (commandLine ({ "-s", "/usr/share/sounds/sf2/TimGM6mb.sf2" }));
    EXPECT_EQ (withFont.defaultSoundfontPath.getFullPathName(), "/usr/share/sounds/sf2/TimGM6mb.sf2");

    try
    {
        // Inline JSON is recognised by its very first character, so " {}" is looked up as a file
        // in the working directory. The error must give the full path, which tells the user where
        // the engine looked.
        Configuration::fromCommandLine (commandLine ({ "-c", " {}" }));
        FAIL() << "a text with a leading blank is a file name";
    }
    catch (const FileDoesNotExist& e)
    {
        EXPECT_EQ (e.asString(), juce::File::getCurrentWorkingDirectory().getChildFile (" {}").getFullPathName().toStdString() + " does not exist");
    }

    EXPECT_THROW (Configuration::fromCommandLine (commandLine ({ "--soundfont=/no/such.sf2" })), FileDoesNotExist);
}

TEST (Configuration, JsonErrorsGiveExactTexts)
{
    // The limits are inclusive and each text quotes the offending value: 20 slots against at most
    // 16, an interval of 4 against at least 5. The last two rows give the same text for different
    // reasons: one object is never closed, the other text is valid JSON but has an array at the
    // top, where an object is required.
    const std::pair<const char*, const char*> cases[] = {
        { R"({"numPlaybackSlots": 20})", "20 is too big, must be <= 16" },
        { R"({"synths": 9})", "9 is too big, must be <= 8" },
        { R"({"synths": -1})", "-1 is too small, must be >= 0" },
        { R"({"synths": "two"})", "synths is not an array or non-negative integer" },
        { R"({"synths": [3]})", "synths[] is not an object" },
        { R"({"synths": [{"drumChannels": [16]}]})", "must be between 0 and 15" },
        { R"({"synths": [{"drumChannels": [-1]}]})", "must be between 0 and 15" },
        { R"({"synths": [{"drumChannels": ["9"]}]})", "must be an array of integers" },
        { R"({"synths": [{"type": "fm"}]})", "must be \"dls\" or \"soundfont\"" },
        { R"({"defaultSynthType": "gm"})", "must be \"dls\" or \"soundfont\"" },
        { R"({"synths": [{"soundfontPath": "/no/such.sf2"}]})", "File does not exist" },
        { R"({"defaultSoundfontPath": "relative.sf2"})", "defaultSoundfontPath must be an absolute path or starting with ~" },
        { R"({"reverbTailLimit": -1})", "reverbTailLimit must not be negative" },
        { R"({"scheduler": {"interval": 4}})", "4 is too small, must be >= 5" },
        { R"({"scheduler": {"lookahead": 1001}})", "1001 is too big, must be <= 1000" },
        { R"({"publisherPort": -1})", "publisherPort cannot be negative" },
        { R"({"publisherPort": "x"})", "publisherPort is not an integer" },
        { R"({"numPlaybackSlots": 2)", "JSON parse error" },
        { R"([{"numPlaybackSlots": 2}])", "JSON parse error" },
    };
    for (const auto& [json, expected] : cases)
        EXPECT_EQ (errorFor (json), expected) << json;
}

TEST (Configuration, DrumChannelIndexAppearsOnlyInTheReply)
{
    try
    {
        // 9 passes and 20 fails, so the name carries index 1, counted from 0, and the value is
        // kept as text. The asString text of the same kind of error, in the table above, has
        // neither.
        Configuration::fromString (R"({"synths": [{"drumChannels": [9, 20]}]})");
        FAIL();
    }
    catch (const BadParameter& e)
    {
        EXPECT_EQ (e.getName(), "drumChannels[1]");
        EXPECT_EQ (e.getValue(), "20");
    }
}

TEST (Configuration, SynthsFromJson)
{
    // A number asks for that many synths of the default type, so 2 gives two soundfont synths.
    // Type names are matched without regard to case. Such synths start with no drum channels,
    // unlike dls synths, which start with 9 and 10.
    const auto two = Configuration::fromString (R"({"synths": 2, "defaultSynthType": "SoundFont"})");
    ASSERT_EQ (two.synths.size(), 2);
    for (const auto& synth : two.synths)
    {
        EXPECT_EQ (synth.type, SynthType::soundfont);
        EXPECT_TRUE (synth.drumChannels.isEmpty());
    }

    EXPECT_TRUE (Configuration::fromString (R"({"synths": []})").synths.isEmpty());

    // Created only now, so that the count below covers this one parse and not the two before it.
    LogCapture log;
    // The three entries cover an empty channel list, a list out of order, which must stay 10, 9,
    // and members of an unexpected kind: a null path is accepted, and a string in place of the
    // channel array gives no channels and no error.
    const auto listed = Configuration::fromString (R"({"synths": [{"drumChannels": []},
        {"type": "soundfont", "soundfontPath": "/usr/share/sounds/sf2/TimGM6mb.sf2", "drumChannels": [10, 9]},
        {"soundfontPath": null, "drumChannels": "ignored"}]})");
    ASSERT_EQ (listed.synths.size(), 3);
    EXPECT_EQ (listed.synths[0].type, SynthType::dls);
    EXPECT_EQ (listed.synths[1].soundfontPath.getFullPathName(), "/usr/share/sounds/sf2/TimGM6mb.sf2");
    EXPECT_EQ (channelsOf (listed.synths[1]), (std::vector<int> { 10, 9 }));
    EXPECT_TRUE (listed.synths[2].drumChannels.isEmpty());
    // Entries 0 and 2 both end up without channel 9, yet a single line is logged.
    EXPECT_EQ (log.lines.size(), 1);
    EXPECT_EQ (log.texts()[0], "Channel 9 was not present in drumChannels but it will always be a drum channel");
}

TEST (Configuration, OptionalMembers)
{
    // An explicit null is not the same as leaving the member out: it gives 0, not the default of
    // 4000.
    EXPECT_EQ (Configuration::fromString (R"({"reverbTailLimit": null})").reverbTailLimit, 0.0);
    EXPECT_EQ (Configuration::fromString (R"({"reverbTailLimit": 250.5})").reverbTailLimit, 250.5);
    // A scheduler that is no object is passed over like an unknown member, so the interval keeps
    // its default of 10.
    const auto ignored = Configuration::fromString (R"({"scheduler": 5, "unknown": [1]})");
    EXPECT_EQ (ignored.schedulerInterval, 10);
    // 5 and 1000 are the outermost accepted values; the error table refuses 4 and 1001. The port
    // 70000 gets through parsing and is only refused once endpointFor is asked for it.
    const auto timed = Configuration::fromString (R"({"scheduler": {"interval": 5, "lookahead": 1000}, "publisherPort": 70000})");
    EXPECT_EQ (timed.schedulerInterval, 5);
    EXPECT_EQ (timed.schedulerLookahead, 1000);
    EXPECT_EQ (timed.publisherPort, 70000) << "no upper bound on ports";
}

TEST (Configuration, ParseErrorWritesTwoLogLinesWhateverTheLevel)
{
    LogCapture log;
    // The position is line and column, both counted from 1: in {"a": } the closing brace, where a
    // value was due, is the seventh character.
    EXPECT_EQ (errorFor ("{\"a\": }"), "JSON parse error");
    ASSERT_EQ (log.lines.size(), 2);
    // Only the start is compared, as what follows the position is the parser's own wording.
    EXPECT_TRUE (log.texts()[0].startsWith ("JSON parse error at 1, 7: ")) << log.lines[0];
    EXPECT_EQ (log.texts()[1], ": {\"a\": }");
}

TEST (Configuration, ToJsonExactText)
{
    Configuration config;
    // The quotation marks in the path make sure that toJson escapes strings.
    config.defaultSoundfontPath = juce::File ("/sf/\"q\".sf2");
    // Empties the list first, so that the text holds exactly the two synths added below, whatever
    // a new Configuration starts with.
    config.synths.clearQuick();
    Configuration::Synth font;
    font.type = SynthType::soundfont;
    font.soundfontPath = juce::File ("/x.sf2");
    font.drumChannels.addArray ({ 9, 10 });
    config.synths.add (Configuration::Synth {});
    config.synths.add (font);

    // The layout is part of the contract: two blanks per level, channel lists on one line without
    // blanks, a missing font written as null, and 4000.0 written without a decimal point.
    EXPECT_EQ (config.toJson(),
               "{\n"
               "  \"publisherPort\": 5561,\n"
               "  \"responderPort\": 5562,\n"
               "  \"defaultSoundfontPath\": \"/sf/\\\"q\\\".sf2\",\n"
               "  \"defaultSynthType\": \"dls\",\n"
               "  \"synths\": [\n"
               "    {\n"
               "      \"type\": \"dls\",\n"
               "      \"soundfontPath\": null,\n"
               "      \"drumChannels\": []\n"
               "    },\n"
               "    {\n"
               "      \"type\": \"soundfont\",\n"
               "      \"soundfontPath\": \"/x.sf2\",\n"
               "      \"drumChannels\": [9,10]\n"
               "    }\n"
               "  ],\n"
               "  \"numPlaybackSlots\": 8,\n"
               "  \"reverbTailLimit\": 4000,\n"
               "  \"scheduler\": {\n"
               "    \"interval\": 10,\n"
               "    \"lookahead\": 80\n"
               "  }\n"
               "}");

    // An empty list must stay on one line as [], with no line break between the brackets.
    config.synths.clearQuick();
    EXPECT_NE (config.toJson().find ("\n  \"synths\": [],\n"), std::string::npos);
}

TEST (Configuration, StringToInt)
{
    // The default is used only for an empty text. "abc" is not empty and gives 0, so a caller that
    // wants its default there has to treat 0 as no value.
    EXPECT_EQ (stringToInt ("", 7), 7);
    EXPECT_EQ (stringToInt ("12ab", 7), 12);
    EXPECT_EQ (stringToInt ("abc", 7), 0);
    EXPECT_EQ (stringToInt ("  -42", 7), -42);
}
