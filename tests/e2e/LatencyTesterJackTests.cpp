// The latency tester on a real JACK loop: its own outputs connected back to its inputs on the
// test run's dummy server, measured against jack_iodelay on the same kind of loop.
#include "ChildProcess.h"
#include "JackServer.h"
#include "LatencyTester.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace
{
    std::string readWhole (const std::string& path)
    {
        std::ifstream in (path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool jackConnect (const JackServer& server, const std::string& from, const std::string& to)
    {
        ChildProcess::Options options;
        options.arguments = { "jack_connect", from, to };
        options.environment = server.clientEnvironment();
        const int pid = ChildProcess::spawn (options);
        return pid > 0 && ChildProcess::waitForExit (pid, 20s) == 0;
    }

    /** What jack_iodelay measures on a loop from its output to its input, in frames. */
    std::optional<double> iodelayRoundTrip (const JackServer& server)
    {
        const juce::TemporaryFile outputFile (".txt");
        const auto output = outputFile.getFile().getFullPathName().toStdString();
        ChildProcess::Options options;
        options.arguments = { "jack_iodelay" };
        options.environment = server.clientEnvironment();
        options.standardOutput = output;
        const int pid = ChildProcess::spawn (options);
        if (pid <= 0)
            return std::nullopt;

        std::optional<double> frames;
        bool connected = false;
        const std::regex measurement (R"(([0-9.]+) frames\s+[0-9.]+ ms total roundtrip latency)");
        for (int i = 0; i < 1000 && ! frames; ++i)
        {
            if (! connected)
                connected = jackConnect (server, "jack_delay:out", "jack_delay:in");
            std::smatch match;
            const auto text = readWhole (output);
            if (std::regex_search (text, match, measurement))
                frames = std::stod (match[1]);
            else
                std::this_thread::sleep_for (20ms);
        }
        ChildProcess::stop (pid);
        return frames;
    }

    /** Runs the message loop until the predicate holds, for at most 20 s. */
    template <typename Predicate>
    bool eventually (Predicate predicate)
    {
        const auto end = juce::Time::getMillisecondCounter() + 20000;
        while (juce::Time::getMillisecondCounter() < end)
        {
            if (predicate())
                return true;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }
        return predicate();
    }
}

TEST (LatencyTesterOnJack, LoopResultMatchesJackIodelayAndReportsTheDeviceLatencies)
{
    auto& server = JackServer::shared();
    ASSERT_TRUE (server.isRunning()) << "jackd with the dummy driver";
    const auto expected = iodelayRoundTrip (server);
    ASSERT_TRUE (expected.has_value()) << "jack_iodelay measured nothing";

    // This process's own JACK client, on the same server.
    for (const auto& [name, value] : server.clientEnvironment())
        setenv (name.c_str(), value.c_str(), 1);
    juce::AudioDeviceManager manager;
    manager.getAvailableDeviceTypes();
    manager.setCurrentAudioDeviceType ("JACK", true);
    manager.initialise (2, 2, nullptr, false);
    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr) << "no JACK device";
    ASSERT_EQ (manager.getCurrentAudioDeviceType(), "JACK");
    const std::string client = "Vantorel";   // the JACK client name JUCE is built with
    ASSERT_TRUE (jackConnect (server, client + ":out_1", client + ":in_1"));

    AudioLatencyComponent panel (manager);
    panel.startTest();
    auto& editor = panel.getResultsEditor();
    ASSERT_TRUE (eventually ([&] { return editor.getText().contains ("Results:") || editor.getText().contains ("Couldn't"); }))
        << editor.getText();

    const auto text = editor.getText().toStdString();
    std::smatch match;
    ASSERT_TRUE (std::regex_search (text, match, std::regex (R"(Results:\r\n(-?\d+) samples \()"))) << text;
    const int measured = std::stoi (match[1]);
    // The pattern search reports the earliest offset at which every spike lies within its
    // 5-sample tolerance: a loop of d samples (d above 20) reads as d - 5.
    EXPECT_NEAR (measured, *expected - 5.0, 1.0) << text << "\njack_iodelay: " << *expected;

    const int input = device->getInputLatencyInSamples(), output = device->getOutputLatencyInSamples();
    EXPECT_NE (text.find ("The audio device reports an input latency of " + std::to_string (input) + " samples, output latency of "
                          + std::to_string (output) + " samples."), std::string::npos) << text;
    EXPECT_NE (text.find ("So the corrected latency = " + std::to_string (measured - input - output) + " samples ("), std::string::npos) << text;
}
