// Audio-file slots on the live engine: files written by the test are loaded over the request
// socket, started and stopped by scheduled events, and the engine's JACK output is captured
// and compared with the files sample by sample.
#include "AudioAnalysis.h"
#include "AudioFiles.h"
#include "ControlClient.h"
#include "EngineHost.h"
#include "JackCapture.h"
#include "JackServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iostream>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    constexpr auto ok = R"({"result": "ok"})";
    constexpr int period = 256;

    struct CapturedSlotEngine : TestEngine::CapturedEngine
    {
        explicit CapturedSlotEngine (double captureSeconds, const std::string& configuration = R"({"synths":[]})")
            : CapturedEngine (configuration, captureSeconds) {}

        std::string load (int slot, const juce::File& file)
        {
            return request (R"({"cmd":"loadAudioFile","slot":)" + std::to_string (slot) + R"(,"path":")"
                            + file.getFullPathName().toStdString() + "\"}");
        }

        /** The engine's clock now, from a harmless relative schedule. */
        double now()
        {
            const auto reply = parseJson (request (R"({"cmd":"scheduleRelative","data":{"type":"shortString","string":"now"}})"));
            if (! reply.IsObject() || ! reply.HasMember ("result") || ! reply["result"].IsObject() || ! reply["result"].HasMember ("time"))
                return -1.0;
            return reply["result"]["time"].GetDouble();
        }

        bool waitForMessages (const std::string& kind, int count)
        {
            int seen = 0;
            return subscriber.receiveUntil ([&] (const std::string& m) { return messageKind (m) == kind && ++seen == count; }).has_value();
        }

        bool waitFramesFromNow (double seconds)
        {
            return capture.waitForFrames (framesFromNow (seconds), livenessBound + std::chrono::seconds ((int) seconds));
        }

    };

    /** An engine time whose sample position lies half a sample past a whole sample, so that
        no rounding can move it to the sample before. */
    double halfSampleTime (double ms) { return (std::floor (ms * 48.0) + 0.5) / 48.0; }

    /** A captured distance against the expected one within a period (-period/2 to period/2):
        a JACK server that skips a cycle of a late client, the engine or the capture, moves
        everything captured after it by a whole period, one way or the other. */
    int withinPeriod (std::int64_t measured, std::int64_t expected)
    {
        const auto rest = ((measured - expected) % period + period) % period;
        return (int) (rest >= period / 2 ? rest - period : rest);
    }

    std::string number (double value)
    {
        char text[64];
        std::snprintf (text, sizeof (text), "%.17g", value);
        return text;
    }
}

TEST (AudioFileSlots, StartsLandOnTheirSamplesAndAStopFadesOut)
{
    ASSERT_TRUE (JackServer::shared().isRunning());
    AudioFiles::ScratchDirectory directory;
    const auto click = directory.file ("click.wav"), steady = directory.file ("steady.wav");
    ASSERT_TRUE (AudioFiles::write (click, AudioFiles::Format::wav, 1, 48000, 48000.0, [] (int, juce::int64 i) { return i == 0 ? 0.75f : 0.0f; }));
    ASSERT_TRUE (AudioFiles::write (steady, AudioFiles::Format::wav, 2, 48000, 48000.0, [] (int, juce::int64) { return 0.5f; }));

    CapturedSlotEngine e (30.0);
    ASSERT_TRUE (e.start());
    ASSERT_EQ (e.load (0, click), ok);
    ASSERT_EQ (e.load (1, click), ok);
    ASSERT_EQ (e.load (2, steady), ok);

    // Slot 0 left, slot 1 right, 1200 samples (25 ms) apart; then slot 2 sounds for a while
    // and is stopped.
    const double now = e.now();
    ASSERT_GT (now, 0.0);
    const double t0 = halfSampleTime (now + 500.0), t1 = t0 + 25.0;
    ASSERT_NE (e.request (R"({"cmd":"schedule","time":0,"data":[)"
                          R"({"type":"pan","slot":0,"value":-1,"time":)" + number (now + 100.0) + "},"
                          R"({"type":"pan","slot":1,"value":1,"time":)" + number (now + 100.0) + "},"
                          R"({"type":"startPlayback","slot":0,"time":)" + number (t0) + "},"
                          R"({"type":"startPlayback","slot":1,"time":)" + number (t1) + "},"
                          R"({"type":"startPlayback","slot":2,"time":)" + number (t1 + 500.0) + "},"
                          R"({"type":"stopPlayback","slot":2,"time":)" + number (t1 + 700.0) + "}]}"), "no reply");
    ASSERT_TRUE (e.waitForMessages ("playbackStopped", 1)) << "slot 2 stopped";
    ASSERT_TRUE (e.waitFramesFromNow (0.5));

    const auto audio = e.capture.recorded();
    const auto left = std::find_if (audio.getReadPointer (0), audio.getReadPointer (0) + audio.getNumSamples(), [] (float x) { return x != 0.0f; });
    const auto right = std::find_if (audio.getReadPointer (1), audio.getReadPointer (1) + audio.getNumSamples(), [] (float x) { return x != 0.0f; });
    const auto leftOnset = left - audio.getReadPointer (0), rightOnset = right - audio.getReadPointer (1);
    ASSERT_LT (rightOnset, audio.getNumSamples());
    const float first = AudioFiles::decode (click).getSample (0, 0);
    EXPECT_EQ (*left, first) << "the file's first sample, untouched";
    EXPECT_EQ (*right, first);
    EXPECT_EQ (withinPeriod (rightOnset - leftOnset, 1200), 0) << "starts 25 ms apart are 1200 samples apart, exactly";

    // The stop: the last full-level sample starts a linear fade over 256 samples, then silence.
    const float* steadyLeft = audio.getReadPointer (0);
    int last = audio.getNumSamples() - 1;
    while (last > 0 && steadyLeft[last] != 0.5f)
        --last;
    ASSERT_GT (last, rightOnset) << "slot 2 sounded";
    ASSERT_LT (last + 256, audio.getNumSamples());
    for (int i = 1; i < 256; ++i)
        ASSERT_NEAR (steadyLeft[last + i], 0.5f * (1.0f - (float) i / 256.0f), 1.0e-5f) << i;
    EXPECT_EQ (audio.getMagnitude (last + 256, audio.getNumSamples() - last - 256), 0.0f);

    EXPECT_EQ (e.engine.quit(), 0);
}

TEST (AudioFileSlots, TimesWrittenAsTheEngineWritesThemLandOnTheSampleTheyName)
{
    // A host schedules at times it read from a reply plus whole milliseconds, six decimals each.
    // At 48 kHz a sample 16 past a multiple of 48 is written a hair below its exact time; one on
    // the synth's 64-sample grid too shows whether a note slips into the chunk before.
    ASSERT_TRUE (JackServer::shared().isRunning());
    AudioFiles::ScratchDirectory directory;
    const auto click = directory.file ("click.wav");
    ASSERT_TRUE (AudioFiles::write (click, AudioFiles::Format::wav, 1, 4800, 48000.0, [] (int, juce::int64 i) { return i == 0 ? 0.75f : 0.0f; }));

    // The scheduler hands events over well ahead: a pass that came late on a loaded machine
    // would play them late, which is not what this test is about (the engine logs it).
    auto configuration = LiveEngine::soundfontConfiguration();
    configuration.insert (configuration.size() - 1, R"(,"scheduler":{"interval":10,"lookahead":500})");
    CapturedSlotEngine e (20.0, configuration);
    ASSERT_TRUE (e.start());
    for (int slot : { 0, 1 })
        ASSERT_EQ (e.load (slot, click), ok);
    const auto reply = parseJson (e.request (R"({"cmd":"scheduleRelative","data":{"type":"shortString","string":"now"}})"));
    ASSERT_TRUE (reply.IsObject() && reply.HasMember ("result") && reply["result"].IsObject());
    const double now = reply["result"]["time"].GetDouble();

    auto sample = (std::int64_t) std::llround (now * 48.0) + 48000;
    sample += (64 - sample % 192 + 192) % 192;     // sample % 192 == 64: on the grid, written low
    const auto written = [] (std::int64_t s) { char text[32]; std::snprintf (text, sizeof (text), "%.6f", (double) s / 48.0); return std::string (text); };
    const auto exact = [] (std::int64_t s) { return number (((double) s + 0.5) / 48.0); };
    const std::int64_t noteSample = sample + 96000, laterNoteSample = noteSample + 240000;
    ASSERT_EQ (e.request (R"({"cmd":"schedule","time":0,"data":[)"
                          R"({"type":"pan","slot":0,"value":-1,"time":)" + number (now + 100.0) + "},"
                          R"({"type":"pan","slot":1,"value":1,"time":)" + number (now + 100.0) + "},"
                          R"({"type":"startPlayback","slot":0,"time":)" + written (sample) + "},"
                          R"({"type":"startPlayback","slot":1,"time":)" + exact (sample + 1200) + "},"
                          R"({"type":"midi","data":[144,60,100],"time":)" + written (noteSample) + "},"
                          R"({"type":"midi","data":[128,60,0],"time":)" + written (noteSample + 9600) + "},"
                          R"({"type":"midi","data":[144,60,100],"time":)" + exact (laterNoteSample) + "},"
                          R"({"type":"midi","data":[128,60,0],"time":)" + exact (laterNoteSample + 9600) + "},"
                          R"({"type":"shortString","string":"done","time":)" + exact (laterNoteSample + 24000) + "}]}"), ok);
    ASSERT_TRUE (e.waitForMessages ("done", 1));
    ASSERT_TRUE (e.waitFramesFromNow (0.2));

    // A skipped cycle moves what follows by whole periods: each onset is looked for after the
    // sound before it rather than in a window around its place, and distances count within a
    // period, where a sample too early, or a note in the chunk before, still shows.
    const auto audio = e.capture.recorded();
    const auto left = AudioAnalysis::firstSampleAbove (audio, 0.5f);
    ASSERT_TRUE (left.has_value());
    const float* right = audio.getReadPointer (1);
    int rightOnset = *left;
    while (rightOnset < audio.getNumSamples() && right[rightOnset] < 0.5f)
        ++rightOnset;
    ASSERT_LT (rightOnset, audio.getNumSamples());
    EXPECT_EQ (withinPeriod (rightOnset - *left, 1200), 0) << "the written time starts its slot on the sample it names";

    // The clicks are single samples, and the first note's tail has long died away halfway to the second.
    const auto noteOnset = AudioAnalysis::firstSampleAbove (audio, 1.0e-3f, rightOnset + 1);
    ASSERT_TRUE (noteOnset.has_value());
    const auto laterNoteOnset = AudioAnalysis::firstSampleAbove (audio, 1.0e-3f, *noteOnset + 240000 / 2);
    ASSERT_TRUE (laterNoteOnset.has_value());
    const auto notesApart = *laterNoteOnset - *noteOnset;
    EXPECT_LE (std::abs (withinPeriod (notesApart, 240000)), 32) << "both notes start in the chunk of their sample";
    std::cout << "[ figures  ] slots " << rightOnset - *left << " samples apart, notes " << notesApart << " (" << e.capture.xruns()
              << " dropouts reported)" << std::endl;
    EXPECT_EQ (e.output().find ("!!!!"), std::string::npos) << "an event was played late:\n" << e.output();

    EXPECT_EQ (e.engine.quit(), 0);
}

TEST (AudioFileSlots, SixtySecondsStreamedPlayEverySampleInItsPlace)
{
    // Every captured sample after the start is the file's sample at its place or, where a
    // read came too late, silence. On a busy machine the JACK server may skip a late engine
    // cycle, or the capture client may miss cycles: that moves what follows by whole periods,
    // either way, and is counted; nothing may move by anything but whole periods. In such a
    // dropout the capture client can also read a period the late engine is still writing: a
    // period that is neither is allowed only as one of the dropouts the server reported.
    ASSERT_TRUE (JackServer::shared().isRunning());
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("long.wav");
    const int length = 62 * 48000;
    ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, length, 48000.0));
    const auto decoded = AudioFiles::decode (file);

    CapturedSlotEngine e (75.0);
    ASSERT_TRUE (e.start());
    ASSERT_EQ (e.load (4, file), ok);
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","time":300,"data":{"type":"startPlayback","slot":4}})"), "no reply");
    ASSERT_TRUE (e.waitForMessages ("playbackStarted", 1));
    ASSERT_TRUE (e.waitFramesFromNow (61.0));

    const auto audio = e.capture.recorded();
    const float* l = audio.getReadPointer (0);
    const float* r = audio.getReadPointer (1);
    int onset = 0;
    while (onset < audio.getNumSamples() && l[onset] == 0.0f)
        ++onset;
    ASSERT_LT (onset + 60 * 48000, audio.getNumSamples());

    const auto matches = [&] (int from, int shift, bool& sawSound)
    {
        sawSound = false;
        for (int i = from; i < from + period; ++i)
        {
            const int j = i - onset - shift;
            if (l[i] == 0.0f && r[i] == 0.0f)
                continue;
            if (j < 0 || j >= length || l[i] != decoded.getSample (0, j) || r[i] != decoded.getSample (1, j))
                return false;
            sawSound = true;
        }
        return true;
    };

    const int xruns = e.capture.xruns();
    int shift = 0, sounding = 0, periods = 0, jumps = 0, torn = 0;
    const int firstFull = (onset / period + 1) * period;
    for (int start = firstFull; start + period <= onset + 60 * 48000; start += period, ++periods)
    {
        bool sawSound = false;
        int tried = shift;
        if (! matches (start, tried, sawSound))
            for (tried = shift - 400 * period; tried < shift + 400 * period; tried += period)
                if (tried != shift && matches (start, tried, sawSound))
                    break;
        if (! matches (start, tried, sawSound) && torn < xruns)
        {
            ++torn;
            continue;
        }
        if (! matches (start, tried, sawSound))
        {
            int i = start;
            while (i < start + period && ((l[i] == 0.0f && r[i] == 0.0f) || (l[i] == decoded.getSample (0, i - onset - shift) && r[i] == decoded.getSample (1, i - onset - shift))))
                ++i;
            FAIL() << "captured period at " << start << " is neither the file nor silence: sample " << i << " is " << l[i] << " " << r[i]
                   << ", the file there " << decoded.getSample (0, i - onset - shift) << "; shift so far " << shift;
        }
        if (sawSound)
        {
            if (tried != shift)
                ++jumps;
            shift = tried;
            ++sounding;
        }
    }
    EXPECT_GT (sounding, periods * 9 / 10) << "most of the minute was heard";
    std::cout << "[ figures  ] " << periods - sounding << " of " << periods << " periods silent, "
              << jumps << " jumps by whole periods, " << torn << " torn in " << xruns << " dropouts" << std::endl;

    EXPECT_EQ (e.engine.quit(), 0);
}
