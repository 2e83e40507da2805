/*
 * Parses JSON text into a document and reads single members from it with strict type and range
 * checks. ParsedJson runs the reader with a handler between it and the document, which stops the
 * parse on excessive nesting, infinite numbers and bad strings. The typed getters share one
 * pattern: readMember or readMemberOr finds the member and hands its value to a small reader
 * function, which checks and converts it or throws a RequestError subclass. Readers build on one
 * another, so an integer with bounds first passes the plain integer check. The one static object
 * is a constant null value.
 */
#include "util/JsonReading.h"

#include "util/JsonWriting.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cmath>

namespace vantorel
{

namespace
{
    /** Forwards the reader's events to the document, refusing nesting beyond a limit. */
    class DepthLimitedHandler
    {
    public:
        // The flags are references to ParsedJson's own members, because the handler is gone by the
        // time errorDescription asks why the parse stopped.
        DepthLimitedHandler (JsonDocument& d, bool& tooDeepFlag, bool& tooBigFlag)
            : doc (d), tooDeep (tooDeepFlag), tooBig (tooBigFlag) {}

        // Returning false from one of these event methods makes the reader stop with its
        // termination error.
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
                // The reader's own code would only say that the handler stopped it; the flag lets
                // errorDescription name the real cause.
                tooBig = true;
                return false;
            }
            return doc.Double (d);
        }
        // The reader sends this event only under kParseNumbersAsStringsFlag, which the parse below
        // does not set.
        bool RawNumber (const char* s, rapidjson::SizeType n, bool copy) { return doc.RawNumber (s, n, copy); }
        // The check runs first, so a refused string never reaches the document. It sets neither
        // flag and is reported with the reader's termination text.
        bool String (const char* s, rapidjson::SizeType n, bool copy) { return isUtf8 (s, n) && doc.String (s, n, copy); }
        bool Key (const char* s, rapidjson::SizeType n, bool copy) { return isUtf8 (s, n) && doc.Key (s, n, copy); }
        bool StartObject() { return enter() && doc.StartObject(); }
        // Leaving a container gives its level back, so depth measures nesting and not the number
        // of containers: [[],[]] reaches 2, not 3.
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

        bool enter()
        {
            // Level 512 is still accepted and level 513 ends the parse.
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

// Does not throw on bad JSON: the outcome is kept in result and the flags, so callers must ask
// isValid before using the root. The reader has strings copied into the document, so text need not
// outlive this call.
ParsedJson::ParsedJson (const std::string& text)
{
    auto generator = [&] (JsonDocument& target)
    {
        DepthLimitedHandler handler (target, tooDeep, tooBig);
        rapidjson::MemoryStream stream (text.data(), text.size());
        // The iterative mode keeps open containers on the reader's heap stack instead of recursing
        // once per level.
        rapidjson::Reader reader;
        // Strings must be valid UTF-8: they come back in replies and go out in published
        // messages, which strict readers would refuse.
        result = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag> (stream, handler);
        // Populate takes the finished root off the document's stack only when this is true. After
        // a failure there may be no complete value there, so the root stays null.
        return ! result.IsError();
    };
    document.Populate (generator);

    if (result.IsError())
    {
        line = 1;
        column = 1;
        // The clamp keeps the loop inside the text whatever offset the reader reports.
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
    // A lone scalar such as 5 parses without error but is not valid here.
    return ! result.IsError() && (document.IsObject() || document.IsArray());
}

std::string ParsedJson::errorDescription() const
{
    // The two flags go first, since in both cases result also holds an error, but only the general
    // termination one.
    if (tooDeep)
        return "Nesting deeper than " + std::to_string (maxJsonNesting) + " levels.";
    if (tooBig)
        return rapidjson::GetParseError_En (rapidjson::kParseErrorNumberTooBig);
    if (result.IsError())
        return rapidjson::GetParseError_En (result.Code());
    return isValid() ? "" : "The document root must be an object or an array.";
}

//==============================================================================
bool has_object_key (const JsonValue& object, const char* name)
{
    // FindMember may only be called on an object, hence the order of the tests. A member whose
    // value is null still counts as present.
    return object.IsObject() && object.FindMember (name) != object.MemberEnd();
}

// The reference points into the object or at the shared null, so it holds only while the object
// lives unchanged.
const JsonValue& memberOrNull (const JsonValue& object, const char* name)
{
    // Static because the reference outlives the call; being constant, it can be shared by all
    // callers.
    static const JsonValue nullValue;
    if (! object.IsObject())
        return nullValue;
    // When a name occurs twice the first one is found: {"a":1,"a":2} reads as 1.
    const auto member = object.FindMember (name);
    return member != object.MemberEnd() ? member->value : nullValue;
}

namespace
{
    /** The one getter core: absent members throw MissingParameter, present ones go to read. */
    template <typename Read>
    auto readMember (const JsonValue& object, const char* name, Read&& read)
    {
        if (! has_object_key (object, name))
            throw MissingParameter (name);
        return read (object.FindMember (name)->value);
    }

    // The default stands in only for an absent member and is returned without any check. A member
    // that is present but null goes to read, which refuses it as the wrong type.
    template <typename T, typename Read>
    T readMemberOr (const JsonValue& object, const char* name, T defaultValue, Read&& read)
    {
        if (! has_object_key (object, name))
            return defaultValue;
        return static_cast<T> (read (object.FindMember (name)->value));
    }

    // Marked noreturn so that readers can go straight on to the conversion after a failed type
    // check.
    [[noreturn]] void wrongType (const char* name, const JsonValue& value, const char* expected)
    {
        throw WrongParameterType (name, debug (value, 1), expected);
    }

    // IsInt goes by the parsed type and the range of int, so 3.0 and 2147483648 are both refused.
    // The returned function keeps only the name pointer, which must stay valid until it has run.
    auto integerReader (const char* name)
    {
        return [name] (const JsonValue& v)
        {
            if (! v.IsInt())
                wrongType (name, v, "integer");
            return v.GetInt();
        };
    }

    // Both bounds are allowed values. With 0 to 8, a 9 throws "9 is too big, must be <= 8".
    auto integerBetweenReader (const char* name, int min, int max)
    {
        return [=] (const JsonValue& v)
        {
            const int i = integerReader (name) (v);
            if (i < min)
                throw BadParameter (name, std::to_string (i), std::to_string (i) + " is too small, must be >= " + std::to_string (min));
            if (i > max)
                throw BadParameter (name, std::to_string (i), std::to_string (i) + " is too big, must be <= " + std::to_string (max));
            return i;
        };
    }

    // Built on the int reader, so the largest accepted value is 2147483647, not the full unsigned
    // range.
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

    // Integers are numbers too: 4000 is read as 4000.0.
    auto doubleReader (const char* name)
    {
        return [name] (const JsonValue& v)
        {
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
            // For 1.5 with a maximum of 1 the message starts with "1.500000" when a default was
            // given, and with the parameter's name otherwise.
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
            return std::string (v.GetString(), v.GetStringLength());
        };
    }

    enum class FileRequirement { any, existing, nonexisting };

    auto fileReader (const char* name, FileRequirement requirement)
    {
        return [=] (const JsonValue& v)
        {
            const std::string text = stringReader (name) (v);
            // Relative paths are refused, so the result does not depend on the working directory.
            // The empty test must come first because front() needs at least one character.
            if (text.empty() || (text.front() != '/' && text.front() != '~'))
                throw BadParameter (name, quote (text), std::string (name) + " must be an absolute path or starting with ~");

            const juce::File file (juce::String::fromUTF8 (text.data(), (int) text.size()));
            // existsAsFile is false for a folder as well, so without this earlier test a folder
            // would be reported as not existing.
            if (requirement == FileRequirement::existing && file.isDirectory())
                throw BadParameter (name, quote (text), "Path is a folder, not a file");
            if (requirement == FileRequirement::existing && ! file.existsAsFile())
                throw BadParameter (name, quote (text), "File does not exist");
            // exists() is also true for a folder, so a folder already at that path is refused too.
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

            // The true makes keys ignore letter case, so {"A":"1","a":"2"} leaves one pair with
            // the value "2".
            juce::StringPairArray pairs (true);
            for (const auto& member : v.GetObject())
            {
                // One value that is not a string rejects the whole map.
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
    // The overloads without a default throw MissingParameter when the member is absent; those with
    // one return it instead.
    int getInteger (const JsonValue& o, const char* n) { return readMember (o, n, integerReader (n)); }
    int getIntegerBetween (const JsonValue& o, const char* n, int min, int max) { return readMember (o, n, integerBetweenReader (n, min, max)); }
    int getIntegerBetween (const JsonValue& o, const char* n, int min, int max, int d) { return readMemberOr (o, n, d, integerBetweenReader (n, min, max)); }
    unsigned int getUnsignedInteger (const JsonValue& o, const char* n) { return readMember (o, n, unsignedIntegerReader (n)); }
    // The default fixes the result type, so the reader's unsigned int is widened to 64 bits.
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
            // There is no conversion: 0, 1 and "true" are refused.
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
std::optional<std::uint32_t> JSON::packedMidiMessage (const JsonValue& value) noexcept
{
    // Hosts write a negative detune either way: as a signed integer or, like JavaScript's
    // ">>> 0", as an unsigned one. Both mean the same bits.
    if (value.IsInt())
        return static_cast<std::uint32_t> (value.GetInt());
    // Only 2147483648 to 4294967295 get this far, as smaller values already passed IsInt. Thus -1
    // and 4294967295 both give 0xFFFFFFFF.
    if (value.IsUint())
        return value.GetUint();
    // Fractions, strings, null and integers beyond 32 bits give no value instead of an exception,
    // leaving the error to the caller.
    return std::nullopt;
}

} // namespace vantorel
