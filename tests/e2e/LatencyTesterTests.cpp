// The latency tester on the engine's JACK device, with the engine's first output connected back
// to its first input, against what jack_iodelay (jackd2's own tool) measures on the same kind of
// loop on the same server.
#include "ChildProcess.h"
#include "ControlClient.h"
#include "EngineProcess.h"
#include "JackFixture.h"
#include "JackServer.h"
#include "Polling.h"
#include "devices/EngineAudioPath.h"
#include "devices/JackAudioDevices.h"
#include "ui/LatencyTester.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    /** A client of the test that connects ports of other clients. */
    struct Patchbay
    {
        explicit Patchbay (const std::string& server)
        {
            jack_status_t status {};
            client = jack_client_open ("latency-patchbay", static_cast<jack_options_t> (JackNoStartServer | JackServerName), &status, server.c_str());
        }
        ~Patchbay() { if (client != nullptr) jack_client_close (client); }

        /** Connects once both ports exist. */
        bool connect (const std::string& from, const std::string& to)
        {
            return Polling::eventually ([&]
            {
                const int result = jack_connect (client, from.c_str(), to.c_str());
                return result == 0 || result == EEXIST;
            });
        }

        jack_client_t* client = nullptr;
    };

    /** The round trip jack_iodelay settles on for its output looped to its input, in frames. */
    std::optional<double> jackIodelayRoundTrip (const JackServer& server, Patchbay& patchbay)
    {
        const auto directory = EngineProcess::makeTempDirectory();
        ChildProcess::Options options;
        options.arguments = { "stdbuf", "-o0", "jack_iodelay" };
        options.environment = server.clientEnvironment();
        options.standardOutput = directory + "/stdout";
        options.standardError = directory + "/stderr";
        const int pid = ChildProcess::spawn (options);
        if (pid <= 0)
            return std::nullopt;
        const bool connected = patchbay.connect ("jack_delay:out", "jack_delay:in");

        // It prints a figure about every half second; the first ones come from before the loop
        // was closed. Wait until three in a row agree.
        static const std::regex figure (R"(([0-9]+\.[0-9]+) frames +[0-9.]+ ms total roundtrip latency)");
        std::optional<double> settled;
        const auto settles = [&]
        {
            const auto text = EngineProcess::readFile (directory + "/stdout");
            std::vector<double> figures;
            for (auto it = std::sregex_iterator (text.begin(), text.end(), figure); it != std::sregex_iterator(); ++it)
                figures.push_back (std::stod ((*it)[1]));
            if (figures.size() >= 3 && figures.end()[-1] == figures.end()[-2] && figures.end()[-2] == figures.end()[-3])
                settled = figures.back();
            return settled.has_value();
        };
        if (connected)
            Polling::eventually (settles, Polling::Pause { 200ms });
        ChildProcess::stop (pid);
        return settled;
    }
}

class LatencyTesterOnJack : public OnJackServer {};

TEST_F (LatencyTesterOnJack, LoopOfTheEnginesDeviceMeasuresWhatJackIodelayMeasures)
{
    const auto& server = JackServer::shared();
    setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    Patchbay patchbay (server.name());
    ASSERT_NE (patchbay.client, nullptr);

    juce::AudioDeviceManager manager;
    manager.addAudioDeviceType (JackAudioDevices::createType());
    manager.initialise (EngineAudioPath::defaultInputChannels, EngineAudioPath::defaultOutputChannels, nullptr, true);
    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_EQ (device->getTypeName(), "JACK");
    ASSERT_TRUE (patchbay.connect (JackAudioDevices::clientName + std::string (":") + JackAudioDevices::audioOutputPrefix + "1",
                                   JackAudioDevices::clientName + std::string (":") + JackAudioDevices::audioInputPrefix + "1"));

    juce::TextEditor editor;
    LatencyTester tester (editor);
    manager.addAudioCallback (&tester);
    tester.beginTest();
    ASSERT_TRUE (Polling::eventually ([&] { return tester.hasRecordedEverything(); }));
    const int latency = tester.calculateLatencySamples();
    const auto text = tester.getMessageDescribingResult (latency);
    const int inputLatency = device->getInputLatencyInSamples(), outputLatency = device->getOutputLatencyInSamples();
    manager.removeAudioCallback (&tester);
    manager.closeAudioDevice();

    const auto iodelay = jackIodelayRoundTrip (server, patchbay);
    ASSERT_TRUE (iodelay.has_value()) << "jack_iodelay settled on a figure";
    EXPECT_NEAR (latency, *iodelay, 1.0) << text;

    // The text gives the latencies the device reports, and the figure corrected by them.
    EXPECT_TRUE (text.contains ("Results:\r\n" + juce::String (latency) + " samples (")) << text;
    EXPECT_TRUE (text.contains ("The audio device reports an input latency of " + juce::String (inputLatency) + " samples, output latency of "
                                + juce::String (outputLatency) + " samples.\r\nSo the corrected latency = "
                                + juce::String (latency - inputLatency - outputLatency) + " samples (")) << text;
    std::cout << "[ figures  ] tester " << latency << " samples, jack_iodelay " << *iodelay << " frames" << std::endl;
}
