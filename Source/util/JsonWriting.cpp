/*
 * Turns parsed values, engine values and error details into JSON text. Parsed values go through
 * one recursive renderer, which debug runs shortened and serialize runs complete; the
 * bad-parameter replies embed debug's result, so a long string or a deeply nested container is cut
 * there. The reply builders concatenate strings: plain messages are quoted first, while arguments
 * that are JSON already go in verbatim. The writeJson overloads append to a stream, which lets the
 * array templates and toJson build on them.
 */
#include "util/JsonWriting.h"
#include "util/Log.h"

#include <cmath>
#include <cstdio>

namespace vantorel
{

namespace
{
    // Both key and valueJson go in unescaped, so key must be plain text and valueJson finished
    // JSON.
    std::string keyedError (const std::string& error, const std::string& key, const std::string& valueJson)
    {
        return "{\"result\": \"error\", \"error\":" + quote (error) + ",\"" + key + "\":" + valueJson + "}";
    }
}

//==============================================================================
//==============================================================================
std::string sixDecimals (double value)
{
    // The largest double has 309 digits before the point; with sign, point, six decimals and the
    // closing zero that makes 318 characters, so 400 suffice.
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
        // The byte at end is the first one dropped. While it is a continuation byte (10xxxxxx) the
        // cut would split a character, so it moves back: with a two-byte character at indexes 29
        // and 30 and a limit of 30, 29 bytes remain.
        size_t end = maxBytes;
        while (end > 0 && (static_cast<unsigned char> (text[end]) & 0xc0) == 0x80)
            --end;
        return text.substr (0, end);
    }

    void writeScalar (std::ostream& out, const JsonValue& value)
    {
        // IsInt is tested first because IsNumber is true for integers too. Integers beyond int's
        // range take the second branch: 3000000000 becomes 3000000000.000000.
        if (value.IsInt())         out << value.GetInt();
        else if (value.IsNumber()) out << sixDecimals (value.GetDouble());
        else if (value.IsNull())   out << "null";
        else if (value.IsBool())   out << (value.GetBool() ? "true" : "false");
    }

    std::string_view stringOf (const JsonValue& value)
    {
        // The explicit length keeps zero bytes inside a string. The view points into value, which
        // must outlive it.
        return { value.GetString(), value.GetStringLength() };
    }

    enum class Rendering { shortened, complete };

    // Each container passes depth - 1 to its contents, and depth counts only in the shortened
    // form. At depth 1, {"a":[1,2]} gives {"a":"[...]"}.
    void render (std::ostream& out, const JsonValue& value, int depth, Rendering rendering)
    {
        const bool complete = rendering == Rendering::complete;

        if (value.IsString())
        {
            const auto text = stringOf (value);
            // From 100 bytes on, at most 30 are kept. The dots are added before quoting so that
            // they stay inside the JSON string.
            if (complete || text.size() <= 99)
                quote (out, text);
            else
                quote (out, std::string (utf8Prefix (text, 30)) + " ...");
        }
        else if (value.IsArray())
        {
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
                // Member names are written in full in both renderings, however long.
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

std::string debug (const JsonValue& value, int depth)
{
    std::ostringstream out;
    render (out, value, depth, Rendering::shortened);
    return out.str();
}

std::string serialize (const JsonValue& value)
{
    std::ostringstream out;
    // The 0 has no effect: complete rendering never tests depth, which simply runs negative.
    render (out, value, 0, Rendering::complete);
    return out.str();
}

//==============================================================================
//==============================================================================
std::string json_success (const std::string& result) { return "{\"result\": " + result + "}"; }

std::string json_error (const std::string& message)
{
    return "{\"result\": \"error\", \"error\":" + quote (message) + "}";
}

// The explicit std::string selects the overload above; passing the pointer on would call this
// function again without end.
std::string json_error (const char* message) { return json_error (std::string (message)); }

std::string json_error_with_details (const std::string& error, const std::string& details)
{
    return "{\"result\": \"error\", \"error\":" + quote (error) + ", \"details\":" + quote (details) + "}";
}

// The value is converted once and serves both the log line and the reply; the log line appears
// whatever the level.
std::string json_error (const char* error, const char* key, const std::string& value)
{
    const auto valueJson = toJson (value);
    writeRawToLog (juce::String (error) + "  (" + juce::String (valueJson) + ")");
    return keyedError (error, key, valueJson);
}

std::string json_error (const char* error, const char* key, const char* value)
{
    return json_error (error, key, std::string (value));
}

// The value must be JSON already: a text needs its quotes, as toJson adds them.
std::string json_bad_param (const std::string& name, const std::string& value)
{
    return "{\"result\": \"error\", \"error\":\"badParam\", \"param\":" + quote (name) + ",\"value\":" + value + "}";
}

std::string json_bad_param (const std::string& name, const std::string& value, const std::string& details)
{
    return "{\"result\": \"error\", \"error\":\"badParam\", \"param\":" + quote (name) + ",\"value\":" + value
         + ",\"details\":" + quote (details) + "}";
}

// The placeholders debug puts in for inner containers are JSON strings, so its result meets the
// ready-JSON rule of the overload called here.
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
    // A default-constructed File has an empty path; null keeps it distinct from a text.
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
    return result.wasOk() ? json_success() : json_error (result.getErrorMessage().toStdString());
}

// The next call overwrites the returned text, so copy it first. Shifts of 24, 16, 8 and 0 take the
// bytes in turn: 0x4D546864 gives MThd.
const char* codeToString (std::uint32_t code)
{
    static char text[5];
    for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char> ((code >> (24 - 8 * i)) & 0xff);
    text[4] = 0;
    return text;
}

} // namespace vantorel
