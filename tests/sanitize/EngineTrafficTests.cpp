// The whole engine on a test device whose audio thread the test drives, while every other
// thread of the engine works: the responder serves requests from a real socket (immediate MIDI,
// strings, a slot's file reloaded under the playing audio), the scheduler hands over seconds of
// notes, mutes, strings and slot changes, the file reader streams four slots, the recorder
// writes the input to a file and the outgoing thread publishes. Built only for the sanitizers:
// whatever they report fails the run.
#include "AudioTraffic.h"
#include "app/MainComponent.h"
#include "Polling.h"
#include "Ports.h"
#include "SoundFonts.h"
#include "TestAudioDevice.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using namespace AudioTraffic;

namespace
{
    constexpr int blockSize = 256;
    constexpr double seconds = 6.0;
    constexpr int reloadedSlot = numSlots - 1;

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

    /** Runs the traffic through a component of the given synths and checks that it all happened. */
    void runEngineTraffic (const Configuration& synths)
    {
        const auto config = withSlotsOnFreePorts (synths);
        MainComponent component (config, {}, testDeviceTypes());
        auto* device = TestAudioDeviceType::currentDevice();
        ASSERT_NE (device, nullptr);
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

        RequestTraffic requests (config.responderPort, resampledFile);

        // The device's pace, roughly: a block per block length of wall time, never ahead of it.
        int audibleBlocks = 0;
        std::thread audio ([&]
        {
            const int blocks = (int) (seconds * sampleRate / blockSize);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < blocks; ++i)
            {
                std::this_thread::sleep_until (start + std::chrono::microseconds ((std::int64_t) (i * blockSize * 1.0e6 / sampleRate)));
                if (! device->renderBlock (blockSize))
                    return;
                const auto* left = device->lastOutput (0);
                if (juce::FloatVectorOperations::findMaximum (left, blockSize) > 0.01f)
                    ++audibleBlocks;
            }
        });
        audio.join();
        requests.stopAndJoin();

        EXPECT_FALSE (requests.unanswered.load());
        EXPECT_GT (requests.answered.load(), 40) << "the reload request went through at least once";
        EXPECT_GT (audibleBlocks, 0) << "the slots played";
        EXPECT_TRUE (Polling::eventually ([&] { return source.getRecordingState() == 0 && source.getRecordingFile() == juce::File(); },
                                          Polling::Pause {}, sanitizedBound))
            << "the recording was stopped and its file closed";
        EXPECT_GT (recording.getSize(), 100000) << "seconds of stereo input were written";

        component.shutdownAudio();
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
