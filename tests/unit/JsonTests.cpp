/*
 * Checks the JSON layer from both ends: typed getters that read members of a parsed object, the
 * errors they throw, the functions that build reply strings, and the parser's own limits. Getter
 * failures are driven by a table: a case's literal is parsed into a Request, then its getter runs
 * once to catch the plain text and once to catch the JSON reply. The remaining tests call the
 * writers, error classes and parser directly. Replies are compared as whole strings, so spacing
 * and key order count as part of the format.
 */
#include "util/JsonReading.h"
#include "util/JsonWriting.h"
#include "LogCapture.h"
#include "TestNames.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vantorel;

namespace
{
    /** Parses an object literal for a test and keeps it alive. */
    struct Request
    {
        // A literal that fails to parse is reported here with its text, but the constructor still
        // finishes: gtest's fatal ASSERT macros return from the function and cannot be used in a
        // constructor.
        explicit Request (const std::string& text) : parsed (text) { EXPECT_TRUE (parsed.isValid()) << text; }
        // The reference points into parsed, so it must not be used after the Request is gone.
        const JsonValue& operator*() const { return parsed.root(); }
        ParsedJson parsed;
    };

    /** Runs a getter and returns the reply its error would produce ("" when nothing is thrown). */
    std::string errorReply (const std::function<void()>& getter)
    {
        // Catching by reference keeps a derived error whole. An exception of another type is not
        // caught here and fails the test that called the helper.
        try { getter(); }
        catch (const RequestError& e) { return e.asJson(); }
        // Every table case expects non-empty text, so a getter that wrongly succeeds shows up as a
        // mismatch with "".
        return "";
    }

    // Counterpart of errorReply for the plain message. The two are separate because one error can
    // word them differently, as MissingParameter does with a custom message.
    std::string errorText (const std::function<void()>& getter)
    {
        try { getter(); }
        catch (const RequestError& e) { return e.asString(); }
        return "";
    }
}

//==============================================================================
struct GetterErrorCase
{
    // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    // The file cases also depend on the machine: /tmp must be a folder, /etc/hostname an existing
    // file, and /nonexistent/x.wav must be absent.
    const char* request;
    // The value a getter returns is dropped; only what it throws matters.
    std::function<void (const JsonValue&)> getter;
    const char* expectedText;
    // The refused value is rendered one level deep, so {"a": "x", "b": 2, "c": [{"d": 1}]} comes
    // back with c as "[...]", the same form debug gives at depth 1.
    const char* expectedReply;
};

// Holds no state, since each case parses its own Request.
class GetterErrors : public ::testing::TestWithParam<GetterErrorCase> {};

// The getter runs twice on the same parsed value, so it must throw the same error both times.
TEST_P (GetterErrors, GiveExactTextAndReply)
{
    const auto& c = GetParam();
    Request request (c.request);
    EXPECT_EQ (errorText ([&] { c.getter (*request); }), c.expectedText);
    EXPECT_EQ (errorReply ([&] { c.getter (*request); }), c.expectedReply);
}

// A default stands in only for an absent member: "4" for n with default 1, or -1 for ch with
// default 3, still throws. Integer getters refuse 5.0 although it is whole, and 3000000000 because
// it exceeds 32 bits. Range errors on integers start with the value ("16 is too big"); on doubles
// they start with the name ("gain is too big"), unless a default was passed, when they start with
// the value too ("2.000000 is too big"). Clients may see these texts, so a change in wording has
// to be made here as well.
INSTANTIATE_TEST_SUITE_P (Json, GetterErrors, ::testing::Values (
    GetterErrorCase { "MissingMember", R"({})", [] (auto& o) { JSON::getInteger (o, "channel"); },
        "Parameter channel is missing", R"({"result": "error", "error":"missingParam","param":"channel"})" },
    GetterErrorCase { "NullForInteger", R"({"channel": null})", [] (auto& o) { JSON::getInteger (o, "channel"); },
        "channel is not an integer", R"({"result": "error", "error":"badParam", "param":"channel","value":null,"details":"channel is not an integer"})" },
    GetterErrorCase { "DoubleForInteger", R"({"x": 5.0})", [] (auto& o) { JSON::getInteger (o, "x"); },
        "x is not an integer", R"({"result": "error", "error":"badParam", "param":"x","value":5.000000,"details":"x is not an integer"})" },
    GetterErrorCase { "IntegerBeyond32Bits", R"({"x": 3000000000})", [] (auto& o) { JSON::getInteger (o, "x"); },
        "x is not an integer", R"({"result": "error", "error":"badParam", "param":"x","value":3000000000.000000,"details":"x is not an integer"})" },
    GetterErrorCase { "IntegerAboveRange", R"({"ch": 16})", [] (auto& o) { JSON::getIntegerBetween (o, "ch", 0, 15); },
        "16 is too big, must be <= 15", R"({"result": "error", "error":"badParam", "param":"ch","value":16,"details":"16 is too big, must be <= 15"})" },
    GetterErrorCase { "IntegerBelowRangeWithDefault", R"({"ch": -1})", [] (auto& o) { JSON::getIntegerBetween (o, "ch", 0, 15, 3); },
        "-1 is too small, must be >= 0", R"({"result": "error", "error":"badParam", "param":"ch","value":-1,"details":"-1 is too small, must be >= 0"})" },
    GetterErrorCase { "NegativeForUnsigned", R"({"n": -4})", [] (auto& o) { JSON::getUnsignedInteger (o, "n"); },
        "n cannot be negative", R"({"result": "error", "error":"badParam", "param":"n","value":-4,"details":"n cannot be negative"})" },
    GetterErrorCase { "StringForUnsignedWithDefault", R"({"n": "4"})", [] (auto& o) { JSON::getUnsignedInteger (o, "n", 1); },
        "n is not an integer", R"({"result": "error", "error":"badParam", "param":"n","value":"4","details":"n is not an integer"})" },
    GetterErrorCase { "BoolForDouble", R"({"d": true})", [] (auto& o) { JSON::getDouble (o, "d"); },
        "d is not a number", R"({"result": "error", "error":"badParam", "param":"d","value":true,"details":"d is not a number"})" },
    GetterErrorCase { "NegativeForUnsignedDouble", R"({"d": -0.5})", [] (auto& o) { JSON::getUnsignedDouble (o, "d"); },
        "d must not be negative", R"({"result": "error", "error":"badParam", "param":"d","value":-0.500000,"details":"d must not be negative"})" },
    GetterErrorCase { "DoubleAboveRange", R"({"gain": 2})", [] (auto& o) { JSON::getDoubleBetween (o, "gain", 0, 1); },
        "gain is too big, must be <= 1.000000", R"({"result": "error", "error":"badParam", "param":"gain","value":2.000000,"details":"gain is too big, must be <= 1.000000"})" },
    GetterErrorCase { "DoubleBelowRange", R"({"gain": -2})", [] (auto& o) { JSON::getDoubleBetween (o, "gain", 0, 1); },
        "gain is too small, must be >= 0.000000", R"({"result": "error", "error":"badParam", "param":"gain","value":-2.000000,"details":"gain is too small, must be >= 0.000000"})" },
    GetterErrorCase { "DoubleAboveRangeWithDefault", R"({"gain": 2})", [] (auto& o) { JSON::getDoubleBetween (o, "gain", 0, 1, 0.5); },
        "2.000000 is too big, must be <= 1.000000", R"({"result": "error", "error":"badParam", "param":"gain","value":2.000000,"details":"2.000000 is too big, must be <= 1.000000"})" },
    GetterErrorCase { "NumberForString", R"({"s": 1})", [] (auto& o) { JSON::getString (o, "s"); },
        "s is not a string", R"({"result": "error", "error":"badParam", "param":"s","value":1,"details":"s is not a string"})" },
    GetterErrorCase { "NumberForBool", R"({"b": 1})", [] (auto& o) { JSON::getBool (o, "b"); },
        "b is not a bool", R"({"result": "error", "error":"badParam", "param":"b","value":1,"details":"b is not a bool"})" },
    GetterErrorCase { "RelativePath", R"({"f": "rel/x.wav"})", [] (auto& o) { JSON::getFile (o, "f"); },
        "f must be an absolute path or starting with ~", R"({"result": "error", "error":"badParam", "param":"f","value":"rel/x.wav","details":"f must be an absolute path or starting with ~"})" },
    GetterErrorCase { "MissingFile", R"({"f": "/nonexistent/x.wav"})", [] (auto& o) { JSON::getExistingFile (o, "f"); },
        "File does not exist", R"({"result": "error", "error":"badParam", "param":"f","value":"/nonexistent/x.wav","details":"File does not exist"})" },
    GetterErrorCase { "FolderForFile", R"({"f": "/tmp"})", [] (auto& o) { JSON::getExistingFile (o, "f"); },
        "Path is a folder, not a file", R"({"result": "error", "error":"badParam", "param":"f","value":"/tmp","details":"Path is a folder, not a file"})" },
    GetterErrorCase { "ExistingFileForNewFile", R"({"f": "/etc/hostname"})", [] (auto& o) { JSON::getNonexistingFile (o, "f"); },
        "File already exists", R"({"result": "error", "error":"badParam", "param":"f","value":"/etc/hostname","details":"File already exists"})" },
    GetterErrorCase { "ArrayForStringMap", R"({"m": [1]})", [] (auto& o) { JSON::getStringPairArray (o, "m"); },
        "m is not an object", R"({"result": "error", "error":"badParam", "param":"m","value":[1],"details":"m is not an object"})" },
    GetterErrorCase { "NonStringInStringMap", R"({"m": {"a": "x", "b": 2, "c": [{"d": 1}]}})", [] (auto& o) { JSON::getStringPairArray (o, "m"); },
        "m is not a string map", R"({"result": "error", "error":"badParam", "param":"m","value":{"a":"x","b":2,"c":"[...]"},"details":"m is not a string map"})" },
    GetterErrorCase { "ArrayForString", R"({"list": [{"a": 1}]})", [] (auto& o) { JSON::getString (o, "list"); },
        "list is not a string", R"({"result": "error", "error":"badParam", "param":"list","value":["{...}"],"details":"list is not a string"})" }),
    TestNames::byField<&GetterErrorCase::name>);

TEST (Json, GettersReturnTypedValuesAndDefaults)
{
    // In the raw string the backslash belongs to the JSON, so s parses to a"b. The member n is
    // present but null, which the last checks tell apart from an absent one.
    Request r (R"({"i": 7, "d": 5, "neg": -3, "s": "a\"b", "b": false, "f": "/tmp/x", "home": "~/y", "m": {"Key": "v"}, "n": null})");
    EXPECT_EQ (JSON::getInteger (*r, "i"), 7);
    // The upper bound is inclusive: 7 passes for 0 to 7.
    EXPECT_EQ (JSON::getIntegerBetween (*r, "i", 0, 7), 7);
    EXPECT_EQ (JSON::getIntegerBetween (*r, "absent", 0, 7, 3), 3);
    EXPECT_EQ (JSON::getUnsignedInteger (*r, "i"), 7u);
    EXPECT_EQ (JSON::getUnsignedInteger (*r, "absent", 99), 99u);
    // A whole number is accepted where a double is wanted, though getInteger refuses 5.0.
    EXPECT_DOUBLE_EQ (JSON::getDouble (*r, "d"), 5.0);
    EXPECT_DOUBLE_EQ (JSON::getDouble (*r, "absent", 1.5), 1.5);
    // The lower bound is inclusive too, and again the member is written as an integer.
    EXPECT_DOUBLE_EQ (JSON::getDoubleBetween (*r, "neg", -3, 0), -3.0);
    EXPECT_EQ (JSON::getString (*r, "s"), "a\"b");
    EXPECT_EQ (JSON::getString (*r, "absent", "dflt"), "dflt");
    EXPECT_FALSE (JSON::getBool (*r, "b"));
    EXPECT_EQ (JSON::getFile (*r, "f").getFullPathName(), "/tmp/x");
    // A leading ~ stands for the user's home directory.
    EXPECT_EQ (JSON::getFile (*r, "home"), juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("y"));
    const auto map = JSON::getStringPairArray (*r, "m");
    EXPECT_EQ (map["key"], "v") << "keys compare ignoring case";
    // Reading through JsonObject gives null both for an absent member and for one set to null, so
    // has_object_key is the way to tell them apart.
    EXPECT_TRUE (has_object_key (*r, "n"));
    EXPECT_FALSE (has_object_key (*r, "absent"));
    EXPECT_TRUE (JsonObject (*r)["absent"].IsNull());
    EXPECT_TRUE (JsonObject (*r)["n"].IsNull());
    EXPECT_EQ (JsonObject (*r)["i"].GetInt(), 7);
}

// The article depends on how the type text begins: "object", "array" and "integer" take "an",
// "string" and "bool" take "a". A compound such as "array or non-negative integer" gets one
// article, from its first word.
TEST (Json, WrongTypeArticleFollowsTheExpectedType)
{
    const std::pair<const char*, const char*> cases[] = {
        { "object", "x is not an object" },
        { "string", "x is not a string" },
        { "bool", "x is not a bool" },
        { "array or non-negative integer", "x is not an array or non-negative integer" },
        { "integer", "x is not an integer" },
    };
    // The value "1" appears nowhere in the plain text, which names only the parameter and the
    // expected type.
    for (const auto& [type, text] : cases)
        EXPECT_EQ (WrongParameterType ("x", "1", type).asString(), text);
}

//==============================================================================
TEST (Json, ReplyForms)
{
    EXPECT_EQ (json_success(), R"({"result": "ok"})");
    // The payload goes in unquoted, so callers must pass text that is already JSON.
    EXPECT_EQ (json_success ("[1,2]"), R"({"result": [1,2]})");
    EXPECT_EQ (json_error ("noCmd"), R"({"result": "error", "error":"noCmd"})");
    // Here the extra value is quoted, unlike the payload of json_success.
    EXPECT_EQ (json_error ("exception", "str", "bad"), R"({"result": "error", "error":"exception","str":"bad"})");
    // The value is raw JSON: "12" appears as the number 12, so a string value must be quoted
    // before it is passed.
    EXPECT_EQ (json_bad_param ("p", "12"), R"({"result": "error", "error":"badParam", "param":"p","value":12})");
    EXPECT_EQ (json_bad_param ("p", "12", "why"), R"({"result": "error", "error":"badParam", "param":"p","value":12,"details":"why"})");
    EXPECT_EQ (json_unknown_param ("zz"), R"({"result": "error", "error":"unknownParam", "param":"zz"})");
    EXPECT_EQ (toJson (juce::Result::ok()), R"({"result": "ok"})");
    // The failure message itself takes the place of the error code.
    EXPECT_EQ (toJson (juce::Result::fail ("no device")), R"({"result": "error", "error":"no device"})");
    EXPECT_EQ (RequestError ("plain").asJson(), R"({"result": "error", "error":"plain"})");
    // The data is quoted as a string, so [1,2] arrives as "[1,2]" and not as an array.
    EXPECT_EQ (BadData ("[1,2]", "badMidi").asJson(), R"({"result": "error", "error":"badMidi","data":"[1,2]"})");
}

TEST (Json, ErrorClassesWithAndWithoutMessages)
{
    // A custom message changes only the plain text; the reply still names the parameter and leaves
    // the message out.
    EXPECT_EQ (MissingParameter ("channel", "custom").asString(), "custom");
    EXPECT_EQ (MissingParameter ("channel", "custom").asJson(), R"({"result": "error", "error":"missingParam","param":"channel"})");
    // An empty message selects the default wording and drops the details key. A non-empty one
    // would appear there, as in the getter table.
    EXPECT_EQ (BadParameter ("p", "3", "").asString(), "3 is not a valid value for p");
    EXPECT_EQ (BadParameter ("p", "3", "").asJson(), R"({"result": "error", "error":"badParam", "param":"p","value":3})");

    const FileDoesNotExist missing (juce::File ("/no/such/file"), "");
    EXPECT_EQ (missing.asString(), "/no/such/file does not exist");
    EXPECT_EQ (missing.asJson(), R"({"result": "error", "error":""})");
}

TEST (Json, KeyedErrorWritesALogLineWhateverTheLevel)
{
    // The capture must exist before the error is made and rendered, or the line would be missed.
    LogCapture capture;
    const auto reply = MissingParameter ("channel", "ignored").asJson();

    // Fatal, because the next check reads the first captured line.
    ASSERT_EQ (capture.lines.size(), 1);
    EXPECT_EQ (capture.texts()[0], "missingParam  (\"channel\")");
    EXPECT_EQ (reply, R"({"result": "error", "error":"missingParam","param":"channel"})");
}

//==============================================================================
TEST (Json, QuoteEscapesQuotesBackslashesAndControlCharacters)
{
    EXPECT_EQ (quote ("say \"hi\"\\"), R"("say \"hi\"\\")");
    // The expected side is a raw string, so it holds a backslash and a letter for each control
    // character.
    EXPECT_EQ (quote ("a\nb\tc\rd\be\ff"), R"("a\nb\tc\rd\be\ff")");
    EXPECT_EQ (quote (std::string ("\x01\x1f", 2)), R"("\u0001\u001f")");
    EXPECT_EQ (quote ("gr\xc3\xbc\xc3\x9f"), "\"gr\xc3\xbc\xc3\x9f\"") << "UTF-8 passes unchanged";
    // Error codes are escaped as well, so a line break in a message cannot break the reply's JSON.
    EXPECT_EQ (json_error ("line\nbreak"), R"({"result": "error", "error":"line\nbreak"})");
}

TEST (Json, DebugRendersAtDepth)
{
    // The two lengths sit on either side of the limit: 99 bytes are shown in full, 100 are cut to
    // the first 30 followed by " ...".
    const std::string s99 (99, 'a'), s100 (100, 'b');
    Request r (R"({"i": -3, "d": 2, "dd": 0.25, "n": null, "t": true, "f": false, "s99": ")" + s99 + R"(", "s100": ")" + s100
               + R"(", "arr": [1, [2], {"x": 1}], "obj": {"a": {"b": 1}, "c": []}, "e": {}})");
    const auto& o = *r;
    EXPECT_EQ (debug (o["i"], 1), "-3");
    // A number written without a fraction stays an integer; 0.25 is printed with six decimals.
    EXPECT_EQ (debug (o["d"], 1), "2");
    EXPECT_EQ (debug (o["dd"], 1), "0.250000");
    EXPECT_EQ (debug (o["n"], 1), "null");
    EXPECT_EQ (debug (o["t"], 1), "true");
    EXPECT_EQ (debug (o["f"], 1), "false");
    EXPECT_EQ (debug (o["s99"], 1), "\"" + s99 + "\"");
    EXPECT_EQ (debug (o["s100"], 1), "\"" + std::string (30, 'b') + " ...\"");
    // With no depth left a container becomes a quoted placeholder, so the output is still valid
    // JSON.
    EXPECT_EQ (debug (o["arr"], 0), "\"[...]\"");
    // Each level of nesting uses up one depth: at 1 the scalars show and the inner containers are
    // replaced, at 2 those open as well.
    EXPECT_EQ (debug (o["arr"], 1), "[1,\"[...]\",\"{...}\"]");
    EXPECT_EQ (debug (o["arr"], 2), "[1,[2],{\"x\":1}]");
    // The empty array c gets the placeholder too: depth decides, not content.
    EXPECT_EQ (debug (o["obj"], 1), "{\"a\":\"{...}\",\"c\":\"[...]\"}");
    EXPECT_EQ (debug (o["e"], 1), "{}");
    EXPECT_EQ (debug (o["obj"], 0), "\"{...}\"");
}

TEST (Json, DebugShortensAtACharacterBoundary)
{
    // 29 ASCII bytes then a two-byte character across the 30-byte mark.
    const std::string text = std::string (29, 'x') + std::string (40, 'x').replace (0, 2, "\xc3\xa9") + std::string (40, 'y');
    // The text is 29 + 40 + 40 = 109 bytes, enough to be shortened. The two-byte character fills
    // the 30th and 31st bytes, so a cut after 30 would split it; the cut falls back to 29.
    Request r ("{\"s\": \"" + text + "\"}");
    EXPECT_EQ (debug ((*r)["s"], 1), "\"" + std::string (29, 'x') + " ...\"");
}

TEST (Json, SerializeIsCompleteAndCompact)
{
    const std::string s100 (100, 'z');
    Request r (R"({"cmd": "publishJson", "a": [1, 2.5, {"b": [null, true]}], "s": ")" + s100 + R"(", "q": "x\"y\n"})");
    // Unlike debug, nothing is shortened: the 100-byte string and the innermost array come out
    // whole. Spaces between tokens vanish, members keep their order, and 2.5 gains six decimals.
    EXPECT_EQ (serialize (*r), R"({"cmd":"publishJson","a":[1,2.500000,{"b":[null,true]}],"s":")" + s100 + R"(","q":"x\"y\n"})");
}

TEST (Json, WritersFollowTheirConventions)
{
    juce::StringArray names { "a", "b\"c" };
    juce::Array<int> numbers { 1, -2, 3 };
    EXPECT_EQ (toJson (std::string ("t")), "\"t\"");
    EXPECT_EQ (toJson (juce::String ("u")), "\"u\"");
    EXPECT_EQ (toJson (42), "42");
    // An empty File has no path and is written as null, not as "".
    EXPECT_EQ (toJson (juce::File()), "null");
    EXPECT_EQ (toJson (juce::File ("/tmp/a b")), "\"/tmp/a b\"");
    EXPECT_EQ (toJson (names), R"(["a","b\"c"])");
    EXPECT_EQ (toJson (numbers), "[1,-2,3]");
    EXPECT_EQ (toJson (juce::Array<int>()), "[]");
    // The highest byte comes first: 0x61, 0x62, 0x63, 0x64 give a, b, c, d.
    EXPECT_STREQ (codeToString (0x61626364), "abcd");
    // The text ends at the first zero byte, so the 0x64 after it is not shown.
    EXPECT_STREQ (codeToString (0x61620064), "ab");
    EXPECT_STREQ (codeToString (0), "");
}

TEST (Json, ParserRefusesWhatIsNotADocument)
{
    // A bare number or string is refused because the root must be an object or array. The others
    // fail on trailing text, a truncated object, a stray byte, or numbers beyond the double range,
    // whose maximum is about 1.8e308.
    for (const char* text : { "hello", "", "5", "\"str\"", "{\"a\":1} x", "{\"a\":", "\xff", "[2e308]", "{\"a\":-1e400}" })
        EXPECT_FALSE (ParsedJson (text).isValid()) << text;
    EXPECT_TRUE (ParsedJson ("[1]").isValid());
    EXPECT_TRUE (ParsedJson ("{}").isValid());

    // One level past the limit, with every bracket closed, so that depth is the only reason to
    // refuse it.
    const std::string deep (ParsedJson::maxJsonNesting + 1, '[');
    const ParsedJson tooDeep (deep + std::string (ParsedJson::maxJsonNesting + 1, ']'));
    EXPECT_FALSE (tooDeep.isValid());
    EXPECT_NE (tooDeep.errorDescription().find ("Nesting"), std::string::npos);

    // Exactly at the limit is still accepted.
    const std::string ok (ParsedJson::maxJsonNesting, '[');
    EXPECT_TRUE (ParsedJson (ok + std::string (ParsedJson::maxJsonNesting, ']')).isValid());
}

TEST (Json, ExtremeNumbersParseSafely)
{
    // Numbers far below the double range with long mantissas once read past a table in the
    // number parser; they come out as zero.
    const ParsedJson tiny (R"({"a": 0.00000000000000000000000000000000000000000000000008e-300, "b": 8e-350})");
    // Numbers too small for a double do not invalidate the document, whereas numbers too large do.
    // Fatal, because the checks below read from the root.
    ASSERT_TRUE (tiny.isValid());
    EXPECT_EQ (tiny.root()["a"].GetDouble(), 0.0);
    EXPECT_EQ (tiny.root()["b"].GetDouble(), 0.0);
}

TEST (Json, ParseErrorsReportLineAndColumn)
{
    // The break after the brace puts the misspelt literal on the second line; lines are counted
    // from 1.
    const ParsedJson parsed ("{\n  \"a\": tru\n}");
    EXPECT_FALSE (parsed.isValid());
    EXPECT_EQ (parsed.errorLine(), 2);
    EXPECT_FALSE (parsed.errorDescription().empty());
}
