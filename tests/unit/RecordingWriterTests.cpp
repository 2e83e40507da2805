// The recorder's path to the disk: the audio side copies blocks into the FIFO and the writing
// thread puts them into a real WAV file. While the writing thread is held up (a slow disk), a
// block finds room or is refused at once and whole; whatever was taken reaches the file whole and
// in order, across the FIFO's wrap, also while a second thread writes as fast as it can. While
// it records, the file on disk is a complete WAV file of what was written up to a moment ago.
#include "Polling.h"
#include "TestFiles.h"
#include "audio/RecordingWriter.h"

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <random>
#include <thread>

using namespace TestEngine;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int maxBlock = 1024;

    /** Sample k of block b: names the block and its place in it, exact in a float; negated on the right. */
    float sampleOf (int channel, int block, int k)
    {
        const auto value = (float) (block * maxBlock + k + 1) / 16777216.0f;
        return channel == 0 ? value : -value;
    }

    /** Holds the thread it runs on until released, as a disk that stopped answering would. */
    struct DiskStall : juce::TimeSliceClient
    {
        int useTimeSlice() override
        {
            stalled = true;
            released.wait (-1);
            return -1;   // once
        }

        std::atomic<bool> stalled { false };
        juce::WaitableEvent released;
    };

    /** A 32-bit float WAV file written through a RecordingWriter on its own thread. */
    struct Recording
    {
        Recording (const juce::File& wavFile, int fifoSamples) : file (wavFile)
        {
            thread.startThread();
            auto stream = file.createOutputStream();
            juce::WavAudioFormat wav;
            auto* writer = wav.createWriterFor (stream.get(), sampleRate, 2, 32, {}, 0);
            if (writer == nullptr)
                return;
            auto& fileStream = *stream.release();   // the format writer owns it now
            recorder = std::make_unique<RecordingWriter> (writer, fileStream, thread, fifoSamples);
        }

        /** Audio side: offers block b of the given length; true when it was taken. */
        bool write (int block, int length)
        {
            juce::AudioBuffer<float> samples (2, std::max (length, 1));
            for (int channel = 0; channel < 2; ++channel)
                for (int k = 0; k < length; ++k)
                    samples.setSample (channel, k, sampleOf (channel, block, k));
            const bool taken = recorder->write (samples.getArrayOfReadPointers(), length);
            if (taken && length > 0)
                blocksTaken.emplace_back (block, length);
            return taken;
        }

        /** Completes the file (what waits in the FIFO is written first) and checks that it holds
            exactly the blocks taken, in order. */
        void finishAndCheck()
        {
            recorder.reset();
            const auto written = readWav (file);
            int expectedLength = 0;
            for (const auto& [block, length] : blocksTaken)
                expectedLength += length;
            ASSERT_EQ (written.getNumChannels(), 2);
            ASSERT_EQ (written.getNumSamples(), expectedLength);

            int at = 0;
            for (const auto& [block, length] : blocksTaken)
            {
                for (int k = 0; k < length; ++k, ++at)
                    for (int channel = 0; channel < 2; ++channel)
                        ASSERT_EQ (written.getSample (channel, at), sampleOf (channel, block, k))
                            << "sample " << at << " of the file, channel " << channel << ": block " << block << ", sample " << k;
            }
        }

        const juce::File file;
        juce::TimeSliceThread thread { "Audio Recorder Thread" };
        std::unique_ptr<RecordingWriter> recorder;
        std::vector<std::pair<int, int>> blocksTaken;
    };
}

TEST (RecordingWriter, WhileTheDiskIsHeldUpABlockFindsRoomOrIsRefusedAtOnceAndWhole)
{
    TempDirectory directory;
    DiskStall stall;    // outlives the thread it holds
    Recording recording (directory.file ("held.wav"), 1000);
    ASSERT_NE (recording.recorder, nullptr);
    recording.thread.addTimeSliceClient (&stall);
    ASSERT_TRUE (Polling::eventually ([&] { return stall.stalled.load(); }));

    // A FIFO of 1000 samples has room for 999.
    struct Offer { int length; bool taken; };
    std::vector<Offer> offers (10, Offer { 96, true });
    offers.insert (offers.end(), { { 96, false }, { 40, false }, { 39, true }, { 1, false }, { 0, true } });

    // Offered from a thread of their own: a write that waited for the disk would hold it, not this one.
    auto answers = std::async (std::launch::async, [&]
    {
        std::vector<bool> taken;
        for (std::size_t i = 0; i < offers.size(); ++i)
            taken.push_back (recording.write ((int) i, offers[i].length));
        return taken;
    });
    const bool answered = answers.wait_for (livenessBound) == std::future_status::ready;
    stall.released.signal();
    ASSERT_TRUE (answered) << "a write waited for the writing thread";
    const auto taken = answers.get();
    for (std::size_t i = 0; i < offers.size(); ++i)
        EXPECT_EQ (taken[i], offers[i].taken) << "offer " << i << " of " << offers[i].length << " samples";

    // The disk is back: every block finds room again once the FIFO has drained, round and
    // round its end.
    for (int block = (int) offers.size(); block < (int) offers.size() + 200; ++block)
        ASSERT_TRUE (Polling::eventually ([&] { return recording.write (block, 96 + block % 7); }, Polling::Pause { std::chrono::milliseconds (1) }))
            << "block " << block;

    recording.finishAndCheck();
}

TEST (RecordingWriter, BlocksWrittenAsFastAsPossibleReachTheFileWholeAndInOrder)
{
    TempDirectory directory;
    Recording recording (directory.file ("racing.wav"), 4096);
    ASSERT_NE (recording.recorder, nullptr);

    // A second thread in the audio thread's place, never waiting for the disk: what does not fit
    // is refused (the recorder counts it), the rest goes on. It pauses now and then, so that the
    // writing thread takes blocks off the FIFO while it writes more.
    int refused = 0;
    std::thread audio ([&]
    {
        std::mt19937 random (7);
        for (int block = 0; block < 6000; ++block)
        {
            if (! recording.write (block, 1 + (int) (random() % 512)))
                ++refused;
            if (block % 4 == 3)
                std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });
    audio.join();

    EXPECT_FALSE (recording.blocksTaken.empty());
    std::cout << "[ figures  ] " << recording.blocksTaken.size() << " blocks taken, " << refused << " refused" << std::endl;
    recording.finishAndCheck();
}

TEST (RecordingWriter, WhileItRecordsTheFileOnDiskReadsAsEverythingWrittenAMomentAgo)
{
    TempDirectory directory;
    Recording recording (directory.file ("live.wav"), 8192);
    ASSERT_NE (recording.recorder, nullptr);

    // Written, then left alone: no close, no destructor. A reader that opens the file afresh
    // (as after a crash) finds these samples, exactly, once the header has caught up.
    int written = 0;
    for (int block = 0; block < 40; ++block)
    {
        ASSERT_TRUE (Polling::eventually ([&] { return recording.write (block, 512); }, Polling::Pause { std::chrono::milliseconds (1) }));
        written += 512;
    }
    ASSERT_TRUE (Polling::eventually ([&] { return readWav (recording.file).getNumSamples() == written; }))
        << "the header never caught up with the samples written";

    const auto onDisk = readWav (recording.file);
    for (int at = 0; at < written; ++at)
        for (int channel = 0; channel < 2; ++channel)
            ASSERT_EQ (onDisk.getSample (channel, at), sampleOf (channel, at / 512, at % 512)) << "sample " << at;

    // And it goes on being brought up to date as more arrives.
    for (int block = 40; block < 50; ++block)
        ASSERT_TRUE (Polling::eventually ([&] { return recording.write (block, 512); }, Polling::Pause { std::chrono::milliseconds (1) }));
    ASSERT_TRUE (Polling::eventually ([&] { return readWav (recording.file).getNumSamples() == written + 10 * 512; }));
    recording.finishAndCheck();
}
