// The protocol's JSON Schema against the engine: the commands the command table serves and the
// command tables of the README and docs/ name exactly the requests the schema defines; the table of request
// cases gets the verdicts and paths it states; the engine's replies to those requests fit the
// schema; and a broken reply or message is refused naming what breaks it.
#include "ProtocolSchema.h"
#include "ProjectPages.h"
#include "TestAudioDevice.h"
#include "FreePortConfiguration.h"
#include "app/MainComponent.h"
#include "events/ScheduledEvent.h"
#include "slots/EffectRegistry.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

using namespace vantorel;

namespace
{
    // Reads a file by its path below VANTOREL_SOURCE_DIR. A file that can't be opened gives an
    // empty string and no failure, so callers have to notice the missing text themselves.
    std::string readSourceFile (const std::string& relativePath)
    {
        std::ifstream in (std::string (VANTOREL_SOURCE_DIR) + "/" + relativePath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Returned as a set so that the tests compare names regardless of the order in which the
    // schema lists them.
    std::set<std::string> requestDefinitions()
    {
        const auto commands = ProtocolSchema::compiledIn().requestCommands();
        return { commands.begin(), commands.end() };
    }

    /** The first cell of every row of the pages' tables whose first column is `cmd`. */
    std::set<std::string> documentedCommands()
    {
        std::set<std::string> commands;
        static const std::regex name ("`([A-Za-z]+)`");
        for (const auto& line : ProjectPages::tableRows ("| `cmd` |"))
        {
            // The row starts with a bar, so the cell runs from index 1 up to the second bar: in "|
            // `a` | x |" that bar is at 6, which makes the length 5. The cell needs a named
            // variable because the regex iterators point into it for the whole loop.
            const auto firstCell = line.substr (1, line.find ('|', 1) - 1);
            // A cell may hold several names in backticks, and the loop takes them one by one.
            // Capture 1 is the name without its backticks.
            for (std::sregex_iterator match (firstCell.begin(), firstCell.end(), name), end; match != end; ++match)
                commands.insert ((*match)[1]);
        }
        return commands;
    }

    // Writes a parsed value back as JSON without whitespace, so a request can be laid out freely
    // in the table and still reach the schema and the engine as one compact line.
    std::string compact (const rapidjson::Value& value)
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer (buffer);
        value.Accept (writer);
        return buffer.GetString();
    }

    // One row of the request table. requestCases() fills it by position, so the order of these
    // fields must match the order of the values there.
    struct RequestCase
    {
        std::string request;
        // The schema's verdict. The engine's may differ where schemaCannotSay gives a reason.
        bool valid;
        // Where in the request the schema's complaint must point. It is compared only for invalid
        // requests; an empty path stands for the document as a whole.
        std::string path;
        std::optional<std::string> engineReply;   // the engine's exact reply, where the table gives it
        bool engineAccepts = false;               // or only that it accepts the request
        std::string schemaCannotSay;              // why the schema's verdict cannot be the engine's
    };

    std::vector<RequestCase> requestCases()
    {
        rapidjson::Document table;
        table.Parse (readSourceFile ("tests/protocol/requests.json").c_str());
        std::vector<RequestCase> cases;
        // An unreadable or malformed table yields no cases instead of a failure here. The minimum
        // counts in the verdict test and the engine comparison turn that into a failure; a plain
        // loop over the cases would pass without checking anything.
        if (table.HasParseError() || ! table.IsArray())
            return cases;
        // "request" and "valid" are read without a HasMember check, so a row has to have both; the
        // other members are optional and fall back to empty or false.
        for (const auto& c : table.GetArray())
            cases.push_back ({ compact (c["request"]), c["valid"].GetBool(), c.HasMember ("path") ? c["path"].GetString() : "",
                               c.HasMember ("engine") ? std::optional<std::string> (c["engine"].GetString()) : std::nullopt,
                               c.HasMember ("engineAccepts") && c["engineAccepts"].GetBool(),
                               c.HasMember ("schemaCannotSay") ? c["schemaCannotSay"].GetString() : "" });
        return cases;
    }
}

TEST (ProtocolSchema, DefinesARequestForEveryCommandTheEngineServesAndNoOther)
{
    MainComponent component (onFreePorts(), {}, testDeviceTypes());
    const auto& table = component.getCommandTable();
    std::set<std::string> served;
    // Names from both sections go into one set, so a command present in both would count once.
    for (const auto section : { CommandTable::Section::device, CommandTable::Section::engine })
        for (const auto& name : table.names (section))
            served.insert (name);

    // The fixed number makes a new command a deliberate change: even when engine, schema and
    // documentation agree, this count and the one in the documentation test must be raised too.
    EXPECT_EQ (served.size(), 33u);
    EXPECT_EQ (requestDefinitions(), served);
}

TEST (ProtocolSchema, DefinesARequestForEveryCommandOfTheDocumentationAndNoOther)
{
    const auto named = documentedCommands();
    // Also shows that the tables were found: were the heading searched for to change in the pages,
    // no rows would match and the count would be 0.
    EXPECT_EQ (named.size(), 33u);
    EXPECT_EQ (requestDefinitions(), named);
}

TEST (ProtocolSchema, GivesEveryRequestCaseItsVerdictAndPath)
{
    const auto cases = requestCases();
    // Without a minimum, an empty list from requestCases() would let the loop below pass having
    // checked nothing.
    ASSERT_GE (cases.size(), 40u);
    for (const auto& c : cases)
    {
        const auto complaint = ProtocolSchema::compiledIn().checkRequest (c.request);
        EXPECT_EQ (! complaint, c.valid) << c.request << (complaint ? "\n" + complaint->describe() : std::string());
        // The path is compared only when a refusal was expected and came. A wrong verdict has
        // already been reported above, and without a complaint there is nothing to dereference.
        if (complaint && ! c.valid)
        {
            EXPECT_EQ (complaint->documentPath, c.path) << c.request << "\n" << complaint->describe();
        }
    }
}

// One component answers the cases in table order, so whatever state a request leaves behind is
// there for those after it. Only the form of the reply is judged here, so a refusal passes as long
// as it is a form the command may answer with.
TEST (ProtocolSchema, TheEngineRepliesToEveryRequestCaseInAFormOfItsCommand)
{
    MainComponent component (onFreePorts(), {}, testDeviceTypes());
    for (const auto& c : requestCases())
    {
        const auto reply = component.handleMessage (c.request);
        const auto complaint = ProtocolSchema::compiledIn().checkReply (ProtocolSchema::commandOf (c.request), reply);
        // The streamed text is evaluated only when the expectation fails, which is when a
        // complaint exists, so dereferencing it here is sound.
        EXPECT_FALSE (complaint) << c.request << "\n" << reply << "\n" << complaint->describe();
    }
}

TEST (ProtocolSchema, TheEngineRefusesWhatTheSchemaRefusesAndServesWhatItAllows)
{
    // Where the table says what the engine answers: the engine answers it, and it refuses exactly
    // the requests the schema refuses, but for the cases that name why the schema cannot say.
    auto config = onFreePorts();
    // The synth has to be in the configuration before the component is built from it. The reply
    // form test above runs without this synth.
    config.synths.add ({ SynthType::soundfont, juce::File ("/usr/share/sounds/sf2/TimGM6mb.sf2"), { 9 } });
    MainComponent component (config, {}, testDeviceTypes());
    int compared = 0;
    for (const auto& c : requestCases())
    {
        // Rows that state nothing about the engine are left to the two tests above.
        if (! c.engineReply && ! c.engineAccepts)
            continue;
        const auto reply = component.handleMessage (c.request);
        if (c.engineReply)
            EXPECT_EQ (reply, *c.engineReply) << c.request;
        // rfind with position 0 tests for a prefix. An error can stand at the top of the reply or
        // one level down inside "result". The space after the colon is part of the match, so a
        // change in how the engine spaces its replies would make refusals look like successes.
        const bool refused = reply.rfind (R"({"result": "error")", 0) == 0 || reply.rfind (R"({"result": {"result": "error")", 0) == 0;
        if (c.engineAccepts)
            EXPECT_FALSE (refused) << c.request << "\n" << reply;
        // Agreement means refused is the opposite of valid: a valid request must not be refused,
        // and an invalid one must be. Rows with a reason in schemaCannotSay are printed instead of
        // compared.
        if (c.schemaCannotSay.empty())
            EXPECT_EQ (refused, ! c.valid) << "the engine and the schema disagree on " << c.request << "\n" << reply;
        else
            std::cout << "[ figures  ] the schema cannot say " << c.schemaCannotSay << ": " << c.request << std::endl;
        ++compared;
    }
    EXPECT_GE (compared, 20);
}

TEST (ProtocolSchema, RefusesABrokenReplyOrMessageNamingWhatBreaksIt)
{
    // path is where the complaint must point, and named is a piece of text its detail must
    // contain. command stays empty for published messages, which belong to no command.
    struct Case { const char* command; const char* text; const char* path; const char* named; };
    // A wrong value or an unknown member is located at itself, as in /result/tme. A missing member
    // has no place of its own, so the path is that of the object lacking it: /result for
    // "currentHost", and the empty path for "param" at the top.
    const Case replies[] = {
        { "getXrunCount", R"({"result": -1})", "/result", "-1" },
        { "scheduleRelative", R"({"result": {"tme":12.000000}})", "/result/tme", "\"tme\"" },
        { "setMasterTuning", R"({"result": "error", "error":"badParam", "parm":"a","value":"x"})", "/parm", "\"parm\"" },
        { "devices", R"({"result": {"hosts":[]}})", "/result", "\"currentHost\"" },
        { "version", R"({"result": "error", "error":"missingParam"})", "", "\"param\"" },
    };
    for (const auto& c : replies)
    {
        const auto complaint = ProtocolSchema::compiledIn().checkReply (c.command, c.text);
        ASSERT_TRUE (complaint) << c.text;
        EXPECT_EQ (complaint->documentPath, c.path) << complaint->describe();
        // Looks for the offending name or value within the detail, which leaves the rest of the
        // wording free to change.
        EXPECT_NE (complaint->detail.find (c.named), std::string::npos) << complaint->describe();
        EXPECT_EQ (complaint->schemaPath.rfind ("#/definitions/", 0), 0u) << complaint->describe();
    }

    // The last text lacks its closing brace, so it is refused as JSON before its members matter,
    // and its path is empty.
    const Case messages[] = {
        { "", R"({"msg":"xrun","xrunCont":1})", "/xrunCont", "\"xrunCont\"" },
        { "", R"({"msg":"time","audioTime":"1.5","midiTime":2.000000})", "/audioTime", "\"1.5\"" },
        { "", R"({"msg":"playbackStopped","time":1.000000,"group":0})", "", "\"slot\"" },
        { "", R"({"msg":"started")", "", "not strict JSON" },
    };
    for (const auto& c : messages)
    {
        const auto complaint = ProtocolSchema::compiledIn().checkPublished (c.text);
        ASSERT_TRUE (complaint) << c.text;
        EXPECT_EQ (complaint->documentPath, c.path) << complaint->describe();
        EXPECT_NE (complaint->detail.find (c.named), std::string::npos) << complaint->describe();
    }
}

TEST (ProtocolSchema, BuildsNoDocumentWhenCheckingOncePrepared)
{
    // The command fuzzer prepares the schema before its first input: a check that still built a
    // document would do it within an input.
    const ProtocolSchema schema (ProtocolSchema::compiledIn().text());
    // Must run before the count below is read, as that count is the baseline for the final
    // comparison. The schema is this test's own object, apart from the compiledIn() one the other
    // tests use.
    schema.prepare();
    const auto built = schema.documentsBuilt();
    // Shows that the counter really counts; a counter stuck at 0 would satisfy the equality at the
    // end.
    EXPECT_GT (built, schema.requestCommands().size());

    // Verdicts are discarded from here on, since only the number of documents built matters. The
    // inputs vary commands, event types, error words and message kinds, known and made up, to
    // reach documents that might still be built on demand.
    for (const auto& c : requestCases())
        (void) schema.checkRequest (c.request);
    for (const char* type : { "midi", "string", "gain", "eqBandValue", "startRecording", "none", "noSuchType" })
        (void) schema.checkRequest (std::string (R"({"cmd":"schedule","time":0,"data":[{"type":")") + type + R"(","x":1}]})");

    // A local copy, extended with the empty name and others such as noSuchCommand. With 33
    // commands that makes 37 names, and 9 error words plus 5 other replies for each give 518
    // checks.
    auto commands = schema.requestCommands();
    commands.insert (commands.end(), { "", "echo", "noSuchCommand", "ok" });
    for (const auto& command : commands)
    {
        for (const char* word : { "noCmd", "unknownCmd", "badMidiData", "missingParam", "badParam", "unknownParam",
                                  "badEventType", "exception", "any other text" })
            (void) schema.checkReply (command, std::string (R"({"result":"error","error":")") + word + R"(","x":1})");
        for (const char* reply : { R"({"result":"ok"})", R"({"result":"discarded"})", R"({"result":{"x":[1]}})", "[]", "{" })
            (void) schema.checkReply (command, reply);
    }

    // After these kinds come an object without "msg" and a bare number, so texts that can't be
    // matched by message name are covered as well.
    for (const char* kind : { "started", "time", "xrun", "inputLevel", "midi", "audioStatusChange", "midiStatusChange",
                              "playbackStarted", "playbackStopped", "recordingStarted", "recordingStopped", "scheduledString", "rendering",
                              "playback", "noSuchMessage" })
        (void) schema.checkPublished (std::string (R"({"msg":")") + kind + R"(","x":1})");
    (void) schema.checkPublished (R"({"cmd":"x"})");
    (void) schema.checkPublished ("7");

    // Compares with the count taken right after prepare(), so new kinds of check belong between
    // the two readings.
    EXPECT_EQ (schema.documentsBuilt(), built);
}

namespace
{
    // Parses the schema text afresh so the tests below can walk its raw structure. The returned
    // document owns its values, and references taken from it last only as long as it does.
    rapidjson::Document schemaDocument()
    {
        rapidjson::Document document;
        document.Parse (ProtocolSchema::compiledIn().text().c_str());
        return document;
    }
}

TEST (ProtocolSchema, TitlesEveryDefinitionWithTheTypeNameAGeneratorGives)
{
    // A generator names a type after its title: the definition's name with a capital, each once.
    const auto document = schemaDocument();
    std::set<std::string> titles;
    for (const auto& definition : document["definitions"].GetObject())
    {
        std::string name = definition.name.GetString();
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char.
        name[0] = (char) std::toupper ((unsigned char) name[0]);
        ASSERT_TRUE (definition.value.HasMember ("title")) << definition.name.GetString();
        EXPECT_EQ (definition.value["title"].GetString(), name);
        // Names differing only in the case of their first letter would collide here: "gain" and
        // "Gain" both give the title "Gain".
        EXPECT_TRUE (titles.insert (name).second) << name;
    }
    for (const auto& command : ProtocolSchema::compiledIn().requestCommands())
    {
        // The success form of each reply is a type of its own, so that no two commands' replies are one type.
        const auto& success = document["definitions"][(command + "Reply").c_str()]["anyOf"][0];
        // For the command "version" the title is "VersionSuccess". The form is taken from index 0
        // of the reply's anyOf, so the success form must stay first in the schema.
        auto title = command + "Success";
        title[0] = (char) std::toupper ((unsigned char) title[0]);
        ASSERT_TRUE (success.HasMember ("title")) << command;
        EXPECT_EQ (success["title"].GetString(), title);
        // The form has to be written out in place; a $ref would name a definition elsewhere that
        // other commands could share.
        EXPECT_FALSE (success.HasMember ("$ref")) << command;
    }
}

TEST (ProtocolSchema, ReachesTheRequestAndReplyOfEveryCommandAndEveryMessageFromTheTop)
{
    // The top is the union of the request, reply and published unions.
    const auto document = schemaDocument();
    std::set<std::string> reached;
    // The 14 characters cut off are "#/definitions/", which leaves the bare definition name that
    // definitionsUsedBy() takes.
    for (const auto& form : document["anyOf"].GetArray())
        for (const auto& name : ProtocolSchema::compiledIn().definitionsUsedBy (std::string (form["$ref"].GetString()).substr (14)))
            reached.insert (name);
    for (const auto& command : ProtocolSchema::compiledIn().requestCommands())
    {
        EXPECT_EQ (reached.count (command + "Request"), 1u) << command;
        EXPECT_EQ (reached.count (command + "Reply"), 1u) << command;
    }
    // Joins the list of message names to the definitions by suffix: the name "xrun" needs a
    // reachable "xrunMessage".
    for (const auto& name : ProtocolSchema::compiledIn().engineMessageNames())
        EXPECT_EQ (reached.count (name + "Message"), 1u) << name;
}

TEST (ProtocolSchema, TellsEngineMessagesFromScheduledStringsByTheListOfMessageNames)
{
    // The list names exactly the msg of every message definition, each once.
    const auto document = schemaDocument();
    // A vector, not a set, so that a repeated name or a different order shows in the comparison
    // below.
    std::vector<std::string> declared;
    for (const auto& form : document["definitions"]["published"]["anyOf"].GetArray())
    {
        const auto& definition = document["definitions"][std::string (form["$ref"].GetString()).substr (14).c_str()];
        // A form whose "msg" is not restricted by an enum contributes no name.
        if (definition["properties"].HasMember ("msg") && definition["properties"]["msg"].HasMember ("enum"))
            for (const auto& name : definition["properties"]["msg"]["enum"].GetArray())
                declared.emplace_back (name.GetString());
    }
    EXPECT_EQ (ProtocolSchema::compiledIn().engineMessageNames(), declared);
    EXPECT_EQ (declared.size(), 13u);

    struct Case { const char* text; bool fits; };
    // The first text and the last two have the same members and differ only in "msg": "bar 1"
    // passes as a scheduled string, while "time" and "rendering" are held to the messages of those
    // names, which they don't fit.
    const Case messages[] = {
        { R"({"msg":"bar 1","time":12.000000,"group":7})", true },
        { R"({"msg":"recordingStarted","time":12.000000,"group":0})", true },
        { R"({"msg":"recordingStopped","time":12.000000,"group":0})", true },
        { R"({"msg":"playbackStarted","time":12.000000,"group":0,"slot":1})", true },
        { R"({"msg":"recordingFailed","time":12.000000,"group":0,"error":"Could not write to file: No space left on device"})", true },
        { R"({"msg":"recordingFailed","time":12.000000,"group":0})", false },   // the reason is part of it
        { R"({"msg":"time","time":12.000000,"group":7})", false },   // a string named as a message is that message
        { R"({"msg":"rendering","time":12.000000,"group":7})", false },
    };
    for (const auto& c : messages)
    {
        const auto complaint = ProtocolSchema::compiledIn().checkPublished (c.text);
        EXPECT_EQ (! complaint, c.fits) << c.text << (complaint ? "\n" + complaint->describe() : std::string());
    }
}

TEST (ProtocolSchema, DefinesAnEventForEveryKindTheEventReaderReadsAndNoOther)
{
    // Each kind with a JSON name, and each effect of the engine's registry, has the schema's
    // "<type>Event" in the event union, whose type is that name alone; and the union holds no
    // other event.
    const auto document = schemaDocument();
    const auto& definitions = document["definitions"];
    std::set<std::string> fromTheUnion;
    for (const auto& form : definitions["event"]["oneOf"].GetArray())
        fromTheUnion.insert (std::string (form["$ref"].GetString()).substr (std::string ("#/definitions/").size()));

    std::vector<std::string> types;
    // Walks the kinds by index, so the numbering of the enum must run from 0 to numKinds - 1.
    // Kinds with a null jsonName are passed over.
    for (std::size_t i = 0; i < ScheduledEvent::numKinds; ++i)
        if (const char* name = ScheduledEvent::kindOf (static_cast<ScheduledEvent::Type> (i)).jsonName)
            types.emplace_back (name);
    for (const auto& effect : builtInEffects().all())
        types.push_back (effect.eventType());

    std::set<std::string> fromTheKinds;
    for (const auto& name : types)
    {
        // The kind "midi" must have the definition "midiEvent", for example.
        const auto definition = name + "Event";
        fromTheKinds.insert (definition);
        ASSERT_TRUE (definitions.HasMember (definition.c_str())) << definition;
        const auto& type = definitions[definition.c_str()]["properties"]["type"]["enum"];
        // Checked before type[0] is read. A second value in the enum would let one definition
        // accept another event's type.
        ASSERT_TRUE (type.IsArray() && type.Size() == 1u) << definition;
        EXPECT_EQ (type[0].GetString(), name) << definition;
    }
    // The loop only shows that the definitions exist. This equality shows that they are in the
    // union, and fails as well for an event there that no kind or effect accounts for.
    EXPECT_EQ (fromTheUnion, fromTheKinds);
}
