// The composition root without an application: the publish socket under concurrent use, the
// inert state when its port is taken, the device path on a test device, and the command table.
#include "LogCapture.h"
#include "app/MainComponent.h"
#include "Polling.h"
#include "FreePortConfiguration.h"
#include "TestAudioDevice.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    std::string messageOf (int thread, int sequence)
    {
        // Lengths differ from message to message, so that torn or merged sends would show.
        return "{\"msg\":\"t" + std::to_string (thread) + "\",\"seq\":" + std::to_string (sequence) + ",\"pad\":\""
             + std::string ((size_t) ((thread * 131 + sequence * 17) % 300), 'x') + "\"}";
    }
}

TEST (MainComponent, ConcurrentPublishersNeitherInterleaveNorLose)
{
    const auto config = onFreePorts();
    MainComponent component (config, {});
    ASSERT_TRUE (component.isServing());

    zmq::context_t context;
    zmq::socket_t subscriber (context, zmq::socket_type::sub);
    subscriber.set (zmq::sockopt::rcvhwm, 0);
    subscriber.set (zmq::sockopt::subscribe, "");
    subscriber.connect ("tcp://127.0.0.1:" + std::to_string (config.publisherPort));

    // Wait until the subscription has reached the publisher: probes are dropped until then.
    zmq::message_t message;
    ASSERT_TRUE (Polling::eventually ([&] { return subscriber.recv (message, zmq::recv_flags::dontwait).has_value(); },
                                      [&] { component.publish ("{\"msg\":\"probe\"}", false); Polling::Pause {}(); }));
    while (subscriber.recv (message, zmq::recv_flags::dontwait)) {}

    // Fewer messages than the publish socket's high-water mark (1000): beyond it ZeroMQ drops by
    // design when the subscriber falls behind, which says nothing about the lock.
    constexpr int numThreads = 8, perThread = 100;
    std::set<std::string> expected;
    for (int t = 0; t < numThreads; ++t)
        for (int i = 0; i < perThread; ++i)
            expected.insert (messageOf (t, i));

    std::vector<std::string> received;
    std::thread reader ([&]
    {
        subscriber.set (zmq::sockopt::rcvtimeo, 5000);
        zmq::message_t m;
        while (received.size() < expected.size() && subscriber.recv (m))
            received.push_back (m.to_string());
    });

    std::vector<std::thread> publishers;
    for (int t = 0; t < numThreads; ++t)
        publishers.emplace_back ([&component, t]
        {
            for (int i = 0; i < perThread; ++i)
            {
                const auto text = messageOf (t, i);
                switch (i % 3)    // every overload takes the same lock
                {
                    case 0: component.publish (text, false); break;
                    case 1: component.publish (text.c_str(), false); break;
                    default: component.publish (text.data(), (int) text.size(), false); break;
                }
            }
        });
    for (auto& p : publishers)
        p.join();
    reader.join();

    ASSERT_EQ (received.size(), expected.size());
    EXPECT_EQ (std::set<std::string> (received.begin(), received.end()), expected);
}

TEST (MainComponent, TakenPublishPortLeavesTheComponentInert)
{
    const auto config = onFreePorts();
    zmq::context_t context;
    zmq::socket_t squatter (context, zmq::socket_type::pub);
    squatter.bind ("tcp://127.0.0.1:" + std::to_string (config.publisherPort));

    MainComponent component (config, {});
    EXPECT_FALSE (component.isServing());
    EXPECT_FALSE (component.publish ("{\"msg\":\"x\"}", false));

    // No responder thread took the request port.
    zmq::socket_t other (context, zmq::socket_type::rep);
    EXPECT_NO_THROW (other.bind ("tcp://127.0.0.1:" + std::to_string (config.responderPort)));
}

//==============================================================================
// The audio devices role on a device the test drives: start, restart with another buffer size
// (the device prepares the engine again and its clock starts over) and stop.
namespace
{
    void renderBlocks (TestAudioDevice& device, int count, int blockSize)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE (device.renderBlock (blockSize));
    }
}

TEST (MainComponent, TestDeviceStartsRestartsWithANewBufferSizeAndStops)
{
    MainComponent component (onFreePorts(), {}, testDeviceTypes());
    auto& manager = component.getDeviceManager();
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (manager.getCurrentAudioDeviceType(), "Test");

    auto* device = TestAudioDeviceType::currentDevice();
    ASSERT_EQ (device, manager.getCurrentAudioDevice());
    ASSERT_TRUE (device->isPlaying());
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 256);
    const double sampleRate = device->getCurrentSampleRate();
    auto& engine = component.getAudioSource();
    EXPECT_EQ (engine.getTimeInMilliseconds(), 0.0);

    // Started: the clock follows the blocks the device asks for.
    renderBlocks (*device, 40, 256);
    EXPECT_EQ (engine.getTimeInSamples(), 40 * 256);
    EXPECT_NEAR (engine.getTimeInMilliseconds(), 40 * 256 * 1000.0 / sampleRate, 1e-6);
    EXPECT_TRUE (Polling::eventually ([&] { return component.getScheduler().lastTime.load() > 100.0; }));

    // Restart with 128 samples: prepared again, the scheduler is reset and the clock starts at 0.
    auto setup = manager.getAudioDeviceSetup();
    setup.bufferSize = 128;
    ASSERT_TRUE (manager.setAudioDeviceSetup (setup, true).isEmpty());
    device = TestAudioDeviceType::currentDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_TRUE (device->isPlaying());
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 128);
    EXPECT_EQ (engine.getTimeInSamples(), 0);
    EXPECT_EQ (engine.getTimeInMilliseconds(), 0.0);
    EXPECT_TRUE (Polling::eventually ([&] { return component.getScheduler().lastTime.load() == 0.0; }));

    renderBlocks (*device, 10, 128);
    EXPECT_EQ (engine.getTimeInSamples(), 10 * 128);
    EXPECT_NEAR (engine.getTimeInMilliseconds(), 10 * 128 * 1000.0 / sampleRate, 1e-6);

    // Stopped: the device is closed and no longer calls the engine.
    component.shutdownAudio();
    EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (TestAudioDeviceType::currentDevice(), nullptr);
    EXPECT_EQ (engine.getTimeInSamples(), 10 * 128);
}

TEST (MainComponent, TestDeviceBlocksCarryScheduledEventsOnTheEngineClock)
{
    // An event the host schedules reaches the device's output through the whole chain. The log
    // is captured before the engine's threads start writing to it.
    LogCapture log;
    auto config = onFreePorts();
    MainComponent component (config, {}, testDeviceTypes());
    auto* device = TestAudioDeviceType::currentDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (component.handleMessage (R"({"cmd":"scheduleFunction","time":20,"str":"reached on the device clock"})"),
               R"({"result": "ok"})");
    // Blocks until the function has run: the outgoing thread logs it once it is due.
    EXPECT_TRUE (Polling::eventually ([&] { return log.hasLineEndingWith ("  reached on the device clock"); },
                                      [&] { device->renderBlock (256); Polling::Pause {}(); }));
    EXPECT_GE (component.getAudioSource().getTimeInMilliseconds(), 20.0);
}

TEST (MainComponent, DeviceCommandsAreServedAheadOfTheEngineCommands)
{
    MainComponent component (onFreePorts(), {}, testDeviceTypes());
    auto& table = component.getCommandTable();
    table.add (CommandTable::Section::device, "version", [] (const JsonValue&) { return std::string (R"({"result": "device"})"); });
    table.add (CommandTable::Section::device, "deviceOnly", [] (const JsonValue&) { return std::string (R"({"result": "ok"})"); });

    EXPECT_EQ (component.handleMessage (R"({"cmd":"version"})"), R"({"result": "device"})");
    EXPECT_EQ (component.handleMessage (R"({"cmd":"deviceOnly"})"), R"({"result": "ok"})");
    EXPECT_EQ (component.handleMessage (R"({"cmd":"echo","a":1})"), R"({"cmd":"echo","a":1})");
    EXPECT_EQ (component.handleMessage (R"({"cmd":"noSuchCommand"})"), R"({"result": "error", "error":"unknownCmd"})");

    // The facade alone serves only its own section.
    EXPECT_EQ (component.Vantorel::handleCommand ("deviceOnly", JsonValue (rapidjson::kObjectType)),
               R"({"result": "error", "error":"unknownCmd"})");
}
