#pragma once
// The errors a request can be refused with: thrown by the getters, the event reader and the
// commands, turned into an error reply in one place (the responder). Never on the audio thread.

#include <juce_core/juce_core.h>

#include <exception>
#include <string>

namespace vantorel
{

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

} // namespace vantorel
