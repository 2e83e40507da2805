#pragma once
// Writing replies: parsed values rendered back (in full or shortened for error texts), the
// success and error reply forms, and the writers of the engine's own values as JSON. Stateless
// and re-entrant (except codeToString); allocates: never on the audio thread.

#include "util/JsonValue.h"
#include "util/Misc.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace vantorel
{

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
/** {"result": "error", "error":<error>, "details":<details>}: a fixed code and the text a person reads. */
std::string json_error_with_details (const std::string& error, const std::string& details);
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

} // namespace vantorel
