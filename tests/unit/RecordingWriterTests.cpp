// The recorder's path to the disk: the audio side copies blocks into the FIFO and the writing
// thread puts them into a real WAV file. While the writing thread is held up (a slow disk), a
// block finds room or is refused at once and whole; whatever was taken reaches the file whole and
// in order, across the FIFO's wrap, also while a second thread writes as fast as it can. While
// it records, the file on disk is a complete WAV file of what was written up to a moment ago.
// When the file cannot be written (a full disk, its folder removed) the writer says why, and the
// file it leaves is whole: its header counts exactly the frames it holds. A 16-bit file holds
// 16-bit input bit for bit.
#include "Polling.h"
#include "SmallFileSystem.h"
#include "TestFiles.h"
#include "audio/RecordingWriter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <thread>

using namespace vantorel;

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
            RecordingWriter::Format format;
            format.sampleRate = sampleRate;
            format.numChannels = 2;
            format.bitsPerSample = 32;
            RecordingWriter::create (file, format, thread, fifoSamples, {}, recorder);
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

namespace
{
    /** A 16-bit recording on a file system of its own. */
    struct SixteenBitRecording
    {
        SixteenBitRecording (const juce::File& wavFile, int numChannels) : file (wavFile)
        {
            thread.startThread();
            RecordingWriter::Format format;
            format.sampleRate = sampleRate;
            format.numChannels = numChannels;
            created = RecordingWriter::create (file, format, thread, 8192, {}, writer);
        }

        /** Offers the block until it is taken or the writer has failed; false for the latter. */
        bool write (const juce::AudioBuffer<float>& block)
        {
            bool taken = false;
            Polling::eventually ([&] { return writer->hasFailed() || (taken = writer->write (block.getArrayOfReadPointers(), block.getNumSamples())); },
                                 Polling::Pause { std::chrono::milliseconds (1) });
            return taken;
        }

        const juce::File file;
        juce::TimeSliceThread thread { "Audio Recorder Thread" };
        juce::Result created = juce::Result::ok();
        std::unique_ptr<RecordingWriter> writer;
    };

    /** Sample i of channel c of the test signal: every 16-bit value in turn, exact in a float. */
    float everyValue (std::int64_t i, int channel) { return (float) (((i * 7 + channel * 1000) % 65536) - 32768) / 32768.0f; }

    juce::AudioBuffer<float> signalBlock (std::int64_t first, int length, int numChannels)
    {
        juce::AudioBuffer<float> block (numChannels, length);
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < length; ++i)
                block.setSample (c, i, everyValue (first + i, c));
        return block;
    }
}

TEST (RecordingWriter, AFullDiskEndsTheFileWithAHeaderThatCountsExactlyWhatItHolds)
{
    SmallFileSystem disk (2);
    ASSERT_TRUE (disk.isMounted()) << disk.whyNot();
    ASSERT_TRUE (disk.fillLeaving (300 * 1000));

    SixteenBitRecording recording (disk.file ("full.wav"), 2);
    ASSERT_TRUE (recording.created.wasOk()) << recording.created.getErrorMessage();

    // About 75 000 frames fit; blocks go on being offered until the writer gives up.
    std::int64_t offered = 0;
    while (offered < 48000 * 10 && recording.write (signalBlock (offered, 480, 2)))
        offered += 480;
    ASSERT_TRUE (recording.writer->hasFailed()) << "ten seconds of stereo fitted into 300 kB";

    const auto closed = recording.writer->close();
    EXPECT_EQ (closed.getErrorMessage(), "Could not write to file: No space left on device");
    const auto frames = recording.writer->getFramesWritten();
    std::cout << "[ figures  ] " << frames << " frames in the file of " << offered << " offered" << std::endl;
    EXPECT_GT (frames, 40000);

    // The header says what is there, to the byte, and every frame there is the one written.
    const auto chunk = wavDataChunkOf (recording.file);
    ASSERT_GT (chunk.offset, 0);
    EXPECT_EQ (chunk.size, frames * 4);
    EXPECT_EQ (recording.file.getSize(), chunk.offset + chunk.size);
    const auto onDisk = readWav (recording.file);
    ASSERT_EQ (onDisk.getNumSamples(), frames);
    for (int i = 0; i < onDisk.getNumSamples(); ++i)
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ (onDisk.getSample (c, i), everyValue (i, c)) << "frame " << i << " channel " << c;
}

TEST (RecordingWriter, NoFileIsMadeWhereItsHeaderCannotBeWritten)
{
    SmallFileSystem disk (1);
    ASSERT_TRUE (disk.isMounted()) << disk.whyNot();
    ASSERT_TRUE (disk.fillLeaving (0));

    SixteenBitRecording recording (disk.file ("none.wav"), 1);
    EXPECT_EQ (recording.created.getErrorMessage(), "Could not write to file: No space left on device");
    EXPECT_EQ (recording.writer, nullptr);
    EXPECT_FALSE (recording.file.exists()) << "no empty file left behind";

    // And with room again, the same file is made.
    disk.freeUp();
    SixteenBitRecording again (disk.file ("none.wav"), 1);
    EXPECT_TRUE (again.created.wasOk());
}

TEST (RecordingWriter, AFileWhoseFolderIsRemovedFailsWithinASecond)
{
    TempDirectory directory;
    const auto folder = directory.file ("takes");
    ASSERT_TRUE (folder.createDirectory());
    SixteenBitRecording recording (folder.getChildFile ("gone.wav"), 1);
    ASSERT_TRUE (recording.created.wasOk());
    ASSERT_TRUE (recording.write (signalBlock (0, 4800, 1)));

    ASSERT_TRUE (folder.deleteRecursively());
    std::int64_t offered = 4800;
    const bool failed = Polling::eventually ([&]
    {
        recording.write (signalBlock (offered, 480, 1));
        offered += 480;
        return recording.writer->hasFailed();
    }, Polling::Pause { std::chrono::milliseconds (10) }, std::chrono::milliseconds (3000));
    ASSERT_TRUE (failed) << "writes into a removed file went on unseen";
    EXPECT_EQ (recording.writer->close().getErrorMessage(), "Could not write to file: the file or its folder was removed");
}

TEST (RecordingWriter, SixteenBitInputComesBackBitForBitAndBeyondFullScaleClips)
{
    TempDirectory directory;
    SixteenBitRecording recording (directory.file ("exact.wav"), 2);
    ASSERT_TRUE (recording.created.wasOk());
    for (std::int64_t first = 0; first < 65536; first += 512)
        ASSERT_TRUE (recording.write (signalBlock (first, 512, 2)));

    // Full scale and beyond: the largest positive and negative values.
    juce::AudioBuffer<float> beyond (2, 6);
    const float loud[] { 1.0f, 1.5f, 32767.5f / 32768.0f, -1.0f, -1.0001f, -7.0f };
    const float clipped[] { 32767.0f / 32768.0f, 32767.0f / 32768.0f, 32767.0f / 32768.0f, -1.0f, -1.0f, -1.0f };
    for (int i = 0; i < 6; ++i)
        for (int c = 0; c < 2; ++c)
            beyond.setSample (c, i, loud[i]);
    ASSERT_TRUE (recording.write (beyond));
    ASSERT_TRUE (recording.writer->close().wasOk());

    const auto onDisk = readWav (recording.file);
    ASSERT_EQ (onDisk.getNumSamples(), 65536 + 6);
    int wrong = 0;
    for (int i = 0; i < 65536; ++i)
        for (int c = 0; c < 2; ++c)
            wrong += onDisk.getSample (c, i) != everyValue (i, c) ? 1 : 0;
    EXPECT_EQ (wrong, 0) << "of the 65536 values of each channel";
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (onDisk.getSample (0, 65536 + i), clipped[i]) << loud[i];
}
