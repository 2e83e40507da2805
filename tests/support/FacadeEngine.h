#pragma once
// The engine facade on its own, as tests drive it: requests in, replies out, and the texts it
// publishes kept instead of sent.

#include "control/Vantorel.h"

#include <mutex>
#include <string>
#include <vector>

using namespace vantorel;

namespace TestEngine
{
    class FacadeEngine : public Vantorel
    {
    public:
        explicit FacadeEngine (Configuration configuration, const EffectRegistry& effects = builtInEffects())
            : Vantorel (std::move (configuration), Mode::offline, effects)
        {
        }
        ~FacadeEngine() override { stopEngineThreads(); }

        bool publish (const std::string& message, bool) override { return keep (message); }
        // The length decides where the text ends, so the data needs no terminating zero.
        bool publish (const char* data, int length, bool) override { return keep (std::string (data, (size_t) length)); }
        bool publish (const char* text, bool) override { return keep (text); }

        std::vector<std::string> published()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return messages;
        }

        std::string request (const std::string& text) { return handleMessage (text); }

        /** Events now waiting in the audio source's due queue after one scheduler pass at time 0. */
        std::vector<ScheduledEvent> dueAfterPass()
        {
            getScheduler().processBlock (1.0);
            std::vector<ScheduledEvent> events;
            ScheduledEvent event;
            while (getAudioSource().getScheduledEventQueue().try_dequeue (event))
                events.push_back (event);
            return events;
        }

    private:
        bool keep (std::string message)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            messages.push_back (std::move (message));
            return true;
        }

        std::mutex mutex;
        std::vector<std::string> messages;
    };
}
