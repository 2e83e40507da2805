/*
 * Gives refused requests a plain text and a JSON form, both virtual, so that a handler holding a
 * RequestError reference gets the derived class's own. Derived classes pass their message up to
 * the base; several take an empty one as a sign to build a default sentence from the stored name,
 * value or path. That sentence is made when asked for, not stored, so getMessage stays empty then.
 */
#include "util/RequestErrors.h"

#include "util/JsonWriting.h"

namespace vantorel
{

namespace
{
    bool startsWithVowel (const std::string& text)
    {
        // Lower case only: "integer" counts, "Integer" does not. The empty check must come first,
        // as front() of an empty string is undefined.
        return ! text.empty() && std::string ("aeiou").find (text.front()) != std::string::npos;
    }
}

//==============================================================================
//==============================================================================
RequestError::RequestError (std::string m) : message (std::move (m)) {}

std::string RequestError::asString() const { return message; }
std::string RequestError::asJson() const { return json_error (message); }

MissingParameter::MissingParameter (std::string n) : RequestError (""), name (std::move (n)) {}
MissingParameter::MissingParameter (std::string n, std::string m) : RequestError (std::move (m)), name (std::move (n)) {}

std::string MissingParameter::asString() const
{
    return message.empty() ? "Parameter " + name + " is missing" : message;
}

// Carries the name only; a message given to the constructor shows in asString, not here.
std::string MissingParameter::asJson() const { return json_error ("missingParam", "param", name); }

BadParameter::BadParameter (const char* n, std::string v, std::string m)
    : RequestError (std::move (m)), name (n), value (std::move (v)) {}

BadParameter::BadParameter (const std::string& n, std::string v, std::string m)
    : RequestError (std::move (m)), name (n), value (std::move (v)) {}

std::string BadParameter::asString() const
{
    // As value is JSON text, a string keeps its quotes here: "loud" is not a valid value for gain.
    return message.empty() ? value + " is not a valid value for " + name : message;
}

std::string BadParameter::asJson() const
{
    return message.empty() ? json_bad_param (name, value) : json_bad_param (name, value, message);
}

WrongParameterType::WrongParameterType (const char* n, std::string v, std::string expected)
    : RequestError (""), name (n), value (std::move (v)), expectedType (std::move (expected)) {}

std::string WrongParameterType::asString() const
{
    return name + (startsWithVowel (expectedType) ? " is not an " : " is not a ") + expectedType;
}

// message is empty in this class, so the sentence is built again and passed along.
std::string WrongParameterType::asJson() const { return json_bad_param (name, value, asString()); }

BadData::BadData (std::string d, std::string m) : RequestError (std::move (m)), data (std::move (d)) {}

// data appears in this form only; asString is the base's and gives just the message.
std::string BadData::asJson() const { return json_error (message.c_str(), "data", data); }

FileDoesNotExist::FileDoesNotExist (const juce::File& file, std::string m)
    : RequestError (std::move (m)), path (file.getFullPathName().toStdString()) {}

std::string FileDoesNotExist::asString() const
{
    return message.empty() ? path + " does not exist" : message;
}

//==============================================================================

} // namespace vantorel
