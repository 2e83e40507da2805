// Offline rendering through the facade's "bounce": the WAV files it writes, read back and
// measured, and the progress it publishes.
#include "AudioAnalysis.h"
#include "BlockDriver.h"
#include "FacadeEngine.h"
#include "SmallFileSystem.h"
#include "TestFiles.h"
#include "control/Bounce.h"
#include "control/Vantorel.h"
#include "util/JsonReading.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace vantorel;

using namespace TestEngine;

namespace
{
    struct Facade : FacadeEngine
    {
        // Configures the engine with a single soundfont synth, so the notes in these tests have
        // one instrument to sound on.
        Facade() : FacadeEngine (soundfontSynths (1)) {}
    };

    // Pastes rest in as raw JSON members, without outer braces or a leading comma. The path goes
    // in unescaped, so it must hold no quote or backslash.
    std::string bounceRequest (const std::string& path, const std::string& rest)
    {
        return R"({"cmd":"bounce","path":")" + path + "\"," + rest + "}";
    }

    // Replies are compared as exact text, so the space after the colon matters.
    constexpr auto ok = R"({"result": "ok"})";
}

// The expected length is derived from 1024-sample blocks: 100 ms at 44100 Hz is 4410 samples, four
// blocks reach 4096 and the fifth brings the file to 5120.
TEST (Bounce, LengthIsCoveredByWholeBlocks)
{
    TempDirectory temp;
    Facade engine;
    ASSERT_EQ (engine.request (bounceRequest (temp.path ("short.wav"), R"("length":100,"data":[])")), ok);
    double rate = 0;
    const auto audio = readWav (temp.file ("short.wav"), &rate);
    // The request names no sample rate, so this also pins the default.
    EXPECT_EQ (rate, 44100.0);
    EXPECT_EQ (audio.getNumChannels(), 2);
    EXPECT_EQ (audio.getNumSamples(), 5 * 1024) << "4 blocks cover only 92.9 ms";
    EXPECT_TRUE (engine.published().empty()) << "no progress before 2000 ms";
}

// A 5000 ms render passes the 2000 and 4000 ms marks, hence two messages. The data here is a
// single event object instead of an array, a form the request must accept too.
TEST (Bounce, ProgressEveryTwoSecondsOfRenderedAudio)
{
    TempDirectory temp;
    Facade engine;
    ASSERT_EQ (engine.request (bounceRequest (temp.path ("five.wav"), R"("length":5000,"data":{"type":"none"})")), ok);
    const auto published = engine.published();
    ASSERT_EQ (published.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The later digits are left open because two seconds, 88200 samples, is not a whole number of
    // 1024-sample blocks.
    for (const auto& message : published)
        EXPECT_EQ (message.rfind (R"({"msg":"rendering","progress":0.)", 0), 0u) << message;
}

TEST (Bounce, NoteLandsOnItsSampleAndRendersAreRepeatable)
{
    TempDirectory temp;
    Facade engine;
    // At 48 samples per millisecond the note starts at sample 48000 and is released at 72000.
    const std::string note = R"("length":2000,"sampleRate":48000,"data":[{"type":"midi","data":[144,60,100],"time":1000},{"type":"midi","data":[128,60,0],"time":1500}])";
    ASSERT_EQ (engine.request (bounceRequest (temp.path ("a.wav"), note)), ok);
    ASSERT_EQ (engine.request (bounceRequest (temp.path ("b.wav"), note)), ok);

    const auto audio = readWav (temp.file ("a.wav"));
    const auto onset = AudioAnalysis::firstSampleAbove (audio, 1.0e-6f);
    ASSERT_TRUE (onset.has_value());
    EXPECT_GE (*onset, 48000) << "the note at 1000 ms";
    EXPECT_LT (*onset, 48000 + 64) << "within the synth's 64-sample grid";

    // Whole files are compared byte for byte, so the headers must match as well as the samples.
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
    // An empty reply means the wording is left open and only the start of an error reply is
    // required.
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
    // Rendering to the same path at the end shows that the refusals left nothing behind that
    // blocks it.
    EXPECT_EQ (engine.request (bounceRequest (path, R"("length":100,"data":[])")), ok) << "the path is free again";
}

TEST (Bounce, ARenderThatDoesNotFitIsRefusedAndLeavesNoFile)
{
    // Renders whose end does not fit, by a block or by a few: the last bytes fail only when the
    // file is completed, which must not pass for success.
    SmallFileSystem disk (1);
    // Without the small disk the renders would have no limit to run into, so the test stops here
    // and gives the reason.
    ASSERT_TRUE (disk.isMounted()) << disk.whyNot();
    Facade engine;
    // At 44100 Hz in blocks of 1024, the first two lengths both round up to 257 blocks and 8000 ms
    // to 345.
    for (const int lengthMs : { 5950, 5960, 8000 })
    {
        const auto path = disk.path (("r" + std::to_string (lengthMs) + ".wav").c_str());
        EXPECT_EQ (engine.request (bounceRequest (path, "\"length\":" + std::to_string (lengthMs) + R"(,"data":[])")),
                   R"({"result": "error", "error":"Could not write to file"})") << lengthMs << " ms";
        // Lists the disk's top directory instead of testing the path alone, so a leftover under
        // another name is caught too.
        EXPECT_TRUE (disk.file ("").findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no).isEmpty())
            << "no file, whole or partial, after " << lengthMs << " ms";
    }
    // What fits is written as before.
    ASSERT_EQ (engine.request (bounceRequest (disk.path ("fits.wav"), R"("length":1000,"data":[])")), ok);
    // 1000 ms is 44100 samples, just over 43 blocks, so 44 are written.
    EXPECT_EQ (readWav (disk.file ("fits.wav")).getNumSamples(), 44 * 1024);
}

TEST (Bounce, AudioFileStartsOnTheFirstSampleOfItsSlot)
{
    TempDirectory temp;
    // The scope below ends the writer before the engine opens the file: its destructor completes
    // the WAV header and closes the stream it owns.
    const auto source = temp.file ("numbered.wav");
    {
        juce::AudioBuffer<float> samples (2, 48000);
        // Each sample carries its own position: frame 0 is -10000 on the left and -9999 on the
        // right, frame 1 is -9998 and -9997, repeating after 10000 frames. A shift by one frame or
        // swapped channels would therefore show. The values are whole 16-bit steps, which a float
        // holds exactly.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < samples.getNumSamples(); ++i)
                samples.setSample (c, i, (float) ((i * 2 + c) % 20000 - 10000) / 32768.0f);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (source), 48000, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
    }

    Facade engine;
    // Source and render share 48000 Hz, so no resampling is called for and the samples can be
    // compared exactly. The start at 250 ms is sample 12000, and 500 ms is sample 24000.
    ASSERT_EQ (engine.request (bounceRequest (temp.path ("slot.wav"), R"("length":500,"sampleRate":48000,"audioFiles":{"1":")"
                                                                      + source.getFullPathName().toStdString()
                                                                      + R"("},"data":[{"type":"startPlayback","slot":1,"time":250}])")), ok);
    const auto audio = readWav (temp.file ("slot.wav"));
    // Whole blocks may run past 24000 samples; the loops below need at least that many to read.
    ASSERT_GE (audio.getNumSamples(), 24000);
    for (int i = 0; i < 12000; ++i)
        ASSERT_EQ (audio.getSample (0, i), 0.0f) << "silence before the start, sample " << i;
    for (int i = 12000; i < 24000; ++i)
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ (audio.getSample (c, i), (float) (((i - 12000) * 2 + c) % 20000 - 10000) / 32768.0f) << "sample " << i << " channel " << c;
}

//==============================================================================
// The same request rendered on one thread and on several.
namespace
{
    /** A dense song for TimGM6mb: chords on four melodic channels with program changes, a
        sustain pedal, pitch bends, detuned notes and keys struck again while they sound; drums
        with open and closed hi-hats (one exclusive class); a group muted and then cancelled
        and an all-sound-off half-way, which reach the synths between blocks. */
    std::string denseSong (double lengthMs)
    {
        std::string json = "[";
        // Appends one MIDI event, with a comma unless the list still holds only its opening
        // bracket. Events are not added in time order: a chord's releases come before later chords
        // that start earlier than those releases.
        const auto add = [&json] (double time, int status, int d1, int d2)
        {
            json += (json.size() > 1 ? "," : "") + std::string (R"({"type":"midi","time":)") + std::to_string (time)
                  + R"(,"data":[)" + std::to_string (status) + "," + std::to_string (d1) + "," + std::to_string (d2) + "]}";
        };
        const int programs[] { 0, 48, 33, 81 };
        for (int channel = 0; channel < 4; ++channel)
            add (0, 0xc0 | channel, programs[channel], 0);
        int step = 0;
        // Stopping 1500 ms before the end leaves room for the latest event of a step, 900 ms after
        // it. For 12000 ms that gives 84 steps, the last at 10375 ms.
        for (double t = 0; t < lengthMs - 1500; t += 125.0, ++step)
        {
            const int channel = step % 4;
            const int root = 48 + (step * 7) % 24;
            for (int interval : { 0, 4, 7, 11 })
            {
                add (t, 0x90 | channel, root + interval, 70 + (step * 13) % 50);
                // Notes last 300 to 660 ms while a channel gets its next chord after 500 ms, so
                // some chords overlap the next one on their channel.
                add (t + 300 + (step % 5) * 90, 0x80 | channel, root + interval, 0);
            }
            add (t + 60, 0x90 | channel, root, 90);                        // struck again while it sounds
            add (t, 0x99, step % 2 == 0 ? 42 : 46, 100);                    // closed and open hi-hat
            add (t + 40, 0x89, step % 2 == 0 ? 42 : 46, 0);
            if (step % 8 == 0)
                add (t, 0x99, 36, 120);
            // The pedal acts on the first channel only and is held for nine steps, 1125 ms, out of
            // each 2000 ms.
            if (step % 16 == 0)
                add (t, 0xb0, 64, 127);                                       // sustain down ...
            if (step % 16 == 9)
                add (t, 0xb0, 64, 0);                                         // ... and up
            // Multiples of six are even, so only the first and third channels are bent, with high
            // bytes of 40 and 70, either side of the centre at 64.
            if (step % 6 == 0)
                add (t + 20, 0xe0 | channel, 0, 40 + (step % 4) * 15);
            if (step % 10 == 0)
            {
                // Written out by hand because add has no group or fourth data value. The leading
                // comma is correct since the program changes are already in the list.
                json += R"(,{"type":"midi","time":)" + std::to_string (t) + R"(,"group":7,"data":[146,)" + std::to_string (60 + step % 12)
                      + R"(,100,-35]})";
                json += R"(,{"type":"midi","time":)" + std::to_string (t + 900) + R"(,"group":7,"data":[130,)" + std::to_string (60 + step % 12) + ",0]}";
            }
        }
        json += R"(,{"type":"groupMute","time":)" + std::to_string (lengthMs * 0.3) + R"(,"group":7,"mute":true})";
        json += R"(,{"type":"cancelGroup","time":)" + std::to_string (lengthMs * 0.4) + R"(,"group":7})";
        json += R"(,{"type":"allSoundOff","time":)" + std::to_string (lengthMs * 0.55) + "}";
        return json + "]";
    }

    struct Mix
    {
        juce::AudioBuffer<float> audio;
        int parts = 0;
    };

    // Drives Bounce directly, without the facade or a file, so the float mix is compared before
    // any rounding to a file format.
    Mix renderOn (int threads, const Configuration& config, const std::string& events, double lengthMs)
    {
        const ParsedJson json (events);
        EXPECT_TRUE (json.isValid());
        Mix mix;
        mix.audio.setSize (2, 0);
        Bounce bounce (config, threads);
        const auto result = bounce.render (json.root(), {}, lengthMs, 44100.0, [] (const std::string&) {},
                                           [&mix] (const juce::AudioBuffer<float>& block, int numSamples)
        {
            const int at = mix.audio.getNumSamples();
            // Existing content must be kept or the earlier blocks would be lost. The new space
            // need not be cleared, as the copy below fills it.
            mix.audio.setSize (2, at + numSamples, true, false, true);
            for (int c = 0; c < 2; ++c)
                mix.audio.copyFrom (c, at, block, c, 0, numSamples);
            return true;
        });
        // An ASSERT would not compile here, since it returns no value from a function that must
        // return one.
        EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
        mix.parts = bounce.getNumParts();
        return mix;
    }

    /** Where the sound rises: the 64-sample chunks whose energy is above -60 dB and at least
        6 dB above the chunk before. */
    std::vector<int> onsets (const juce::AudioBuffer<float>& audio)
    {
        std::vector<int> found;
        double previous = 0.0;
        for (int start = 0; start + 64 <= audio.getNumSamples(); start += 64)
        {
            double energy = 0.0;
            for (int c = 0; c < 2; ++c)
                for (int i = start; i < start + 64; ++i)
                    energy += (double) audio.getSample (c, i) * audio.getSample (c, i);
            // 64 frames of two channels make 128 values, so this is the mean square: 1.0e-6 is -60
            // dB and a factor of 4 is about 6 dB.
            energy /= 128.0;
            if (energy > 1.0e-6 && energy > previous * 4.0)
                found.push_back (start);
            previous = energy;
        }
        return found;
    }

    // Loops over the length of a, so callers first assert that both buffers are equally long.
    float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        float largest = 0.0f;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < a.getNumSamples(); ++i)
                largest = std::max (largest, std::abs (a.getSample (c, i) - b.getSample (c, i)));
        return largest;
    }
}

TEST (Bounce, BusySynthRendersTheSameSamplesOnOneThreadAndOnFour)
{
    // One busy synth played by four parts whatever the threads: its voices divide among them,
    // each part with its own reverb and chorus, and the parts are summed in part order, so
    // that one thread and four give the same float mix to the bit.
    constexpr double length = 12000.0;
    const auto song = denseSong (length);
    const auto one = renderOn (1, soundfontSynths (1), song, length);
    const auto four = renderOn (4, soundfontSynths (1), song, length);
    EXPECT_EQ (one.parts, 4);
    EXPECT_EQ (four.parts, 4);
    ASSERT_EQ (one.audio.getNumSamples(), four.audio.getNumSamples());
    // Two silent renders would also be identical; the peak and the onset count make sure there is
    // something to compare.
    EXPECT_GT (AudioAnalysis::peak (one.audio, 0, one.audio.getNumSamples()), 0.1f) << "the song sounds";
    EXPECT_GT (onsets (one.audio).size(), 40u);
    EXPECT_EQ (largestDifference (one.audio, four.audio), 0.0f);
}

TEST (Bounce, SynthsOnThreadsOfTheirOwnRenderTheSameSamples)
{
    // Two synths with the same notes, two parts each, on one thread and on three.
    constexpr double length = 6000.0;
    auto song = denseSong (length);
    const std::string everySynth = "\"synth\":-1,";
    // Resumes past the start of the match just moved. The first match, at 2, is pushed to 13 by
    // the 11 inserted characters and the search goes on from 14; from 13 it would find the same
    // text forever.
    for (auto at = song.find ("\"type\":\"midi\""); at != std::string::npos; at = song.find ("\"type\":\"midi\"", at + everySynth.size() + 1))
        song.insert (at, everySynth);
    const auto one = renderOn (1, soundfontSynths (2), song, length);
    const auto three = renderOn (3, soundfontSynths (2), song, length);
    EXPECT_EQ (three.parts, 4);
    ASSERT_EQ (one.audio.getNumSamples(), three.audio.getNumSamples());
    EXPECT_GT (AudioAnalysis::peak (one.audio, 0, one.audio.getNumSamples()), 0.1f);
    EXPECT_EQ (largestDifference (one.audio, three.audio), 0.0f);
}
