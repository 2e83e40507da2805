#pragma once
// The host's view of a live engine for end-to-end tests: the engine process, a subscriber on its
// publish socket and a request client, started once the first "time" came through; and the
// same engine with its JACK outputs recorded by the test's own client, sound included.

#include "AudioAnalysis.h"
#include "ControlClient.h"
#include "JackCapture.h"
#include "JackServer.h"
#include "Polling.h"

#include "devices/EngineAudioPath.h"
#include "devices/JackAudioDevices.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace vantorel;

namespace TestEngine
{
    /** The full JACK name of one of the engine's ports. */
    inline std::string enginePort (const std::string& shortName) { return std::string (JackAudioDevices::clientName) + ":" + shortName; }

    /** The engine's audio ports as it opens them by default: prefix1 to prefixN. */
    inline std::vector<std::string> engineAudioPorts (const char* prefix, int count)
    {
        std::vector<std::string> ports;
        for (int number = 1; number <= count; ++number)
            ports.push_back (enginePort (prefix + std::to_string (number)));
        return ports;
    }

    inline const std::vector<std::string> engineInputs = engineAudioPorts (JackAudioDevices::audioInputPrefix, EngineAudioPath::defaultInputChannels);
    inline const std::vector<std::string> engineOutputs = engineAudioPorts (JackAudioDevices::audioOutputPrefix, EngineAudioPath::defaultOutputChannels);

    /** As configuration: the engine started without one, on its defaults. */
    inline const std::string noConfiguration;

    inline bool contains (const std::string& text, const std::string& part) { return text.find (part) != std::string::npos; }
}

struct EngineHost
{
    /** On the shared JACK server. */
    explicit EngineHost (std::vector<std::string> arguments = {}) : engine (std::move (arguments)), subscriber (engine.ports.publish) {}
    /** On a JACK server of the test's own. */
    EngineHost (std::vector<std::string> arguments, const JackServer& server) : engine (std::move (arguments), server), subscriber (engine.ports.publish) {}
    /** With this environment (which audio server it finds, and how). */
    EngineHost (std::vector<std::string> arguments, std::map<std::string, std::string> environment)
        : engine (std::move (arguments), std::move (environment)), subscriber (engine.ports.publish) {}

    /** Waits for the end of start-up, wires the test's own JACK clients to the engine (false when
        they could not be), then waits for a first "time": from then on requests and messages go through. */
    bool start (const std::function<bool()>& wire = [] { return true; })
    {
        if (! engine.waitUntilStarted() || ! wire())
            return false;
        client = std::make_unique<RequestClient> (engine.ports.request);
        return waitForKind ("time");
    }

    std::string request (const std::string& json) { return client->request (json).value_or ("no reply"); }

    /** The next published message that satisfies the predicate, or nothing in time. */
    std::optional<std::string> waitFor (const std::function<bool (const std::string&)>& predicate)
    {
        return subscriber.receiveUntil (predicate);
    }

    /** Whether a message of that kind was published in time: everything sent before it was handled. */
    bool waitForKind (const std::string& kind)
    {
        return waitFor ([&] (const std::string& m) { return messageKind (m) == kind; }).has_value();
    }

    /** Schedules a note a little ahead and records the ports on the named JACK server until it
        is heard; false when it is not heard in time. */
    bool hearsANote (const std::string& serverName, const std::vector<std::string>& ports = TestEngine::engineOutputs)
    {
        JackCapture capture (serverName, 30.0);
        if (! capture.isOpen() || ! capture.connectFrom (ports, livenessBound))
            return false;
        capture.start();
        if (! TestEngine::contains (request (R"({"cmd":"scheduleRelative","time":50,"data":[{"type":"midi","data":[144,69,110]},{"type":"midi","data":[128,69,0],"time":500}]})"), "time"))
            return false;
        return Polling::eventually ([&] { return AudioAnalysis::firstSampleAbove (capture.recorded(), 0.01f).has_value(); },
                                    Polling::Pause { std::chrono::milliseconds (50) });
    }

    rapidjson::Document devices() { return parseJson (request (R"({"cmd":"devices"})")); }
    /** What the engine wrote, for failure messages. */
    std::string output() { return engine.process().standardOutput() + engine.process().standardError(); }

    LiveEngine engine;
    Subscriber subscriber;
    std::unique_ptr<RequestClient> client;
};

/** An "audioStatusChange" whose sample rate is written as rate ("48000.000000", "0.000000"). */
inline std::function<bool (const std::string&)> audioStatusWithRate (const std::string& rate)
{
    return [rate] (const std::string& m)
    {
        return messageKind (m) == "audioStatusChange" && TestEngine::contains (m, R"("currentSampleRate":)" + rate + ",");
    };
}

namespace TestEngine
{
    /** Configured by the "-c" text, none for noConfiguration; outputs recorded for up to captureSeconds. */
    struct CapturedEngine : EngineHost
    {
        explicit CapturedEngine (const std::string& configuration = LiveEngine::soundfontConfiguration(), double captureSeconds = 30.0)
            : EngineHost (configuration.empty() ? std::vector<std::string> {} : std::vector<std::string> { "-c", configuration }),
              capture (JackServer::shared().name(), captureSeconds)
        {
        }

        /** As EngineHost::start, with the capture connected to the engine's outputs and recording. */
        bool start()
        {
            return EngineHost::start ([this]
            {
                if (! capture.isOpen() || ! capture.connectFrom (engineOutputs, livenessBound))
                    return false;
                capture.start();
                return true;
            });
        }

        /** The captured frame that many seconds after the last one recorded so far. */
        int framesFromNow (double seconds) const { return capture.framesRecorded() + (int) (seconds * capture.sampleRate()); }

        JackCapture capture;
    };
}
