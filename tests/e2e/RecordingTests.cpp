// Recording on the live engine: a known signal played into the engine's JACK inputs by the
// test's own client, recorded between two scheduled events, and the WAV file read back. Files
// survive a kill: a recording keeps all but its last second, a render leaves nothing half-done
// under the asked name. Every 16-bit value comes back as it went in. A recording that cannot be
// written (a full disk, its folder removed) is reported to the host and ends with a whole file.
#include "ControlClient.h"
#include "EngineHost.h"
#include "JackFixture.h"
#include "JackServer.h"
#include "JackSignal.h"
#include "Polling.h"
#include "SmallFileSystem.h"
#include "TestFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <zmq.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <optional>
#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;
using TestEngine::readWav;
using TestEngine::SmallFileSystem;

namespace
{
    /** Where the numbered signal of channel 0 does not go on by one frame from one sample to the next. */
    int breaksInSignal (const juce::AudioBuffer<float>& recorded)
    {
        int breaks = 0;
        for (int i = 1; i < recorded.getNumSamples(); ++i)
        {
            const int previous = JackSignal::phaseOf (recorded.getSample (0, i - 1));
            const int phase = JackSignal::phaseOf (recorded.getSample (0, i));
            breaks += (phase < 0 || phase != (previous + 1) % 1750) ? 1 : 0;
        }
        return breaks;
    }

    /** The engine with the test's numbered signal on its inputs and a folder for its files. */
    struct RecordingEngine : EngineHost
    {
        /** The signal's kind as JackSignal's constructors take it: the numbered signal by default. */
        template <typename... SignalKind>
        explicit RecordingEngine (SignalKind... kind)
            : EngineHost ({ "-c", LiveEngine::soundfontConfiguration() }),
              signal (JackServer::shared().name(), kind...),
              directory (EngineProcess::makeTempDirectory())
        {
        }

        ~RecordingEngine() { juce::File (directory).deleteRecursively(); }

        bool start()
        {
            return EngineHost::start ([this] { return signal.isOpen() && signal.connectTo (TestEngine::engineInputs, livenessBound); });
        }

        juce::File file (const char* name) const { return juce::File (directory).getChildFile (name); }

        JackSignal signal;
        std::string directory;
    };

    /** A WAV file as Python's standard reader sees it: its channels and every frame's 16-bit samples. */
    struct StandardReading
    {
        bool opened = false;
        int channels = 0;
        std::vector<std::int16_t> samples;   // interleaved
        long frames() const { return channels > 0 ? (long) samples.size() / channels : 0; }
    };

    StandardReading readWithPythonWave (const std::string& path)
    {
        const auto command = "/usr/bin/python3 -c \"import wave,sys; w = wave.open(sys.argv[1]); assert w.getsampwidth() == 2; "
                             "print(w.getnchannels(), flush=True); sys.stdout.buffer.write(w.readframes(w.getnframes()))\" " + path;
        StandardReading reading;
        std::FILE* pipe = ::popen (command.c_str(), "r");
        if (pipe == nullptr)
            return reading;
        std::string output;
        char chunk[65536];
        for (std::size_t n; (n = std::fread (chunk, 1, sizeof chunk, pipe)) > 0;)
            output.append (chunk, n);
        const auto lineEnd = output.find ('\n');
        if (::pclose (pipe) != 0 || lineEnd == std::string::npos)
            return reading;
        reading.opened = true;
        reading.channels = std::atoi (output.substr (0, lineEnd).c_str());
        reading.samples.resize ((output.size() - lineEnd - 1) / 2);
        std::memcpy (reading.samples.data(), output.data() + lineEnd + 1, reading.samples.size() * 2);
        return reading;
    }
}

class Recording : public OnJackServer {};

TEST_F (Recording, LiveRecordingHoldsTheInputBetweenItsEvents)
{
    RecordingEngine e;
    ASSERT_TRUE (e.start());

    const auto path = e.file ("live.wav").getFullPathName().toStdString();
    ASSERT_EQ (e.request (R"({"cmd":"initAudioRecording","mode":"stereo","path":")" + path + "\"}"), R"({"result": "ok"})");
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","time":200,"data":[{"type":"startRecording"},{"type":"stopRecording","time":1000}]})").find ("time"), std::string::npos);
    ASSERT_TRUE (e.waitForKind ("recordingStarted"));
    ASSERT_TRUE (e.waitForKind ("recordingStopped"));

    double rate = 0;
    const auto recorded = readWav (e.file ("live.wav"), &rate);
    ASSERT_EQ (recorded.getNumChannels(), 2);
    EXPECT_EQ (recorded.getNumSamples(), (int) std::lround (rate)) << "exactly the second between the two events";
    for (int i = 0; i < recorded.getNumSamples(); ++i)
    {
        const int phase = JackSignal::phaseOf (recorded.getSample (0, i));
        ASSERT_GE (phase, 0) << "sample " << i << " is the test signal of input 1";
        ASSERT_EQ (recorded.getSample (1, i), JackSignal::numberedSample (phase, 1)) << "sample " << i << " of input 2";
    }
    // Dropouts of an overloaded JACK server lose input periods; the recording itself loses nothing.
    EXPECT_LE (breaksInSignal (recorded), 5);
    EXPECT_EQ (e.engine.quit(), 0);
}

TEST_F (Recording, TerminatingTheEngineFinishesTheFile)
{
    RecordingEngine e (JackSignal::EverySixteenBitValue {});
    ASSERT_TRUE (e.start());

    const auto path = e.file ("cut.wav").getFullPathName().toStdString();
    ASSERT_EQ (e.request (R"({"cmd":"initAudioRecording","path":")" + path + "\"}"), R"({"result": "ok"})");
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","time":50,"data":{"type":"startRecording"}})").find ("time"), std::string::npos);
    ASSERT_TRUE (e.waitForKind ("recordingStarted"));
    const auto started = e.signal.framesPlayed();
    ASSERT_TRUE (Polling::eventually ([&] { return e.signal.framesPlayed() >= started + 48000; }));

    e.engine.process().sendSignal (SIGTERM);
    ASSERT_EQ (e.engine.process().waitForExit (livenessBound), 0);
    const auto stopped = e.signal.framesPlayed();

    // A standard reader opens it, and JUCE's reads as many frames.
    const auto reading = readWithPythonWave (path);
    ASSERT_TRUE (reading.opened) << "Python's wave module opens the file";
    EXPECT_EQ (reading.channels, 1);
    EXPECT_EQ (readWav (e.file ("cut.wav")).getNumSamples(), reading.frames());
    EXPECT_LE (reading.frames(), stopped - started + 2 * 1024);

    // Each sample names its frame of the signal. From the start to the quit the file goes on
    // frame by frame, except where the JACK server skipped whole periods of a late engine (on
    // a loaded machine the signal plays on through cycles the engine is not called for): the
    // frames it spans, skipped periods included, are at least the second the test waited.
    ASSERT_GT (reading.frames(), 0);
    long spanned = 1;
    int breaks = 0;
    std::optional<long> periodPhase;
    for (long i = 1; i < reading.frames(); ++i)
    {
        const int step = (JackSignal::frameOf16BitValue (reading.samples[(std::size_t) i])
                          - JackSignal::frameOf16BitValue (reading.samples[(std::size_t) i - 1]) + 65536) % 65536;
        spanned += step;
        if (step == 1)
            continue;
        ++breaks;
        ASSERT_EQ ((step - 1) % JackServer::periodFrames, 0) << "frame " << i << " skips " << step - 1 << " frames: not whole periods";
        if (! periodPhase)
            periodPhase = i % JackServer::periodFrames;
        ASSERT_EQ (i % JackServer::periodFrames, *periodPhase) << "frame " << i << " breaks the signal within a period";
    }
    std::cout << "[ figures  ] " << reading.frames() << " frames spanning " << spanned << " of the signal, "
              << breaks << " skips of whole periods" << std::endl;
    EXPECT_GE (spanned, 48000) << "everything from the start to the quit";
    EXPECT_EQ (e.output().find ("recorded samples lost"), std::string::npos) << "every recorded block reached the file";
}

TEST_F (Recording, AKilledEngineLeavesAFileHoldingAllButTheLastSecond)
{
    RecordingEngine e;
    ASSERT_TRUE (e.start());

    const auto path = e.file ("killed.wav").getFullPathName().toStdString();
    ASSERT_EQ (e.request (R"({"cmd":"initAudioRecording","mode":"stereo","path":")" + path + "\"}"), R"({"result": "ok"})");
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","time":50,"data":{"type":"startRecording"}})").find ("time"), std::string::npos);
    ASSERT_TRUE (e.waitForKind ("recordingStarted"));
    const auto started = e.signal.framesPlayed();
    ASSERT_TRUE (Polling::eventually ([&] { return e.signal.framesPlayed() >= started + 4 * 48000; }));

    // The recording started before its notice reached the test: it has run at least this long.
    const auto recordedAtLeast = e.signal.framesPlayed() - started;
    e.engine.process().sendSignal (SIGKILL);
    ASSERT_EQ (e.engine.process().waitForExit (livenessBound), std::optional<int> (-SIGKILL));

    const auto reading = readWithPythonWave (path);
    ASSERT_TRUE (reading.opened) << "Python's wave module opens the file";
    ASSERT_EQ (reading.channels, 2);
    std::cout << "[ figures  ] " << reading.frames() << " frames in the file of a recording killed after at least "
              << recordedAtLeast << std::endl;
    EXPECT_GE (reading.frames(), recordedAtLeast - 48000) << "everything but the last second";

    // Sample-exact: input 1's numbered signal on the left, input 2's on the right, frame after
    // frame. An overloaded JACK server may skip whole periods of the engine's input (more of them
    // the busier the machine): the signal then goes on at a period boundary, always the same
    // place within a period. Anywhere else a break would be the file's own loss.
    std::optional<long> periodPhase;
    int breaks = 0;
    int previous = -1;
    for (long i = 0; i < reading.frames(); ++i)
    {
        const int phase = JackSignal::phaseOf ((float) reading.samples[(std::size_t) (2 * i)] / 32768.0f);
        ASSERT_GE (phase, 0) << "frame " << i << " is the test signal of input 1";
        ASSERT_EQ ((float) reading.samples[(std::size_t) (2 * i + 1)] / 32768.0f, JackSignal::numberedSample (phase, 1)) << "frame " << i << " of input 2";
        if (i > 0 && phase != (previous + 1) % 1750)
        {
            ++breaks;
            if (! periodPhase)
                periodPhase = i % JackServer::periodFrames;
            ASSERT_EQ (i % JackServer::periodFrames, *periodPhase) << "frame " << i << " breaks the signal within a period";
        }
        previous = phase;
    }
    std::cout << "[ figures  ] " << breaks << " input periods skipped by the JACK server" << std::endl;
}

TEST_F (Recording, EverySixteenBitValueComesBackBitForBit)
{
    RecordingEngine e (JackSignal::EverySixteenBitValue {});
    ASSERT_TRUE (e.start());

    const auto path = e.file ("exact.wav").getFullPathName().toStdString();
    ASSERT_EQ (e.request (R"({"cmd":"initAudioRecording","mode":"stereo","path":")" + path + "\"}"), R"({"result": "ok"})");
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","time":200,"data":[{"type":"startRecording"},{"type":"stopRecording","time":3000}]})").find ("time"), std::string::npos);
    ASSERT_TRUE (e.waitForKind ("recordingStopped"));

    // Each frame's left sample names its place in the signal, which fixes the right one exactly;
    // from one frame to the next the place moves on by one, except where an overloaded JACK
    // server skipped a period of the engine's input.
    const auto reading = readWithPythonWave (path);
    ASSERT_TRUE (reading.opened);
    ASSERT_EQ (reading.channels, 2);
    ASSERT_GE (reading.frames(), 3 * 48000);
    long aboveHalfScale = 0;
    int breaks = 0;
    std::optional<long> periodPhase;
    for (long i = 0; i < reading.frames(); ++i)
    {
        const int left = reading.samples[(std::size_t) (2 * i)], right = reading.samples[(std::size_t) (2 * i + 1)];
        const int frame = JackSignal::frameOf16BitValue (left);
        ASSERT_EQ (right, JackSignal::every16BitValue (frame, 1)) << "frame " << i << ": left " << left;
        if (i > 0 && frame != (JackSignal::frameOf16BitValue (reading.samples[(std::size_t) (2 * i - 2)]) + 1) % 65536)
        {
            ++breaks;
            if (! periodPhase)
                periodPhase = i % JackServer::periodFrames;
            ASSERT_EQ (i % JackServer::periodFrames, *periodPhase) << "frame " << i << " breaks the signal within a period";
        }
        aboveHalfScale += left > 16384 ? 1 : 0;
    }
    EXPECT_GT (aboveHalfScale, 30000) << "the values JUCE's own conversion writes one too low";
    std::cout << "[ figures  ] " << reading.frames() << " frames exact, " << breaks << " input periods skipped by the JACK server" << std::endl;
    EXPECT_EQ (e.engine.quit(), 0);
}

namespace
{
    std::string fieldOf (const std::string& message, const char* name)
    {
        const auto document = parseJson (message);
        return document.IsObject() && document.HasMember (name) && document[name].IsString() ? document[name].GetString() : std::string();
    }
}

TEST_F (Recording, AFullDiskEndsTheRecordingTellsTheHostAndLeavesAWholeFile)
{
    SmallFileSystem disk (4);
    ASSERT_TRUE (disk.isMounted()) << disk.whyNot();
    ASSERT_TRUE (disk.fillLeaving (400 * 1000));
    RecordingEngine e;
    ASSERT_TRUE (e.start());

    // About a second of stereo fits.
    const auto path = disk.path ("take.wav");
    ASSERT_EQ (e.request (R"({"cmd":"initAudioRecording","mode":"stereo","path":")" + path + "\"}"), R"({"result": "ok"})");
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","time":100,"data":[{"type":"startRecording"},{"type":"stopRecording","time":20000}]})").find ("time"), std::string::npos);
    ASSERT_TRUE (e.waitForKind ("recordingStarted"));
    const auto failed = e.subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "recordingFailed"; });
    ASSERT_TRUE (failed) << "the host was never told";
    EXPECT_EQ (fieldOf (*failed, "error"), "Could not write to file: No space left on device");
    const auto stopped = e.subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "recordingStopped"; });
    ASSERT_TRUE (stopped);
    EXPECT_EQ (parseJson (*stopped)["time"].GetDouble(), parseJson (*failed)["time"].GetDouble());

    // The file is whole: the header counts what it holds, and that is the signal, frame after frame.
    const auto chunk = TestEngine::wavDataChunkOf (disk.file ("take.wav"));
    ASSERT_GT (chunk.offset, 0);
    EXPECT_EQ (chunk.size, disk.file ("take.wav").getSize() - chunk.offset) << "the header's length against the file's";
    EXPECT_EQ (chunk.size % 4, 0);
    const auto recorded = readWav (disk.file ("take.wav"));
    std::cout << "[ figures  ] " << recorded.getNumSamples() << " frames kept of the take" << std::endl;
    EXPECT_GT (recorded.getNumSamples(), 48000 / 2);
    EXPECT_LE (breaksInSignal (recorded), 5);

    // The engine serves on: a recording on the full disk is refused, and with room again it records.
    EXPECT_EQ (e.request (R"({"cmd":"version"})"), R"({"result": "2.0.19"})");
    ASSERT_TRUE (disk.fillLeaving (0));
    const auto refusedPath = disk.path ("refused.wav");
    EXPECT_EQ (e.request (R"({"cmd":"initAudioRecording","path":")" + refusedPath + "\"}"),
               R"({"result": "error", "error":"Could not write to file: No space left on device"})");
    EXPECT_FALSE (disk.file ("refused.wav").exists());
    disk.freeUp();
    ASSERT_EQ (e.request (R"({"cmd":"initAudioRecording","path":")" + refusedPath + "\"}"), R"({"result": "ok"})");
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","time":100,"data":[{"type":"startRecording"},{"type":"stopRecording","time":500}]})").find ("time"), std::string::npos);
    ASSERT_TRUE (e.waitForKind ("recordingStopped"));
    EXPECT_EQ (readWav (disk.file ("refused.wav")).getNumSamples(), 500 * 48);
    EXPECT_EQ (e.engine.quit(), 0);
}

TEST_F (Recording, AFolderRemovedMidTakeIsReportedToTheHost)
{
    RecordingEngine e;
    ASSERT_TRUE (e.start());
    const auto folder = e.file ("takes");
    ASSERT_TRUE (folder.createDirectory());

    const auto path = folder.getChildFile ("take.wav").getFullPathName().toStdString();
    ASSERT_EQ (e.request (R"({"cmd":"initAudioRecording","path":")" + path + "\"}"), R"({"result": "ok"})");
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","time":100,"data":{"type":"startRecording"}})").find ("time"), std::string::npos);
    ASSERT_TRUE (e.waitForKind ("recordingStarted"));
    ASSERT_TRUE (folder.deleteRecursively());

    const auto failed = e.subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "recordingFailed"; });
    ASSERT_TRUE (failed) << "the take went without a word";
    EXPECT_EQ (fieldOf (*failed, "error"), "Could not write to file: the file or its folder was removed");
    EXPECT_TRUE (e.waitForKind ("recordingStopped"));
    EXPECT_EQ (e.engine.quit(), 0);
}

TEST (Bounce, AKilledRenderLeavesNoFileUnderTheAskedName)
{
    ASSERT_TRUE (JackServer::shared().isRunning());
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    Subscriber subscriber (engine.ports.publish);
    ASSERT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "time"; }));
    TestEngine::TempDirectory directory;
    const auto target = directory.file ("long.wav");

    // Twenty minutes of notes: the kill comes long before the render ends. The request is sent
    // and never answered.
    zmq::context_t context;
    zmq::socket_t client (context, zmq::socket_type::req);
    client.set (zmq::sockopt::linger, 0);
    client.connect ("tcp://127.0.0.1:" + std::to_string (engine.ports.request));
    const auto request = R"({"cmd":"bounce","path":")" + target.getFullPathName().toStdString() + R"(","length":1200000,"data":[
        {"type":"midi","data":[144,60,100],"repeat":500},{"type":"midi","data":[128,60,0],"time":250,"repeat":500}]})";
    ASSERT_TRUE (client.send (zmq::buffer (request), zmq::send_flags::none));

    // Well under way: progress published, audio in the file being written.
    ASSERT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "rendering"; }, 300s));
    ASSERT_TRUE (Polling::eventually ([&]
    {
        const auto files = directory.dir.findChildFiles (juce::File::findFiles, false);
        return files.size() == 1 && files[0].getSize() > 1000000;
    }));
    EXPECT_FALSE (target.exists()) << "nothing under the asked name before the render completes";

    engine.process().sendSignal (SIGKILL);
    ASSERT_EQ (engine.process().waitForExit (livenessBound), std::optional<int> (-SIGKILL));
    EXPECT_FALSE (target.exists()) << "no partial file under the asked name";
}

TEST (Bounce, LiveEngineKeepsPlayingAndPublishingDuringALongRender)
{
    ASSERT_TRUE (JackServer::shared().isRunning());
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    Subscriber subscriber (engine.ports.publish);
    ASSERT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "time"; }));
    const auto directory = EngineProcess::makeTempDirectory();

    // Ten minutes of a note every half second: the render takes a while even faster than real time.
    std::optional<std::string> reply;
    std::atomic<bool> renderDone { false };
    std::thread render ([&]
    {
        RequestClient client (engine.ports.request);
        reply = client.request (R"({"cmd":"bounce","path":")" + directory + R"(/long.wav","length":600000,"data":[
            {"type":"midi","data":[144,60,100],"repeat":500},{"type":"midi","data":[128,60,0],"time":250,"repeat":500}]})", 300s);
        renderDone = true;
    });

    // Between two progress messages the live engine's clock goes on.
    ASSERT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "rendering"; }, 300s));
    std::vector<std::string> timesDuringRender;
    while (! renderDone)
        if (const auto message = subscriber.receive (100ms); message && messageKind (*message) == "time" && ! renderDone)
            timesDuringRender.push_back (*message);
    render.join();
    ASSERT_EQ (reply, std::optional<std::string> (R"({"result": "ok"})"));
    std::cout << "[ figures  ] " << timesDuringRender.size() << " time messages while the render ran" << std::endl;
    ASSERT_GE (timesDuringRender.size(), 2u) << "the render took under a second: nothing to see";
    EXPECT_NE (timesDuringRender.front(), timesDuringRender.back()) << "the live clock advanced";
    EXPECT_EQ (engine.quit(), 0);
    juce::File (directory).deleteRecursively();
}
