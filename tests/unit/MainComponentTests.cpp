// The composition root without an application: the publish socket under concurrent use, and
// the inert state when its port is taken.
#include "MainComponent.h"
#include "Ports.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace
{
    Configuration onFreePorts()
    {
        Configuration config;
        config.synths.clearQuick();
        config.publisherPort = freeTcpPort();
        config.responderPort = freeTcpPort();
        return config;
    }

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

    // Wait until the subscription has reached the publisher.
    zmq::message_t message;
    bool connected = false;
    for (int attempt = 0; attempt < 400 && ! connected; ++attempt)
    {
        component.publish ("{\"msg\":\"probe\"}", false);
        connected = subscriber.recv (message, zmq::recv_flags::dontwait).has_value();
        std::this_thread::sleep_for (25ms);
    }
    ASSERT_TRUE (connected);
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
