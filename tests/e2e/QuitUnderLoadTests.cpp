// "quit" while hosts flood the engine: bursts of 2 000 scheduling requests whose notes (on the
// small General MIDI bank) and short strings all fall due in the same block keep the audio
// thread busy for many periods at a time, and the bursts go on while the engine quits. Every
// time the engine must answer "quit" and end in order.
#include "ControlClient.h"
#include "JackFixture.h"
#include "JackServer.h"
#include "PipelinedClient.h"
#include "Polling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace
{
    /** The engine time in a "scheduleRelative" reply, or a negative number. */
    double timeInReply (const std::string& reply)
    {
        const auto document = parseJson (reply);
        if (! document.IsObject() || ! document.HasMember ("result") || ! document["result"].IsObject()
            || ! document["result"].HasMember ("time") || ! document["result"]["time"].IsNumber())
            return -1.0;
        return document["result"]["time"].GetDouble();
    }

    /** Sends bursts until told to stop or the engine stops answering: each burst asks for the
        engine's time, then sends 2 000 requests that all schedule at the same time, half a
        second ahead, a note-on, its note-off and a string. */
    void sendBursts (int port, const std::atomic<bool>& going, std::atomic<int>& bursts)
    {
        PipelinedClient client (port, 64, 5s);
        double now = -1.0;
        client.onReply = [&] (const std::string& reply)
        {
            if (const double time = timeInReply (reply); time >= 0.0)
                now = time;
        };

        while (going)
        {
            now = -1.0;
            if (! client.send (R"({"cmd":"scheduleRelative","data":{"type":"shortString","string":"clock"}})") || ! client.drain() || now < 0.0)
                return;

            const auto at = std::to_string (now + 500.0);
            for (int i = 0; i < 2000 && going; ++i)
            {
                const auto key = std::to_string (36 + i % 60);
                if (! client.send (R"({"cmd":"schedule","time":)" + at + R"(,"data":[{"type":"midi","data":[144,)" + key
                                   + R"(,100]},{"type":"midi","data":[128,)" + key + R"(,0],"time":100},{"type":"shortString","string":"burst"}]})"))
                    return;
            }
            ++bursts;
        }
        client.drain();
    }
}

class QuitUnderLoad : public OnJackServer {};

TEST_F (QuitUnderLoad, QuitEndsTheEngineInOrderWhileBurstsOfScheduledNotesKeepComing)
{
    for (int round = 0; round < 5; ++round)
    {
        LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
        ASSERT_TRUE (engine.waitUntilStarted());
        Subscriber subscriber (engine.ports.publish);
        ASSERT_TRUE (RequestClient (engine.ports.request).request (R"({"cmd":"version"})").has_value());

        std::atomic<bool> going { true };
        std::atomic<int> bursts { 0 };
        std::thread host ([&] { sendBursts (engine.ports.request, going, bursts); });

        // The marker that the load reached the audio thread: strings of a burst were published,
        // and the next burst is on its way.
        const bool loaded = subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "burst"; }).has_value();
        const int burstsBefore = bursts.load();
        if (loaded)
            Polling::eventually ([&] { return bursts.load() != burstsBefore || ! engine.process().isRunning(); });

        const auto exitCode = engine.quit();
        going = false;
        host.join();

        ASSERT_TRUE (loaded) << "round " << round;
        ASSERT_EQ (exitCode, 0) << "round " << round << ": the engine ended in order after \"quit\" (" << bursts.load() << " bursts sent)";
    }
}
