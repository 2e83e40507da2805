// Recording the device input through the main audio source, driven block by block with a
// numbered signal on its inputs, and the WAV files read back.
#include "BlockDriver.h"
#include "LogCapture.h"
#include "Polling.h"
#include "SmallFileSystem.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;
using namespace TestEngine;

namespace
{
    constexpr int inputs = 4;

    /** Input sample n of channel c: distinct 16-bit values, exact in a 16-bit file, small
        enough that four of them add up without clipping. */
    float numbered (std::int64_t n, int channel)
    {
        return (float) (((n * 4 + channel) % 7000) - 3500) / 32768.0f;
    }

    /** The audio source with its recorder, fed a numbered signal on four inputs. */
    struct RecordingEngine
    {
        explicit RecordingEngine (int blockLength = 512) : block (blockLength), engine (soundfontSynths (0))
        {
            engine.source.prepareToPlay (block, sampleRate);
        }

        /** One block: the input holds the next numbered samples; returns the block's first sample number. */
        std::int64_t renderBlock()
        {
            const auto first = samplesDone;
            juce::AudioBuffer<float> buffer (inputs, block);
            for (int c = 0; c < inputs; ++c)
                for (int i = 0; i < block; ++i)
                    buffer.setSample (c, i, numbered (first + i, c));
            renderNextBlock (engine.source, engine.scheduler, buffer, block);
            samplesDone += block;
            return first;
        }

        void schedule (ScheduledEvent::Type type, std::int64_t sample)
        {
            engine.scheduler.schedule (ScheduledEvent::make (type, timeOfSample (sample)));
        }

        /** Waits until the outgoing thread has closed the file ("recordingStopped" published). */
        bool waitForStop (std::size_t messages)
        {
            const auto published = engine.recorder.waitFor (messages);
            return published.size() >= messages && published.back().text == "recordingStopped";
        }

        int block;
        std::int64_t samplesDone = 0;
        Engine engine;
    };

}

TEST (AudioRecorder, StartAndStopLandOnTheirSamples)
{
    // A start 100 samples into a block and a stop 3 blocks later at sample 50: 412 + 512 + 512 + 50.
    TempDirectory temp;
    RecordingEngine e;
    ASSERT_TRUE (e.engine.source.initRecording (temp.file ("a.wav"), RecordingMode::mono, 1, {}).wasOk());
    e.renderBlock();
    const std::int64_t start = 2 * 512 + 100, stop = 5 * 512 + 50;
    e.schedule (ScheduledEvent::Type::StartRecording, start);
    e.schedule (ScheduledEvent::Type::StopRecording, stop);
    for (int i = 0; i < 8; ++i)
        e.renderBlock();
    ASSERT_TRUE (e.waitForStop (2));

    const auto published = e.engine.recorder.waitFor (2);
    EXPECT_EQ (published[0].text, "recordingStarted");
    EXPECT_DOUBLE_EQ (published[0].time, timeOfSample (start));

    const auto recorded = readWav (temp.file ("a.wav"));
    ASSERT_EQ (recorded.getNumChannels(), 1);
    ASSERT_EQ (recorded.getNumSamples(), 412 + 512 + 512 + 50);
    for (int i = 0; i < recorded.getNumSamples(); ++i)
        ASSERT_EQ (recorded.getSample (0, i), numbered (start + i, 1)) << "sample " << i;
}

TEST (AudioRecorder, ModesTakeTheirChannels)
{
    struct Case { RecordingMode mode; unsigned int channel; std::vector<std::vector<int>> sources; };
    const Case cases[] = {
        { RecordingMode::mono, 2, { { 2 } } },
        { RecordingMode::mono, 7, { { 0 } } },                    // no such input: channel 0
        { RecordingMode::stereo, 2, { { 2 }, { 3 } } },
        { RecordingMode::stereo, 3, { { 0 }, { 1 } } },           // no second input: channels 0 and 1
        { RecordingMode::mergeToMono, 0, { { 0, 1, 2, 3 } } },
        { RecordingMode::mergeToStereo, 0, { { 0, 2 }, { 1, 3 } } },
    };

    for (const auto& c : cases)
    {
        TempDirectory temp;
        RecordingEngine e (256);
        ASSERT_TRUE (e.engine.source.initRecording (temp.file ("m.wav"), c.mode, c.channel, {}).wasOk());
        e.schedule (ScheduledEvent::Type::StartRecording, 300);
        e.schedule (ScheduledEvent::Type::StopRecording, 1000);
        for (int i = 0; i < 6; ++i)
            e.renderBlock();
        ASSERT_TRUE (e.waitForStop (2));

        const auto recorded = readWav (temp.file ("m.wav"));
        ASSERT_EQ (recorded.getNumChannels(), (int) c.sources.size());
        ASSERT_EQ (recorded.getNumSamples(), 700);
        for (int channel = 0; channel < recorded.getNumChannels(); ++channel)
        {
            for (int i = 0; i < 700; ++i)
            {
                float expected = 0;
                for (int source : c.sources[(size_t) channel])
                    expected += numbered (300 + i, source);
                ASSERT_NEAR (recorded.getSample (channel, i), expected, 1.0f / 32768.0f)
                    << "mode " << (int) c.mode << " channel " << channel << " sample " << i;
            }
        }
    }
}

TEST (AudioRecorder, MetadataIsWrittenIntoTheFile)
{
    TempDirectory temp;
    RecordingEngine e;
    juce::StringPairArray metadata;
    metadata.set (juce::WavAudioFormat::bwavDescription, "take one");
    metadata.set (juce::WavAudioFormat::bwavOriginator, "Vantorel tests");
    ASSERT_TRUE (e.engine.source.initRecording (temp.file ("meta.wav"), RecordingMode::stereo, 0, metadata).wasOk());
    e.schedule (ScheduledEvent::Type::StartRecording, 0);
    e.schedule (ScheduledEvent::Type::StopRecording, 600);
    for (int i = 0; i < 3; ++i)
        e.renderBlock();
    ASSERT_TRUE (e.waitForStop (2));

    const auto reader = openWav (temp.file ("meta.wav"));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->metadataValues[juce::WavAudioFormat::bwavDescription], "take one");
    EXPECT_EQ (reader->metadataValues[juce::WavAudioFormat::bwavOriginator], "Vantorel tests");
    EXPECT_EQ (reader->sampleRate, sampleRate);
    EXPECT_EQ (reader->bitsPerSample, 16u);
}

TEST (AudioRecorder, RefusalsAndTheirLogLines)
{
    LogCapture log;
    TempDirectory temp;
    RecordingEngine e;
    temp.file ("exists.wav").create();
    EXPECT_EQ (e.engine.source.initRecording (temp.file ("exists.wav"), RecordingMode::mono, 0, {}).getErrorMessage(), "file exists");

    // A stop with nothing recording: a log line and nothing published.
    e.schedule (ScheduledEvent::Type::StopRecording, 10);
    e.renderBlock();
    e.schedule (ScheduledEvent::Type::StartRecording, 600);
    e.renderBlock();
    ASSERT_TRUE (e.engine.source.initRecording (temp.file ("r.wav"), RecordingMode::mono, 0, {}).wasOk());
    e.schedule (ScheduledEvent::Type::StartRecording, 1100);
    e.schedule (ScheduledEvent::Type::StartRecording, 1300);
    e.renderBlock();
    e.renderBlock();
    EXPECT_EQ (e.engine.source.getRecordingState(), AudioRecorder::recording);
    EXPECT_EQ (e.engine.source.initRecording (temp.file ("other.wav"), RecordingMode::mono, 0, {}).getErrorMessage(), "already recording");
    EXPECT_EQ (e.engine.source.getRecordingFile(), temp.file ("r.wav"));
    e.schedule (ScheduledEvent::Type::StopRecording, 2100);
    e.renderBlock();
    ASSERT_TRUE (e.waitForStop (2)) << "one start and one stop published";
    EXPECT_EQ (e.engine.source.getRecordingFile(), juce::File()) << "closed";

    Polling::eventually ([&] { return log.contains ("Stopping recording!"); });
    EXPECT_EQ (log.linesWith ("Won't stop recording, not recording").size(), 1u);
    EXPECT_EQ (log.linesWith ("Won't start recording, threadedWriter is not set").size(), 1u);
    EXPECT_EQ (log.linesWith ("Won't start recording, already recording").size(), 1u);
    EXPECT_EQ (log.linesWith ("Starting recording! 76").size(), 1u) << "sample 1100 is 76 into its block";
    EXPECT_EQ (log.linesWith ("Stopping recording! 52").size(), 1u);

    // A stopped file takes no new start until a new one is opened.
    e.schedule (ScheduledEvent::Type::StartRecording, 2600);
    e.renderBlock();
    EXPECT_EQ (e.engine.source.getRecordingState(), AudioRecorder::idle);
}

TEST (AudioRecorder, EverySampleIsWrittenOrCountedAsLost)
{
    // Seconds of input recorded as fast as blocks can be rendered: whatever the disk could not
    // take in time is counted in the log, never silently dropped.
    LogCapture log;
    TempDirectory temp;
    RecordingEngine e (1024);
    ASSERT_TRUE (e.engine.source.initRecording (temp.file ("fast.wav"), RecordingMode::stereo, 0, {}).wasOk());
    e.schedule (ScheduledEvent::Type::StartRecording, 0);
    const int blocks = 2000;
    e.schedule (ScheduledEvent::Type::StopRecording, (std::int64_t) blocks * 1024);
    for (int i = 0; i <= blocks; ++i)
        e.renderBlock();
    ASSERT_TRUE (e.waitForStop (2));

    const auto lost = [&log]
    {
        std::int64_t total = 0;
        for (const auto& line : log.linesWith (" recorded samples lost"))
            total += std::stoll (line);
        return total;
    };
    const auto written = openWav (temp.file ("fast.wav"))->lengthInSamples;
    // The outgoing thread logs losses as it learns of them; the file is closed on that thread too.
    Polling::eventually ([&] { return written + lost() >= (std::int64_t) blocks * 1024; });
    EXPECT_EQ (written + lost(), (std::int64_t) blocks * 1024);
    std::cout << "[ figures  ] " << written << " samples written, " << lost() << " lost" << std::endl;
}

TEST (AudioRecorder, ADeviceThatStopsMidRecordingCompletesTheFileBeforeItsEndIsPublished)
{
    // As a stop event does: when "recordingStopped" goes out, a reader finds the whole take.
    TempDirectory temp;
    const auto file = temp.file ("cut.wav");
    std::mutex mutex;
    std::vector<std::pair<std::string, juce::int64>> published;   // the text and the frames on disk then
    MainAudioSource source (soundfontSynths (0), [&] (const std::string& text, double, std::uint64_t, const char*, std::uint64_t, std::string_view)
    {
        const auto reader = openWav (file);
        const std::lock_guard<std::mutex> lock (mutex);
        published.emplace_back (text, reader != nullptr ? reader->lengthInSamples : -1);
    });
    Scheduler scheduler (source.getScheduledEventQueue(), 10, 80);
    scheduler.timeSource = &source;
    source.prepareToPlay (512, sampleRate);
    ASSERT_TRUE (source.initRecording (file, RecordingMode::stereo, 0, {}).wasOk());
    scheduler.schedule (ScheduledEvent::make (ScheduledEvent::Type::StartRecording, 0));

    // Far faster than the header is brought up to date: most of the take is still on its way.
    juce::AudioBuffer<float> block (inputs, 512);
    for (int i = 0; i < 40; ++i)
    {
        block.clear();
        renderNextBlock (source, scheduler, block, 512);
    }
    source.releaseResources();

    ASSERT_TRUE (Polling::eventually ([&]
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return published.size() >= 2;
    }));
    const std::lock_guard<std::mutex> lock (mutex);
    ASSERT_EQ (published[1].first, "recordingStopped");
    EXPECT_EQ (published[1].second, 40 * 512) << "frames in the file when its end was published";
    EXPECT_EQ (openWav (file)->lengthInSamples, 40 * 512);
}

TEST (AudioRecorder, AFileThatCannotBeWrittenEndsTheRecordingAndSaysWhy)
{
    SmallFileSystem disk (2);
    ASSERT_TRUE (disk.isMounted()) << disk.whyNot();
    ASSERT_TRUE (disk.fillLeaving (100 * 1000));
    RecordingEngine e;
    ASSERT_TRUE (e.engine.source.initRecording (disk.file ("full.wav"), RecordingMode::stereo, 0, {}).wasOk());
    e.schedule (ScheduledEvent::Type::StartRecording, 0);

    // Blocks at about the device's pace, so that the writer takes them as they come, until the
    // recording has ended by itself.
    int blocks = 0;
    while (e.engine.source.getRecordingState() != AudioRecorder::idle || blocks == 0)
    {
        e.renderBlock();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
        ASSERT_LT (++blocks, 2000) << "a full disk went unnoticed";
    }
    const double stoppedAt = timeOfSample (e.samplesDone - 512);

    const auto published = e.engine.recorder.waitFor (3);
    ASSERT_EQ (published.size(), 3u);
    EXPECT_EQ (published[0].text, "recordingStarted");
    EXPECT_EQ (published[1], (Published { "recordingFailed", stoppedAt, 0, std::nullopt, 0, "Could not write to file: No space left on device" }));
    EXPECT_EQ (published[2], (Published { "recordingStopped", stoppedAt, 0 }));

    // What fitted is there, whole; the engine records again once there is room.
    const auto kept = readWav (disk.file ("full.wav"));
    EXPECT_GT (kept.getNumSamples(), 20000);
    for (int i = 0; i < kept.getNumSamples(); ++i)
        ASSERT_EQ (kept.getSample (1, i), numbered (i, 1)) << "sample " << i;
    disk.freeUp();
    ASSERT_TRUE (e.engine.source.initRecording (disk.file ("next.wav"), RecordingMode::mono, 0, {}).wasOk());
}
