#pragma once
// Request parameters, replies and errors. The request getters read one member of
// a parsed request with exact checks and throw RequestError subclasses; the reply
// builders and writers assemble reply texts. Everything here is stateless and
// re-entrant (except codeToString), and allocates: never call it on the audio thread.

#include "util/Misc.h"

#include <juce_core/juce_core.h>

#include <rapidjson/document.h>

#include <cstdint>
#include <exception>
#include <ostream>
#include <sstream>
#include <optional>
#include <string>

using JsonDocument = rapidjson::Document;
using JsonValue = rapidjson::Value;

//==============================================================================
// Errors: thrown by value, caught by reference to RequestError.

class RequestError : public std::exception
{
public:
    explicit RequestError (std::string message);
    ~RequestError() override = default;

    virtual std::string asString() const;
    virtual std::string asJson() const;

    const std::string& getMessage() const noexcept { return message; }

protected:
    std::string message;
};

class MissingParameter : public RequestError
{
public:
    explicit MissingParameter (std::string name);
    MissingParameter (std::string name, std::string message);

    std::string asString() const override;
    std::string asJson() const override;

    const std::string& getName() const noexcept { return name; }

private:
    std::string name;
};

class BadParameter : public RequestError
{
public:
    /** value is ready JSON text. */
    BadParameter (const char* name, std::string value, std::string message);
    BadParameter (const std::string& name, std::string value, std::string message);

    std::string asString() const override;
    std::string asJson() const override;

    const std::string& getName() const noexcept { return name; }
    const std::string& getValue() const noexcept { return value; }

private:
    std::string name, value;
};

class WrongParameterType : public RequestError
{
public:
    /** value is ready JSON text. */
    WrongParameterType (const char* name, std::string value, std::string expectedType);

    std::string asString() const override;
    std::string asJson() const override;

    const std::string& getName() const noexcept { return name; }
    const std::string& getValue() const noexcept { return value; }
    const std::string& getExpectedType() const noexcept { return expectedType; }

private:
    std::string name, value, expectedType;
};

class BadData : public RequestError
{
public:
    BadData (std::string data, std::string message);

    std::string asJson() const override;

    const std::string& getData() const noexcept { return data; }

private:
    std::string data;
};

class FileDoesNotExist : public RequestError
{
public:
    FileDoesNotExist (const juce::File& file, std::string message);

    std::string asString() const override;

    const std::string& getPath() const noexcept { return path; }

private:
    std::string path;
};

/** An event "type" name that the event reader does not know. */
class NoSuchEventType : public RequestError
{
public:
    explicit NoSuchEventType (std::string eventType);

    std::string asString() const override;
    std::string asJson() const override;

    const std::string& getEventType() const noexcept { return eventType; }

private:
    std::string eventType;
};

//==============================================================================
// Parsing.

/** A parsed JSON text. Valid when it parsed and its root is an object or an array.
    Nesting deeper than maxJsonNesting is refused as a parse error, so that no input
    can exhaust a stack in the readers and writers that walk the tree. */
class ParsedJson
{
public:
    static constexpr int maxJsonNesting = 512;

    explicit ParsedJson (const std::string& text);

    bool isValid() const noexcept;
    const JsonValue& root() const noexcept { return document; }

    /** For log lines: the reader's error text and the 1-based line and column where it stopped. */
    std::string errorDescription() const;
    int errorLine() const noexcept { return line; }
    int errorColumn() const noexcept { return column; }

private:
    JsonDocument document;
    rapidjson::ParseResult result;
    bool tooDeep = false;
    bool tooBig = false;
    int line = 0, column = 0;
};

//==============================================================================
// Unchecked lookups: an absent member and a null member read alike.

bool has_object_key (const JsonValue& object, const char* name);
const JsonValue& memberOrNull (const JsonValue& object, const char* name);

/** A read-only view of a parsed object whose subscript gives null for absent members. */
class JsonObject
{
public:
    JsonObject (const JsonValue& v) noexcept : value (v) {}

    bool has_object_key (const char* name) const { return ::has_object_key (value, name); }
    const JsonValue& operator[] (const char* name) const { return memberOrNull (value, name); }
    const JsonValue& json() const noexcept { return value; }
    operator const JsonValue&() const noexcept { return value; }

private:
    const JsonValue& value;
};

//==============================================================================
// Typed getters.

namespace JSON
{
    int getInteger (const JsonValue& object, const char* name);
    int getIntegerBetween (const JsonValue& object, const char* name, int min, int max);
    int getIntegerBetween (const JsonValue& object, const char* name, int min, int max, int defaultValue);
    unsigned int getUnsignedInteger (const JsonValue& object, const char* name);
    std::uint64_t getUnsignedInteger (const JsonValue& object, const char* name, std::uint64_t defaultValue);
    double getDouble (const JsonValue& object, const char* name);
    double getDouble (const JsonValue& object, const char* name, double defaultValue);
    double getUnsignedDouble (const JsonValue& object, const char* name);
    double getUnsignedDouble (const JsonValue& object, const char* name, double defaultValue);
    double getDoubleBetween (const JsonValue& object, const char* name, double min, double max);
    double getDoubleBetween (const JsonValue& object, const char* name, double min, double max, double defaultValue);
    std::string getString (const JsonValue& object, const char* name);
    std::string getString (const JsonValue& object, const char* name, const std::string& defaultValue);
    bool getBool (const JsonValue& object, const char* name);
    juce::File getFile (const JsonValue& object, const char* name);
    juce::File getExistingFile (const JsonValue& object, const char* name);
    juce::File getNonexistingFile (const JsonValue& object, const char* name);
    juce::StringPairArray getStringPairArray (const JsonValue& object, const char* name);
    juce::StringPairArray getStringPairArray (const JsonValue& object, const char* name, const juce::StringPairArray& defaultValue);

    /** A packed MIDI message: the 32-bit pattern of a JSON integer written signed or unsigned
        (-2147483648 to 4294967295), or nothing for any other value. */
    std::optional<std::uint32_t> packedMidiMessage (const JsonValue& value) noexcept;
}

//==============================================================================
// Rendering of parsed values.

/** Scalars in full, long strings shortened, containers down to depth levels (the JSON strings "[...]" / "{...}" below). */
std::string debug (const JsonValue& value, int depth);
/** The complete compact JSON text of a value. */
std::string serialize (const JsonValue& value);
/** Fixed notation with exactly six digits after the point. */
std::string sixDecimals (double value);

//==============================================================================
// Replies.

/** {"result": <result>}; result is ready JSON text. */
std::string json_success (const std::string& result = "\"ok\"");
std::string json_error (const std::string& message);
std::string json_error (const char* message);
/** Keyed error; also writes "error  (value)" straight to the log. */
std::string json_error (const char* error, const char* key, const char* value);
std::string json_error (const char* error, const char* key, const std::string& value);
std::string json_bad_param (const std::string& name, const std::string& value);
std::string json_bad_param (const std::string& name, const std::string& value, const std::string& details);
std::string json_bad_param (const std::string& name, const JsonValue& value);
std::string json_bad_param (const std::string& name, const JsonValue& value, const std::string& details);
std::string json_unknown_param (const std::string& name);

//==============================================================================
// Writers: writeJson appends one value's JSON text, toJson returns it.

void writeJson (std::ostream& out, const std::string& text);
void writeJson (std::ostream& out, const juce::String& text);
void writeJson (std::ostream& out, const char* text);
void writeJson (std::ostream& out, int value);
void writeJson (std::ostream& out, const juce::File& file);
void writeJson (std::ostream& out, const juce::StringArray& strings);

template <typename Element>
void writeJson (std::ostream& out, const juce::Array<Element>& array)
{
    out << '[';
    for (int i = 0; i < array.size(); ++i)
    {
        if (i > 0)
            out << ',';
        writeJson (out, array.getReference (i));
    }
    out << ']';
}

template <typename Element>
void writeJson (std::ostream& out, const juce::ReferenceCountedArray<Element>& array)
{
    out << '[';
    for (int i = 0; i < array.size(); ++i)
    {
        if (i > 0)
            out << ',';
        writeJson (out, *array.getObjectPointerUnchecked (i));
    }
    out << ']';
}

template <typename T>
std::string toJson (const T& value)
{
    std::ostringstream out;
    writeJson (out, value);
    return out.str();
}

/** Success: {"result": "ok"}; failure: the plain error with the result's message. */
std::string toJson (const juce::Result& result);

/** The four bytes of a four-character code, most significant first, up to the first zero.
    Uses one shared static buffer: one thread at a time. */
const char* codeToString (std::uint32_t code);
