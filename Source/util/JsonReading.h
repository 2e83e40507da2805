#pragma once
// Reading a request: parsing with a nesting limit, unchecked lookups, and the typed getters
// that read one member with exact checks and throw request errors. Stateless and re-entrant;
// allocates: never on the audio thread.

#include "util/JsonValue.h"
#include "util/RequestErrors.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vantorel
{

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

    bool has_object_key (const char* name) const { return vantorel::has_object_key (value, name); }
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

} // namespace vantorel
