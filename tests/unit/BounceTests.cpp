// Offline rendering through the facade's "bounce": the WAV files it writes, read back and
// measured, and the progress it publishes.
#include "AudioAnalysis.h"
#include "BlockDriver.h"
#include "FacadeEngine.h"
#include "SmallFileSystem.h"
#include "TestFiles.h"
#include "control/Vantorel.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace TestEngine;

namespace
{
    struct Facade : FacadeEngine
    {
        Facade() : FacadeEngine (soundfontSynths (1)) {}
    };

    std::string bounceRequest (const std::string& path, const std::string& rest)
    {
        return R"({"cmd":"bounce","path":")" + path + "\"," + rest + "}";
    }

    constexpr auto ok = R"({"result": "ok"})";
}

TEST (Bounce, LengthIsCoveredByWholeBlocks)
{
    TempDirectory temp;
    Facade engine;
    ASSERT_EQ (engine.request (bounceRequest (temp.path ("short.wav"), R"("length":100,"data":[])")), ok);
    double rate = 0;
    const auto audio = readWav (temp.file ("short.wav"), &rate);
    EXPECT_EQ (rate, 44100.0);
    EXPECT_EQ (audio.getNumChannels(), 2);
    EXPECT_EQ (audio.getNumSamples(), 5 * 1024) << "4 blocks cover only 92.9 ms";
    EXPECT_TRUE (engine.published().empty()) << "no progress before 2000 ms";
}

TEST (Bounce, ProgressEveryTwoSecondsOfRenderedAudio)
{
    TempDirectory temp;
    Facade engine;
    ASSERT_EQ (engine.request (bounceRequest (temp.path ("five.wav"), R"("length":5000,"data":{"type":"none"})")), ok);
    const auto published = engine.published();
    ASSERT_EQ (published.size(), 2u);
    for (const auto& message : published)
        EXPECT_EQ (message.rfind (R"({"msg":"rendering","progress":0.)", 0), 0u) << message;
}

TEST (Bounce, NoteLandsOnItsSampleAndRendersAreRepeatable)
{
    TempDirectory temp;
    Facade engine;
    const std::string note = R"("length":2000,"sampleRate":48000,"data":[{"type":"midi","data":[144,60,100],"time":1000},{"type":"midi","data":[128,60,0],"time":1500}])";
    ASSERT_EQ (engine.request (bounceRequest (temp.path ("a.wav"), note)), ok);
    ASSERT_EQ (engine.request (bounceRequest (temp.path ("b.wav"), note)), ok);

    const auto audio = readWav (temp.file ("a.wav"));
    const auto onset = AudioAnalysis::firstSampleAbove (audio, 1.0e-6f);
    ASSERT_TRUE (onset.has_value());
    EXPECT_GE (*onset, 48000) << "the note at 1000 ms";
    EXPECT_LT (*onset, 48000 + 64) << "within the synth's 64-sample grid";

    juce::MemoryBlock first, second;
    temp.file ("a.wav").loadFileAsData (first);
    temp.file ("b.wav").loadFileAsData (second);
    EXPECT_TRUE (first == second) << "the same bounce twice gives the same file";
}

TEST (Bounce, RefusedRendersLeaveNoFile)
{
    TempDirectory temp;
    Facade engine;
    const auto path = temp.path ("refused.wav");
    struct Case { std::string rest, reply; };
    const Case cases[] = {
        { R"("length":100,"audioFiles":{"0":7},"data":[])", R"({"result": "error", "error":"Bad audio file path"})" },
        { R"("length":100,"audioFiles":{"2x":"/no/such.wav"},"data":[])", R"({"result": "error", "error":"Bad slot"})" },
        { R"("length":100)", "" },
        { R"("length":100,"data":[{"type":"none"},{"type":"teleport"}])", "" },
    };
    for (const auto& c : cases)
    {
        const auto reply = engine.request (bounceRequest (path, c.rest));
        if (! c.reply.empty())
            EXPECT_EQ (reply, c.reply) << c.rest;
        else
            EXPECT_EQ (reply.rfind (R"({"result": "error")", 0), 0u) << reply;
        EXPECT_FALSE (juce::File (path).exists()) << c.rest;
    }
    EXPECT_EQ (engine.request (bounceRequest (path, R"("length":100,"data":[])")), ok) << "the path is free again";
}

TEST (Bounce, ARenderThatDoesNotFitIsRefusedAndLeavesNoFile)
{
    // Renders whose end does not fit, by a block or by a few: the last bytes fail only when the
    // file is completed, which must not pass for success.
    SmallFileSystem disk (1);
    ASSERT_TRUE (disk.isMounted()) << disk.whyNot();
    Facade engine;
    for (const int lengthMs : { 5950, 5960, 8000 })
    {
        const auto path = disk.path (("r" + std::to_string (lengthMs) + ".wav").c_str());
        EXPECT_EQ (engine.request (bounceRequest (path, "\"length\":" + std::to_string (lengthMs) + R"(,"data":[])")),
                   R"({"result": "error", "error":"Could not write to file"})") << lengthMs << " ms";
        EXPECT_TRUE (disk.file ("").findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no).isEmpty())
            << "no file, whole or partial, after " << lengthMs << " ms";
    }
    // What fits is written as before.
    ASSERT_EQ (engine.request (bounceRequest (disk.path ("fits.wav"), R"("length":1000,"data":[])")), ok);
    EXPECT_EQ (readWav (disk.file ("fits.wav")).getNumSamples(), 44 * 1024);
}

TEST (Bounce, AudioFileStartsOnTheFirstSampleOfItsSlot)
{
    TempDirectory temp;
    const auto source = temp.file ("numbered.wav");
    {
        juce::AudioBuffer<float> samples (2, 48000);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < samples.getNumSamples(); ++i)
                samples.setSample (c, i, (float) ((i * 2 + c) % 20000 - 10000) / 32768.0f);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (source), 48000, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
    }

    Facade engine;
    ASSERT_EQ (engine.request (bounceRequest (temp.path ("slot.wav"), R"("length":500,"sampleRate":48000,"audioFiles":{"1":")"
                                                                      + source.getFullPathName().toStdString()
                                                                      + R"("},"data":[{"type":"startPlayback","slot":1,"time":250}])")), ok);
    const auto audio = readWav (temp.file ("slot.wav"));
    ASSERT_GE (audio.getNumSamples(), 24000);
    for (int i = 0; i < 12000; ++i)
        ASSERT_EQ (audio.getSample (0, i), 0.0f) << "silence before the start, sample " << i;
    for (int i = 12000; i < 24000; ++i)
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ (audio.getSample (c, i), (float) (((i - 12000) * 2 + c) % 20000 - 10000) / 32768.0f) << "sample " << i << " channel " << c;
}
