#pragma once
// The live engine with its JACK outputs recorded by the test's own client, a subscriber on its
// publish socket and a request client: the host's view of the engine, sound included.

#include "ControlClient.h"
#include "JackCapture.h"
#include "JackServer.h"

#include <memory>
#include <string>
#include <vector>

namespace TestEngine
{
    inline const std::vector<std::string> engineOutputs { "Vantorel:out_1", "Vantorel:out_2" };

    /** As configuration: the engine started without one, on its defaults. */
    inline const std::string noConfiguration;

    struct CapturedEngine
    {
        explicit CapturedEngine (const std::string& configuration = LiveEngine::soundfontConfiguration(), double captureSeconds = 30.0)
            : capture (JackServer::shared().name(), captureSeconds),
              engine (configuration.empty() ? std::vector<std::string> {} : std::vector<std::string> { "-c", configuration }),
              subscriber (engine.ports.publish)
        {
        }

        /** Waits for the engine, connects the capture and starts it, and waits for a first "time". */
        bool start()
        {
            if (! capture.isOpen() || ! engine.waitUntilStarted() || ! capture.connectFrom (engineOutputs, livenessBound))
                return false;
            client = std::make_unique<RequestClient> (engine.ports.request);
            capture.start();
            return subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "time"; }).has_value();
        }

        std::string request (const std::string& json) { return client->request (json).value_or ("no reply"); }

        JackCapture capture;
        LiveEngine engine;
        Subscriber subscriber;
        std::unique_ptr<RequestClient> client;
    };
}
