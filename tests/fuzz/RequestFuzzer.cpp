// Feeds arbitrary bytes through the request path: the responder's text form with a handler
// that reads event lists the way the engine's "schedule" command does, and the event reader
// on every value of the input. Built with AddressSanitizer (and LeakSanitizer), so any
// memory fault, and any heap data left behind by a refused event, ends the run.
//
// Invariants checked on every input:
//   - the reply is one JSON object with a "result" member, and fits the protocol schema (as a
//     reply to "schedule" for that command, else as any reply);
//   - an accepted event is disposed of without a trace, a refused one leaves nothing.

#include "ProtocolSchema.h"

#include "control/Responder.h"
#include "events/ScheduledEvent.h"
#include "util/JsonReading.h"
#include "util/JsonWriting.h"
#include "util/Log.h"
#include "util/Misc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

using namespace vantorel;

namespace
{
    struct SilentLogger : juce::Logger
    {
        void logMessage (const juce::String&) override {}
    };

    void readEvent (const JsonValue& value)
    {
        auto event = ScheduledEvent::fromJson (value);
        (void) event.getDescription();
        if (event.type == ScheduledEvent::Type::Midi)
            (void) ExtendedMidiMessage::fromInteger (event.midi.message.toInteger()).toMidiMessage();
        event.disposeUndelivered();
    }

    /** What the engine does with event lists, plus handler failures of every kind. */
    struct EventReadingHandler : Responder
    {
        std::string handleCommand (const std::string& command, const JsonValue& request) override
        {
            if (command == "schedule")
            {
                const auto& data = memberOrNull (request, "data");
                if (! data.IsArray())
                    throw WrongParameterType ("data", debug (data, 1), "array");
                for (const auto& element : data.GetArray())
                    readEvent (element);
                return json_success();
            }
            if (command == "event")
            {
                readEvent (memberOrNull (request, "event"));
                return json_success();
            }
            if (command == "throw")
                throw std::runtime_error (serialize (request));
            if (command == "throwInt")
                throw 7;
            return json_success (quote (command));
        }
    };

    void fail (const char* what, const std::string& reply)
    {
        std::fprintf (stderr, "%s: %.200s\n", what, reply.c_str());
        std::abort();
    }

    void checkReply (const std::string& request, const std::string& reply)
    {
        // Every reply is strict JSON, error replies with their depth marks included.
        const ParsedJson parsed (reply);
        if (! parsed.isValid() || ! parsed.root().IsObject())
            fail ("reply is not a JSON object", reply);
        if (! has_object_key (parsed.root(), "result"))
            fail ("reply has no result", reply);

        // The handler's other commands are this harness's own: their replies are held to the
        // forms every reply takes.
        const auto command = ProtocolSchema::commandOf (request);
        if (const auto complaint = ProtocolSchema::compiledIn().checkReply (command == "schedule" ? command : std::string(), reply))
            fail (("reply breaks the protocol schema " + complaint->describe()).c_str(), reply);
    }

    /** The event reader on the root and, one level down, on every element or member. */
    void readEveryValue (const JsonValue& root)
    {
        auto tryRead = [] (const JsonValue& v)
        {
            try { readEvent (v); }
            catch (const RequestError& e) { (void) e.asString(); (void) e.asJson(); }
        };

        tryRead (root);
        if (root.IsArray())
            for (const auto& element : root.GetArray())
                tryRead (element);
        else if (root.IsObject())
            for (const auto& member : root.GetObject())
                tryRead (member.value);
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    static SilentLogger logger;
    juce::Logger::setCurrentLogger (&logger);
    setLogLevel (logVerbose);   // format every log line, even though they go nowhere
    // Every schema document is built before the first input, not within one.
    ProtocolSchema::compiledIn().prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static EventReadingHandler handler;
    const std::string text (reinterpret_cast<const char*> (data), size);

    checkReply (text, handler.handleMessage (text));

    const ParsedJson parsed (text);
    if (parsed.isValid())
        readEveryValue (parsed.root());
    return 0;
}
