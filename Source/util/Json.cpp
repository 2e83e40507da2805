/*
 * Turns request text into a checked document, reads typed members out of it, and writes values and
 * errors back as JSON. ParsedJson feeds the parser through a handler that can stop it early. The
 * getters in namespace JSON pair one of two lookups, with or without a default, with a reader that
 * checks type and range. A reader that refuses a value throws a RequestError subclass, which
 * carries the parameter's name and value and builds its own reply through the json_ functions.
 * Those functions join text by hand, so it matters which arguments are plain text and which are
 * JSON already.
 */
#include "util/Json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstdio>

namespace
{
    // Chooses the article in WrongParameterType's message: "is not an integer", but "is not a
    // string". Only lower-case letters are looked for, and empty text gives false.
    bool startsWithVowel (const std::string& text)
    {
        return ! text.empty() && std::string ("aeiou").find (text.front()) != std::string::npos;
    }

    // Only the error text is quoted here. The key is pasted between quotation marks without
    // escaping and valueJson goes in untouched, so it has to be valid JSON.
    std::string keyedError (const std::string& error, const std::string& key, const std::string& valueJson)
    {
        return "{\"result\": \"error\", \"error\":" + quote (error) + ",\"" + key + "\":" + valueJson + "}";
    }
}

//==============================================================================
RequestError::RequestError (std::string m) : message (std::move (m)) {}

std::string RequestError::asString() const { return message; }
std::string RequestError::asJson() const { return json_error (message); }

MissingParameter::MissingParameter (std::string n) : RequestError (""), name (std::move (n)) {}
MissingParameter::MissingParameter (std::string n, std::string m) : RequestError (std::move (m)), name (std::move (n)) {}

// A message given at construction replaces the standard sentence.
std::string MissingParameter::asString() const
{
    return message.empty() ? "Parameter " + name + " is missing" : message;
}

// The reply names the parameter and leaves out a custom message. This form of json_error also
// writes a log line.
std::string MissingParameter::asJson() const { return json_error ("missingParam", "param", name); }

// The value must be JSON already, for example a quoted string or a number's digits, because asJson
// puts it into the reply as it is.
BadParameter::BadParameter (const char* n, std::string v, std::string m)
    : RequestError (std::move (m)), name (n), value (std::move (v)) {}

BadParameter::BadParameter (const std::string& n, std::string v, std::string m)
    : RequestError (std::move (m)), name (n), value (std::move (v)) {}

std::string BadParameter::asString() const
{
    return message.empty() ? value + " is not a valid value for " + name : message;
}

std::string BadParameter::asJson() const
{
    // The "details" member appears only when there is a message.
    return message.empty() ? json_bad_param (name, value) : json_bad_param (name, value, message);
}

WrongParameterType::WrongParameterType (const char* n, std::string v, std::string expected)
    : RequestError (""), name (n), value (std::move (v)), expectedType (std::move (expected)) {}

std::string WrongParameterType::asString() const
{
    return name + (startsWithVowel (expectedType) ? " is not an " : " is not a ") + expectedType;
}

// The sentence from asString becomes the "details" of the reply, so log text and reply agree.
std::string WrongParameterType::asJson() const { return json_bad_param (name, value, asString()); }

BadData::BadData (std::string d, std::string m) : RequestError (std::move (m)), data (std::move (d)) {}

// Unlike BadParameter's value, the data is raw text and json_error turns it into JSON.
std::string BadData::asJson() const { return json_error (message.c_str(), "data", data); }

// Keeps the full path as text, so the message can be built without the juce::File.
FileDoesNotExist::FileDoesNotExist (const juce::File& file, std::string m)
    : RequestError (std::move (m)), path (file.getFullPathName().toStdString()) {}

std::string FileDoesNotExist::asString() const
{
    return message.empty() ? path + " does not exist" : message;
}

//==============================================================================
namespace
{
    /** Forwards the reader's events to the document, refusing nesting beyond a limit. */
    class DepthLimitedHandler
    {
    public:
        // The flags are references to the caller's, because the handler is gone by the time
        // errorDescription asks why parsing stopped.
        DepthLimitedHandler (JsonDocument& d, bool& tooDeepFlag, bool& tooBigFlag)
            : doc (d), tooDeep (tooDeepFlag), tooBig (tooBigFlag) {}

        bool Null() { return doc.Null(); }
        bool Bool (bool b) { return doc.Bool (b); }
        bool Int (int i) { return doc.Int (i); }
        bool Uint (unsigned u) { return doc.Uint (u); }
        bool Int64 (int64_t i) { return doc.Int64 (i); }
        bool Uint64 (uint64_t u) { return doc.Uint64 (u); }
        bool Double (double d)
        {
            // JSON has no infinity: a number beyond the double range is an error, not inf.
            if (! std::isfinite (d))
            {
                // Returning false makes the reader stop with a general termination error; the flag
                // preserves the real reason.
                tooBig = true;
                return false;
            }
            return doc.Double (d);
        }
        bool RawNumber (const char* s, rapidjson::SizeType n, bool copy) { return doc.RawNumber (s, n, copy); }
        // Text that fails the check ends the parse, as false from a handler does for the reader.
        // Keys get the same check below.
        bool String (const char* s, rapidjson::SizeType n, bool copy) { return isUtf8 (s, n) && doc.String (s, n, copy); }
        bool Key (const char* s, rapidjson::SizeType n, bool copy) { return isUtf8 (s, n) && doc.Key (s, n, copy); }
        bool StartObject() { return enter() && doc.StartObject(); }
        // Undoes the step made by enter, so depth is the number of containers open now, not the
        // number seen so far.
        bool EndObject (rapidjson::SizeType n) { --depth; return doc.EndObject (n); }
        bool StartArray() { return enter() && doc.StartArray(); }
        bool EndArray (rapidjson::SizeType n) { --depth; return doc.EndArray (n); }

    private:
        /** The reader checks the raw bytes, but writes an escaped lone low surrogate (\uDC00 to
            \uDFFF) as the three bytes of that surrogate, which are not UTF-8 and would come back
            in replies. In checked input the byte 0xED is followed by 0xA0 or more only then. */
        static bool isUtf8 (const char* s, rapidjson::SizeType n)
        {
            for (rapidjson::SizeType i = 0; i + 1 < n; ++i)
                if (static_cast<unsigned char> (s[i]) == 0xed && static_cast<unsigned char> (s[i + 1]) >= 0xa0)
                    return false;
            return true;
        }

        // The root counts as level one. A container at exactly maxJsonNesting is accepted and the
        // next one inside it stops the parse.
        bool enter()
        {
            if (++depth <= ParsedJson::maxJsonNesting)
                return true;
            tooDeep = true;
            return false;
        }

        JsonDocument& doc;
        bool& tooDeep;
        bool& tooBig;
        int depth = 0;
    };
}

// Parses at once and keeps the outcome in members; a syntax error does not throw, so callers have
// to ask isValid before they use the root.
ParsedJson::ParsedJson (const std::string& text)
{
    auto generator = [&] (JsonDocument& target)
    {
        DepthLimitedHandler handler (target, tooDeep, tooBig);
        rapidjson::MemoryStream stream (text.data(), text.size());
        rapidjson::Reader reader;
        // Strings must be valid UTF-8: they come back in replies and go out in published
        // messages, which strict readers would refuse.
        result = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag> (stream, handler);
        return ! result.IsError();
    };
    // Populate takes over the parsed value only when the generator returns true; after an error
    // the document stays null.
    document.Populate (generator);

    if (result.IsError())
    {
        line = 1;
        column = 1;
        const auto end = std::min (result.Offset(), text.size());
        for (size_t i = 0; i < end; ++i)
        {
            if (text[i] == '\n') { ++line; column = 1; }
            else ++column;
        }
    }
}

bool ParsedJson::isValid() const noexcept
{
    // A lone number or string parses without error but is still not valid here, as requests need a
    // container at the root.
    return ! result.IsError() && (document.IsObject() || document.IsArray());
}

std::string ParsedJson::errorDescription() const
{
    // The two flags are checked before the result, because a stop by the handler reaches the
    // result as a general termination error that would hide the cause.
    if (tooDeep)
        return "Nesting deeper than " + std::to_string (maxJsonNesting) + " levels.";
    if (tooBig)
        return rapidjson::GetParseError_En (rapidjson::kParseErrorNumberTooBig);
    if (result.IsError())
        return rapidjson::GetParseError_En (result.Code());
    // What is left without an error is either a valid document or a scalar root.
    return isValid() ? "" : "The document root must be an object or an array.";
}

//==============================================================================
bool has_object_key (const JsonValue& object, const char* name)
{
    // True for a member whose value is null as well. The type check has to come first, since
    // FindMember may only be called on an object.
    return object.IsObject() && object.FindMember (name) != object.MemberEnd();
}

// Absent members, null members and values that are not objects look alike to the caller; use
// has_object_key where the difference counts.
const JsonValue& memberOrNull (const JsonValue& object, const char* name)
{
    // Static, so that the returned reference stays valid after the call. A found member is
    // returned by reference too and lives as long as its document.
    static const JsonValue nullValue;
    if (! object.IsObject())
        return nullValue;
    const auto member = object.FindMember (name);
    return member != object.MemberEnd() ? member->value : nullValue;
}

//==============================================================================
std::string sixDecimals (double value)
{
    // The largest double has 309 digits before the point; with sign, point, six decimals and the
    // closing zero it fits into 400.
    char text[400];
    std::snprintf (text, sizeof (text), "%.6f", value);
    return text;
}

namespace
{
    /** Longest prefix of at most maxBytes that does not cut a UTF-8 sequence. */
    std::string_view utf8Prefix (std::string_view text, size_t maxBytes)
    {
        if (text.size() <= maxBytes)
            return text;
        size_t end = maxBytes;
        // Bytes of the form 10xxxxxx continue a character, so the cut moves back to where one
        // begins. With a three-byte character at bytes 29 to 31 and a limit of 30, the end moves
        // to 29 and the whole character is left out.
        while (end > 0 && (static_cast<unsigned char> (text[end]) & 0xc0) == 0x80)
            --end;
        return text.substr (0, end);
    }

    void writeScalar (std::ostream& out, const JsonValue& value)
    {
        // The int test comes first so that whole numbers keep their plain form: 5 stays 5 and 2.5
        // becomes 2.500000. A number beyond the int range takes the second branch, so 3000000000
        // becomes 3000000000.000000.
        if (value.IsInt())         out << value.GetInt();
        else if (value.IsNumber()) out << sixDecimals (value.GetDouble());
        else if (value.IsNull())   out << "null";
        else if (value.IsBool())   out << (value.GetBool() ? "true" : "false");
    }

    // Uses the stored length, so a zero character inside the string does not end it. The view is
    // valid only while the value exists.
    std::string_view stringOf (const JsonValue& value)
    {
        return { value.GetString(), value.GetStringLength() };
    }

    // The shortened form is for error replies and cuts long strings and deep containers; the
    // complete form ignores the depth.
    enum class Rendering { shortened, complete };

    void render (std::ostream& out, const JsonValue& value, int depth, Rendering rendering)
    {
        const bool complete = rendering == Rendering::complete;

        if (value.IsString())
        {
            const auto text = stringOf (value);
            if (complete || text.size() <= 99)
                quote (out, text);
            else
                quote (out, std::string (utf8Prefix (text, 30)) + " ...");
        }
        else if (value.IsArray())
        {
            // A container past the depth becomes a quoted placeholder, so the output is still
            // JSON. With depth 1, [1,[2]] is written as [1,"[...]"].
            if (! complete && depth <= 0) { out << "\"[...]\""; return; }
            out << '[';
            bool first = true;
            for (const auto& element : value.GetArray())
            {
                if (! first) out << ',';
                first = false;
                render (out, element, depth - 1, rendering);
            }
            out << ']';
        }
        else if (value.IsObject())
        {
            if (! complete && depth <= 0) { out << "\"{...}\""; return; }
            out << '{';
            bool first = true;
            for (const auto& member : value.GetObject())
            {
                if (! first) out << ',';
                first = false;
                quote (out, stringOf (member.name));
                out << ':';
                render (out, member.value, depth - 1, rendering);
            }
            out << '}';
        }
        else
        {
            writeScalar (out, value);
        }
    }
}

// Used for the offending value in error replies, where one level is usually shown. Depth 0 reduces
// a container to its placeholder.
std::string debug (const JsonValue& value, int depth)
{
    std::ostringstream out;
    render (out, value, depth, Rendering::shortened);
    return out.str();
}

std::string serialize (const JsonValue& value)
{
    std::ostringstream out;
    // The 0 has no effect, as the complete form does not look at the depth.
    render (out, value, 0, Rendering::complete);
    return out.str();
}

//==============================================================================
namespace
{
    /** The one getter core: absent members throw MissingParameter, present ones go to read. */
    template <typename Read>
    auto readMember (const JsonValue& object, const char* name, Read&& read)
    {
        // A member that is null counts as present and goes to the reader, which refuses it with a
        // type error rather than as missing.
        if (! has_object_key (object, name))
            throw MissingParameter (name);
        return read (object.FindMember (name)->value);
    }

    template <typename T, typename Read>
    T readMemberOr (const JsonValue& object, const char* name, T defaultValue, Read&& read)
    {
        // The default is returned without passing through the reader, so it is not checked against
        // type or bounds. A member that is present but bad still throws instead of falling back.
        if (! has_object_key (object, name))
            return defaultValue;
        return static_cast<T> (read (object.FindMember (name)->value));
    }

    [[noreturn]] void wrongType (const char* name, const JsonValue& value, const char* expected)
    {
        // The value is rendered one level deep, which keeps a large argument from filling the
        // reply.
        throw WrongParameterType (name, debug (value, 1), expected);
    }

    auto integerReader (const char* name)
    {
        return [name] (const JsonValue& v)
        {
            // Accepts what fits into a signed 32-bit int: 3 passes, while 3.0 and 3000000000 are
            // refused as the wrong type.
            if (! v.IsInt())
                wrongType (name, v, "integer");
            return v.GetInt();
        };
    }

    auto integerBetweenReader (const char* name, int min, int max)
    {
        return [=] (const JsonValue& v)
        {
            // The type is checked first by the plain integer reader, so a string gives a type
            // error, not a bounds error. Both bounds are inclusive.
            const int i = integerReader (name) (v);
            if (i < min)
                throw BadParameter (name, std::to_string (i), std::to_string (i) + " is too small, must be >= " + std::to_string (min));
            if (i > max)
                throw BadParameter (name, std::to_string (i), std::to_string (i) + " is too big, must be <= " + std::to_string (max));
            return i;
        };
    }

    // Reads through the signed reader, so the range is 0 to 2147483647 although the result is
    // unsigned.
    auto unsignedIntegerReader (const char* name)
    {
        return [name] (const JsonValue& v)
        {
            const int i = integerReader (name) (v);
            if (i < 0)
                throw BadParameter (name, std::to_string (i), std::string (name) + " cannot be negative");
            return static_cast<unsigned int> (i);
        };
    }

    auto doubleReader (const char* name)
    {
        return [name] (const JsonValue& v)
        {
            // Whole numbers are accepted too, so 3 is read as 3.0.
            if (! v.IsNumber())
                wrongType (name, v, "number");
            return v.GetDouble();
        };
    }

    auto unsignedDoubleReader (const char* name)
    {
        return [name] (const JsonValue& v)
        {
            const double d = doubleReader (name) (v);
            if (d < 0)
                throw BadParameter (name, sixDecimals (d), std::string (name) + " must not be negative");
            return d;
        };
    }

    /** The bounds messages begin with the name without a default and with the number with one. */
    enum class BoundsSubject { name, number };

    auto doubleBetweenReader (const char* name, double min, double max, BoundsSubject subject)
    {
        return [=] (const JsonValue& v)
        {
            const double d = doubleReader (name) (v);
            // For -1 with a minimum of 0, the text with a default is "-1.000000 is too small, must
            // be >= 0.000000"; without one it begins with the parameter's name instead of the
            // number.
            const std::string head = subject == BoundsSubject::name ? std::string (name) : sixDecimals (d);
            if (d < min)
                throw BadParameter (name, sixDecimals (d), head + " is too small, must be >= " + sixDecimals (min));
            if (d > max)
                throw BadParameter (name, sixDecimals (d), head + " is too big, must be <= " + sixDecimals (max));
            return d;
        };
    }

    auto stringReader (const char* name)
    {
        return [name] (const JsonValue& v)
        {
            if (! v.IsString())
                wrongType (name, v, "string");
            // Copied with its length, so zero characters inside the text survive.
            return std::string (v.GetString(), v.GetStringLength());
        };
    }

    enum class FileRequirement { any, existing, nonexisting };

    // With the requirement "any" only the form of the path is checked and the disk is not asked.
    auto fileReader (const char* name, FileRequirement requirement)
    {
        return [=] (const JsonValue& v)
        {
            const std::string text = stringReader (name) (v);
            // The empty test guards the calls to front. Relative paths are refused before the
            // juce::File is made, since its constructor expects an absolute path.
            if (text.empty() || (text.front() != '/' && text.front() != '~'))
                throw BadParameter (name, quote (text), std::string (name) + " must be an absolute path or starting with ~");

            const juce::File file (juce::String::fromUTF8 (text.data(), (int) text.size()));
            // Comes before the existsAsFile test, which is false for a folder as well and would
            // report it as missing.
            if (requirement == FileRequirement::existing && file.isDirectory())
                throw BadParameter (name, quote (text), "Path is a folder, not a file");
            if (requirement == FileRequirement::existing && ! file.existsAsFile())
                throw BadParameter (name, quote (text), "File does not exist");
            // exists is true for folders too, so a folder at that path is refused like a file.
            if (requirement == FileRequirement::nonexisting && file.exists())
                throw BadParameter (name, quote (text), "File already exists");
            return file;
        };
    }

    auto stringPairArrayReader (const char* name)
    {
        return [name] (const JsonValue& v)
        {
            if (! v.IsObject())
                wrongType (name, v, "object");

            // True makes keys ignore letter case: with "Title" and "title" in one object a single
            // entry remains, holding the later value.
            juce::StringPairArray pairs (true);
            for (const auto& member : v.GetObject())
            {
                if (! member.value.IsString())
                    wrongType (name, v, "string map");
                pairs.set (juce::String::fromUTF8 (member.name.GetString(), (int) member.name.GetStringLength()),
                           juce::String::fromUTF8 (member.value.GetString(), (int) member.value.GetStringLength()));
            }
            return pairs;
        };
    }
}

namespace JSON
{
    // The forms without a default throw MissingParameter when the member is absent; those with a
    // final d return it instead. In both, the name serves for the lookup and for the error text.
    int getInteger (const JsonValue& o, const char* n) { return readMember (o, n, integerReader (n)); }
    int getIntegerBetween (const JsonValue& o, const char* n, int min, int max) { return readMember (o, n, integerBetweenReader (n, min, max)); }
    int getIntegerBetween (const JsonValue& o, const char* n, int min, int max, int d) { return readMemberOr (o, n, d, integerBetweenReader (n, min, max)); }
    unsigned int getUnsignedInteger (const JsonValue& o, const char* n) { return readMember (o, n, unsignedIntegerReader (n)); }
    // The reader yields an unsigned int, which readMemberOr widens to the 64-bit type of the
    // default.
    std::uint64_t getUnsignedInteger (const JsonValue& o, const char* n, std::uint64_t d) { return readMemberOr (o, n, d, unsignedIntegerReader (n)); }
    double getDouble (const JsonValue& o, const char* n) { return readMember (o, n, doubleReader (n)); }
    double getDouble (const JsonValue& o, const char* n, double d) { return readMemberOr (o, n, d, doubleReader (n)); }
    double getUnsignedDouble (const JsonValue& o, const char* n) { return readMember (o, n, unsignedDoubleReader (n)); }
    double getUnsignedDouble (const JsonValue& o, const char* n, double d) { return readMemberOr (o, n, d, unsignedDoubleReader (n)); }
    double getDoubleBetween (const JsonValue& o, const char* n, double min, double max) { return readMember (o, n, doubleBetweenReader (n, min, max, BoundsSubject::name)); }
    double getDoubleBetween (const JsonValue& o, const char* n, double min, double max, double d) { return readMemberOr (o, n, d, doubleBetweenReader (n, min, max, BoundsSubject::number)); }
    std::string getString (const JsonValue& o, const char* n) { return readMember (o, n, stringReader (n)); }
    std::string getString (const JsonValue& o, const char* n, const std::string& d) { return readMemberOr (o, n, d, stringReader (n)); }
    bool getBool (const JsonValue& o, const char* n)
    {
        return readMember (o, n, [n] (const JsonValue& v)
        {
            // Only true and false are accepted; 0 and 1 are a type error.
            if (! v.IsBool())
                wrongType (n, v, "bool");
            return v.GetBool();
        });
    }
    juce::File getFile (const JsonValue& o, const char* n) { return readMember (o, n, fileReader (n, FileRequirement::any)); }
    juce::File getExistingFile (const JsonValue& o, const char* n) { return readMember (o, n, fileReader (n, FileRequirement::existing)); }
    juce::File getNonexistingFile (const JsonValue& o, const char* n) { return readMember (o, n, fileReader (n, FileRequirement::nonexisting)); }
    juce::StringPairArray getStringPairArray (const JsonValue& o, const char* n) { return readMember (o, n, stringPairArrayReader (n)); }
    juce::StringPairArray getStringPairArray (const JsonValue& o, const char* n, const juce::StringPairArray& d) { return readMemberOr (o, n, d, stringPairArrayReader (n)); }
}

//==============================================================================
std::string json_success (const std::string& result) { return "{\"result\": " + result + "}"; }

std::string json_error (const std::string& message)
{
    // The message is quoted here, so callers pass plain text.
    return "{\"result\": \"error\", \"error\":" + quote (message) + "}";
}

std::string json_error (const char* message) { return json_error (std::string (message)); }

std::string json_error (const char* error, const char* key, const std::string& value)
{
    // Converted once, so that the log line and the reply show the same value.
    const auto valueJson = toJson (value);
    writeRawToLog (juce::String (error) + "  (" + juce::String (valueJson) + ")");
    return keyedError (error, key, valueJson);
}

std::string json_error (const char* error, const char* key, const char* value)
{
    return json_error (error, key, std::string (value));
}

std::string json_bad_param (const std::string& name, const std::string& value)
{
    // The name is quoted but the value is not: it must be JSON already, as from debug or quote.
    return "{\"result\": \"error\", \"error\":\"badParam\", \"param\":" + quote (name) + ",\"value\":" + value + "}";
}

std::string json_bad_param (const std::string& name, const std::string& value, const std::string& details)
{
    return "{\"result\": \"error\", \"error\":\"badParam\", \"param\":" + quote (name) + ",\"value\":" + value
         + ",\"details\":" + quote (details) + "}";
}

// Renders the value one level deep and passes it on as ready JSON.
std::string json_bad_param (const std::string& name, const JsonValue& value) { return json_bad_param (name, debug (value, 1)); }

std::string json_bad_param (const std::string& name, const JsonValue& value, const std::string& details)
{
    return json_bad_param (name, debug (value, 1), details);
}

std::string json_unknown_param (const std::string& name)
{
    return "{\"result\": \"error\", \"error\":\"unknownParam\", \"param\":" + quote (name) + "}";
}

//==============================================================================
void writeJson (std::ostream& out, const std::string& text) { quote (out, text); }
void writeJson (std::ostream& out, const juce::String& text) { quote (out, text.toStdString()); }
void writeJson (std::ostream& out, const char* text) { quote (out, text); }
void writeJson (std::ostream& out, int value) { out << value; }

void writeJson (std::ostream& out, const juce::File& file)
{
    const auto path = file.getFullPathName();
    // A default-constructed file has an empty path and is written as null, which readers can tell
    // from a real path.
    if (path.isEmpty())
        out << "null";
    else
        quote (out, path.toStdString());
}

void writeJson (std::ostream& out, const juce::StringArray& strings)
{
    out << '[';
    for (int i = 0; i < strings.size(); ++i)
    {
        if (i > 0)
            out << ',';
        quote (out, strings[i].toStdString());
    }
    out << ']';
}

std::string toJson (const juce::Result& result)
{
    // A failure carries its message as the "error" text of the reply.
    return result.wasOk() ? json_success() : json_error (result.getErrorMessage().toStdString());
}

const char* codeToString (std::uint32_t code)
{
    static char text[5];
    // Takes the most significant byte first, with shifts of 24, 16, 8 and 0: 0x41424344 gives
    // "ABCD". A zero byte ends the text early, so 0x41420000 reads as "AB".
    for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char> ((code >> (24 - 8 * i)) & 0xff);
    text[4] = 0;
    return text;
}

//==============================================================================
std::optional<std::uint32_t> JSON::packedMidiMessage (const JsonValue& value) noexcept
{
    // Hosts write a negative detune either way: as a signed integer or, like JavaScript's
    // ">>> 0", as an unsigned one. Both mean the same bits.
    if (value.IsInt())
        return static_cast<std::uint32_t> (value.GetInt());
    // Reached by values above 2147483647. 4294967295 read here and -1 read above both give
    // 0xFFFFFFFF.
    if (value.IsUint())
        return value.GetUint();
    // Fractions, numbers beyond 32 bits and other types end here, and the caller decides what to
    // report.
    return std::nullopt;
}
