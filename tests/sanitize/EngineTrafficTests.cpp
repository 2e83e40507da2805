// The whole engine on a device's own audio thread while every other thread of the engine works:
// the responder serves requests from a real socket (immediate MIDI, strings, master tuning, the
// test sound, a slot's file reloaded under the playing audio), the scheduler hands over seconds
// of notes, mutes, strings, slot and reverb changes, the file reader streams four slots, the
// recorder writes the input to a file, the host restarts the device and the outgoing thread
// publishes. Once on the test device, whose blocks the test drives, and once on the engine's
// JACK device on a dummy server, where the blocks start in JACK's process callback and a JACK
// MIDI source plays into the engine. Built only for the sanitizers: whatever they report fails
// the run.
#include "AudioTraffic.h"
#include "app/MainComponent.h"
#include "ChildProcess.h"
#include "JackServer.h"
#include "MidiEvents.h"
#include "Polling.h"
#include "Ports.h"
#include "SoundFonts.h"
#include "TestAudioDevice.h"
#include "ui/LatencyTester.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>

using namespace vantorel;

using namespace std::chrono_literals;
using namespace AudioTraffic;

namespace
{
    constexpr int blockSize = 256;
    constexpr double seconds = 6.0;
    constexpr int reloadedSlot = numSlots - 1;
    constexpr int manyChannels = 34;

    Configuration withSlotsOnFreePorts (Configuration config)
    {
        config.numPlaybackSlots = numSlots;
        config.publisherPort = freeTcpPort();
        config.responderPort = freeTcpPort();
        return config;
    }

    Configuration dlsSynths (int count)
    {
        Configuration config;
        config.synths.clearQuick();
        for (int i = 0; i < count; ++i)
            config.synths.add ({});
        return config;
    }

    /** Everything runs several times slower under a sanitizer. */
    constexpr auto sanitizedBound = 30s;

    /** A host sending requests one after another over a real REQ socket until stopped. */
    struct RequestTraffic
    {
        RequestTraffic (int port, const juce::File& reloadFile)
            : thread ([this, port, path = reloadFile.getFullPathName().toStdString()] { run (port, path); })
        {
        }

        ~RequestTraffic() { stopAndJoin(); }

        void stopAndJoin()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }

        void run (int port, const std::string& path)
        {
            const std::string requests[] = {
                R"({"cmd":"version"})",
                R"({"cmd":"midi","st":144,"ch":0,"d1":60,"d2":100})",
                R"({"cmd":"scheduleRelative","data":{"type":"shortString","string":"request"}})",
                R"({"cmd":"midi","st":128,"ch":0,"d1":60,"d2":0})",
                R"({"cmd":"loadedAudioFiles"})",
                R"({"cmd":"setMasterTuning","a":442})",
                R"({"cmd":"playTestSound"})",
                R"({"cmd":"setMasterTuning","a":440})",
            };
            const std::string reload = R"({"cmd":"loadAudioFile","slot":)" + std::to_string (reloadedSlot)
                                     + R"(,"path":")" + path + R"(","forceReload":true})";

            zmq::context_t context;
            zmq::socket_t socket (context, zmq::socket_type::req);
            socket.set (zmq::sockopt::rcvtimeo, 60000);
            socket.set (zmq::sockopt::linger, 0);
            socket.connect ("tcp://127.0.0.1:" + std::to_string (port));

            for (int i = 0; ! stop.load(); ++i)
            {
                const auto& request = i % 40 == 39 ? reload : requests[i % std::size (requests)];
                socket.send (zmq::buffer (request), zmq::send_flags::none);
                zmq::message_t reply;
                if (! socket.recv (reply))
                {
                    unanswered = true;
                    return;
                }
                ++answered;
                std::this_thread::sleep_for (2ms);
            }
        }

        std::atomic<bool> stop { false }, unanswered { false };
        std::atomic<int> answered { 0 };
        std::thread thread;
    };

    /** One request from a host on a thread of its own, while this (the message) thread serves
        what the request needs of it; the reply, or nothing when none came. */
    std::optional<std::string> requestWhileServing (int port, const std::string& request)
    {
        auto reply = std::async (std::launch::async, [port, request]
        {
            zmq::context_t context;
            zmq::socket_t socket (context, zmq::socket_type::req);
            socket.set (zmq::sockopt::rcvtimeo, 60000);
            socket.set (zmq::sockopt::linger, 0);
            socket.connect ("tcp://127.0.0.1:" + std::to_string (port));
            socket.send (zmq::buffer (request), zmq::send_flags::none);
            zmq::message_t message;
            return socket.recv (message) ? std::optional<std::string> (message.to_string()) : std::nullopt;
        });
        if (! Polling::eventually ([&] { return reply.wait_for (0s) == std::future_status::ready; }, Polling::MessageLoop {}, sanitizedBound))
            return std::nullopt;
        return reply.get();
    }

    constexpr const char* restartRequest = R"({"cmd":"restartAudio"})";
    constexpr const char* restarted = R"({"result": "ok"})";

    /** Drives the test device's blocks at the device's pace, roughly (a block per block length
        of wall time, never ahead of it); how many were audible. */
    int renderInRealTime (TestAudioDevice& device, double seconds, int blockSize = ::blockSize)
    {
        const double sampleRate = device.getCurrentSampleRate();
        int audibleBlocks = 0;
        std::thread audio ([&]
        {
            const int blocks = (int) (seconds * sampleRate / blockSize);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < blocks; ++i)
            {
                std::this_thread::sleep_until (start + std::chrono::microseconds ((std::int64_t) (i * blockSize * 1.0e6 / sampleRate)));
                if (! device.renderBlock (blockSize))
                    return;
                if (juce::FloatVectorOperations::findMaximum (device.lastOutput (0), blockSize) > 0.01f)
                    ++audibleBlocks;
            }
        });
        audio.join();
        return audibleBlocks;
    }

    /** Every channel of the test device open, at the buffer size; the engine is prepared anew. */
    TestAudioDevice* openEveryChannel (MainComponent& component, int bufferSize)
    {
        auto& manager = component.getDeviceManager();
        auto setup = manager.getAudioDeviceSetup();
        setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;
        setup.inputChannels.setRange (0, manyChannels, true);
        setup.outputChannels.setRange (0, manyChannels, true);
        setup.bufferSize = bufferSize;
        const auto error = manager.setAudioDeviceSetup (setup, true);
        EXPECT_TRUE (error.isEmpty()) << error;
        return TestAudioDeviceType::currentDevice();
    }

    /** The test device with as many channels as a large interface has. */
    struct ManyChannels
    {
        ManyChannels() { TestAudioDevice::setChannelCounts (manyChannels, manyChannels); }
        ~ManyChannels() { TestAudioDevice::setChannelCounts (4, 2); }
    };

    /** Runs the traffic through a component of the given synths and checks that it all happened. */
    void runEngineTraffic (const Configuration& synths)
    {
        const auto config = withSlotsOnFreePorts (synths);
        const ManyChannels layout;
        MainComponent component (config, {}, testDeviceTypes());
        auto* device = openEveryChannel (component, blockSize);
        ASSERT_NE (device, nullptr);
        ASSERT_EQ (device->getActiveOutputChannels().countNumberOfSetBits(), manyChannels);

        // The latency tester plays and records beside the engine from the first block.
        juce::TextEditor latencyResults;
        LatencyTester latencyTester (latencyResults);
        ASSERT_TRUE (component.getAudioDevices().addAudioCallback (&latencyTester));
        latencyTester.beginTest();
        const double sampleRate = device->getCurrentSampleRate();
        auto& source = component.getAudioSource();
        auto& scheduler = component.getScheduler();

        SlotFiles files (sampleRate);
        files.loadInto (source);
        // One file at another rate, held in memory: the slot resamples it (and nothing of ours
        // runs beneath JUCE's resampler, which the realtime job lets lock its own mutex).
        const auto resampledFile = files.directory.file ("resampled.wav");
        ASSERT_TRUE (AudioFiles::write (resampledFile, AudioFiles::Format::wav, 2, (juce::int64) (3 * 44100), 44100.0));
        ASSERT_TRUE (source.loadAudioFile (reloadedSlot, resampledFile, 0.0, 5000.0).wasOk());

        const auto recording = files.directory.file ("recording.wav");
        ASSERT_TRUE (source.initRecording (recording, RecordingMode::stereo, 0, {}).wasOk());
        scheduler.schedule (ScheduledEvent::make (ScheduledEvent::Type::StartRecording, 50.0));
        for (int second = 0; second < (int) seconds; ++second)
        {
            scheduleSecond (scheduler, 100.0 + second * 1000.0, 25);
            scheduleSlotSecond (scheduler, 50.0 + second * 1000.0, second);
        }
        scheduler.schedule (ScheduledEvent::make (ScheduledEvent::Type::StopRecording, seconds * 1000.0 - 300.0));

        // 2000 MIDI events due in one block, for every synth.
        for (int i = 0; i < 1000; ++i)
        {
            const auto key = (std::uint8_t) (24 + i % 80), channel = (std::uint8_t) (i % 16);
            scheduler.schedule (TestEngine::midiEvent (2500.0, TestEngine::noteOn (key, 60, 0, channel), -1));
            scheduler.schedule (TestEngine::midiEvent (2500.0, TestEngine::noteOff (key, channel), -1));
        }

        RequestTraffic requests (config.responderPort, resampledFile);
        const int audibleBlocks = renderInRealTime (*device, seconds);
        requests.stopAndJoin();

        EXPECT_FALSE (requests.unanswered.load());
        EXPECT_GT (requests.answered.load(), 40) << "the reload request went through at least once";
        EXPECT_GT (audibleBlocks, 0) << "the slots played";
        EXPECT_TRUE (Polling::eventually ([&] { return source.getRecordingState() == 0 && source.getRecordingFile() == juce::File(); },
                                          Polling::Pause {}, sanitizedBound))
            << "the recording was stopped and its file closed";
        EXPECT_GT (recording.getSize(), 100000) << "seconds of stereo input were written";

        // The host restarts the device: the engine is prepared again on a new one (its clock
        // starts over, the pending events are dropped) and plays a second more.
        EXPECT_EQ (requestWhileServing (config.responderPort, restartRequest), restarted);
        device = TestAudioDeviceType::currentDevice();
        ASSERT_NE (device, nullptr);
        ASSERT_TRUE (device->isPlaying());
        scheduleSecond (scheduler, 100.0, 0);
        scheduleSlotSecond (scheduler, 50.0, 1);
        RequestTraffic moreRequests (config.responderPort, resampledFile);
        EXPECT_GT (renderInRealTime (*device, 1.5), 0) << "the slots played after the restart";

        // A buffer size that grows as a JACK server's can: blocks of the new size before the
        // device is restarted, then the restart at that size, then back; the latency tester
        // testing again each time.
        latencyTester.beginTest();
        scheduleSecond (scheduler, source.getTimeInMilliseconds() + 100.0, 1);
        EXPECT_GT (renderInRealTime (*device, 1.0, 1024), 0) << "longer blocks than prepared play";
        for (const int bufferSize : { 1024, blockSize })
        {
            device = openEveryChannel (component, bufferSize);
            ASSERT_NE (device, nullptr);
            ASSERT_EQ (device->getCurrentBufferSizeSamples(), bufferSize);
            latencyTester.beginTest();
            scheduleSecond (scheduler, 100.0, 2);
            scheduleSlotSecond (scheduler, 50.0, 2);
            EXPECT_GT (renderInRealTime (*device, 1.0, bufferSize), 0) << "the engine plays at " << bufferSize;
        }
        moreRequests.stopAndJoin();
        EXPECT_FALSE (moreRequests.unanswered.load());

        component.getAudioDevices().removeAudioCallback (&latencyTester);
        component.shutdownAudio();
    }

    /** The engine's JACK device alone, its MIDI to the component's router. */
    AudioDevices::TypeFactory jackDeviceType()
    {
        return [] (juce::OwnedArray<juce::AudioIODeviceType>& types, juce::AudioIODeviceCallback& enginePath,
                   JackAudioDevices::MidiReceiver* jackMidi)
        {
            types.add (JackAudioDevices::createType (jackMidi, &enginePath).release());
        };
    }

    /** jack_midiseq (jackd2's own sequencer) playing A4 for 0.1 s every 0.25 s. */
    struct JackMidiSource
    {
        JackMidiSource (const JackServer& server, const std::string& name)
        {
            ChildProcess::Options options;
            options.arguments = { "jack_midiseq", name, "12000", "0", "69", "4800" };
            options.environment = server.clientEnvironment();
            pid = ChildProcess::spawn (options);
        }
        ~JackMidiSource()
        {
            if (pid > 0)
                ChildProcess::stop (pid, 10s);
        }
        int pid = -1;
    };

    /** The "midi" messages the engine published while the message thread served for seconds. */
    int publishedMidiWhileServing (zmq::socket_t& subscriber, std::chrono::milliseconds duration)
    {
        int count = 0;
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end)
        {
            Polling::MessageLoop {}();
            zmq::message_t message;
            while (subscriber.recv (message, zmq::recv_flags::dontwait))
                if (message.to_string().rfind (R"({"msg":"midi")", 0) == 0)
                    ++count;
        }
        return count;
    }
}

TEST (EngineTraffic, SilentSynthsSlotsRecordingAndRequestsAroundTheDeviceCallback)
{
    runEngineTraffic (dlsSynths (2));
}

TEST (EngineTraffic, SoundFontSynthsSlotsRecordingAndRequestsAroundTheDeviceCallback)
{
    runEngineTraffic (TestEngine::soundfontSynths (2));
}

TEST (EngineTraffic, JackDeviceRestartsAndPlaysSlotsRequestsAndJackMidiFromTheProcessCallback)
{
    const auto& server = JackServer::shared();
    ASSERT_TRUE (server.isRunning()) << "jackd with the dummy driver";
    setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);

    const auto config = withSlotsOnFreePorts (TestEngine::soundfontSynths (1));
    MainComponent component (config, {}, jackDeviceType());
    auto* device = component.getDeviceManager().getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_EQ (device->getTypeName(), "JACK");
    auto& source = component.getAudioSource();
    auto& scheduler = component.getScheduler();

    zmq::context_t context;
    zmq::socket_t subscriber (context, zmq::socket_type::sub);
    subscriber.set (zmq::sockopt::subscribe, "");
    subscriber.connect ("tcp://127.0.0.1:" + std::to_string (config.publisherPort));

    SlotFiles files (device->getCurrentSampleRate());
    files.loadInto (source);
    const auto reloadFile = files.streamedFile;
    RequestTraffic requests (config.responderPort, reloadFile);

    // A restart first: a JACK client that opens while a connected MIDI source runs is another matter.
    for (int second = 0; second < 2; ++second)
    {
        scheduleSecond (scheduler, 100.0 + second * 1000.0, 25);
        scheduleSlotSecond (scheduler, 50.0 + second * 1000.0, second);
    }
    publishedMidiWhileServing (subscriber, 2s);
    EXPECT_EQ (requestWhileServing (config.responderPort, restartRequest), restarted);
    device = component.getDeviceManager().getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_TRUE (device->isPlaying());

    // Then JACK MIDI on the new device, beside slot traffic and requests.
    JackMidiSource midiSource (server, "vantorel-rt-seq-" + std::to_string (getpid()));
    ASSERT_GT (midiSource.pid, 0);
    for (int second = 0; second < 3; ++second)
        scheduleSlotSecond (scheduler, 50.0 + second * 1000.0, second);
    EXPECT_GT (publishedMidiWhileServing (subscriber, 3s), 0) << "the JACK MIDI source was played";

    requests.stopAndJoin();
    EXPECT_FALSE (requests.unanswered.load());
    component.shutdownAudio();
}
