#pragma once
// The host's view of a live engine for end-to-end tests: the engine process, a subscriber on its
// publish socket and a request client once it has started.

#include "ControlClient.h"
#include "JackServer.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct EngineHost
{
    /** On the shared JACK server. */
    explicit EngineHost (std::vector<std::string> arguments = {}) : engine (std::move (arguments)), subscriber (engine.ports.publish) {}
    EngineHost (std::vector<std::string> arguments, const JackServer& server) : engine (std::move (arguments), server), subscriber (engine.ports.publish) {}
    /** With this environment (which audio server it finds, and how). */
    EngineHost (std::vector<std::string> arguments, std::map<std::string, std::string> environment)
        : engine (std::move (arguments), std::move (environment)), subscriber (engine.ports.publish) {}

    /** Waits for the end of start-up and a first "time" message. */
    bool start()
    {
        if (! engine.waitUntilStarted())
            return false;
        client = std::make_unique<RequestClient> (engine.ports.request);
        return waitFor ([] (const std::string& m) { return messageKind (m) == "time"; }).has_value();
    }

    std::string request (const std::string& json) { return client->request (json).value_or ("no reply"); }
    std::optional<std::string> waitFor (const std::function<bool (const std::string&)>& predicate)
    {
        return subscriber.receiveUntil (predicate);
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
        return messageKind (m) == "audioStatusChange" && m.find (R"("currentSampleRate":)" + rate + ",") != std::string::npos;
    };
}
