// The engine used as a host uses it: notes with their note-offs scheduled just in time, groups
// stopped while their notes sound, requests refused halfway, MIDI packed by a host language.
// Sound is captured from the engine's JACK outputs and measured.
#include "AudioAnalysis.h"
#include "AudioFiles.h"
#include "ControlClient.h"
#include "EngineHost.h"
#include "JackCapture.h"
#include "JackFixture.h"
#include "JackServer.h"
#include "SoundFonts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    /** The captured engine with what the host scenarios measure. */
    struct CapturedEngine : TestEngine::CapturedEngine
    {
        using TestEngine::CapturedEngine::CapturedEngine;

        bool waitUntil (int frame) const { return capture.waitForFrames (frame, livenessBound); }

        /** Peak of one channel over the recorded frames [from, to). */
        float peak (int channel, int from, int to) const
        {
            const auto audio = capture.recorded();
            to = std::min (to, audio.getNumSamples());
            return from < to ? audio.getMagnitude (channel, from, to - from) : 0.0f;
        }
    };

    constexpr auto ok = R"({"result": "ok"})";
}

class HostScenario : public OnJackServer {};

TEST_F (HostScenario, StoppingAGroupEndsItsSoundingNotesAndOthersSoundOn)
{
    CapturedEngine e;
    ASSERT_TRUE (e.start());

    // Organ on channel 1 panned left (group 5) and on channel 2 panned right (group 6); both
    // notes held with their note-offs pending 20 s ahead.
    for (const char* setup : { R"({"cmd":"midi","st":192,"ch":0,"d1":19})", R"({"cmd":"midi","st":192,"ch":1,"d1":19})",
                               R"({"cmd":"midi","st":176,"ch":0,"d1":10,"d2":0})", R"({"cmd":"midi","st":176,"ch":1,"d1":10,"d2":127})" })
        ASSERT_EQ (e.request (setup), ok);
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","time":10,"data":[
        {"type":"midi","data":[144,60,100],"group":5},{"type":"midi","data":[128,60,0],"group":5,"time":20000},
        {"type":"midi","data":[145,67,100],"group":6},{"type":"midi","data":[129,67,0],"group":6,"time":20000}]})").find ("time"), std::string::npos);

    int mark = e.framesFromNow (1.0);
    ASSERT_TRUE (e.waitUntil (mark));
    const float leftSounding = e.peak (0, mark - (int) (0.3 * e.capture.sampleRate()), mark);
    const float rightSounding = e.peak (1, mark - (int) (0.3 * e.capture.sampleRate()), mark);
    ASSERT_GT (leftSounding, 0.01f);
    ASSERT_GT (rightSounding, 0.01f);

    // "cancelGroup" 5: its note ends within the organ's release; group 6 goes on.
    ASSERT_EQ (e.request (R"({"cmd":"cancelGroup","group":5})"), ok);
    mark = e.framesFromNow (1.5);
    ASSERT_TRUE (e.waitUntil (mark));
    const int window = (int) (0.4 * e.capture.sampleRate());
    EXPECT_LT (e.peak (0, mark - window, mark), 0.1f * leftSounding) << "group 5 fell silent";
    EXPECT_GT (e.peak (1, mark - window, mark), 0.5f * rightSounding) << "group 6 sounds on";

    // A scheduled mute of group 6 ends its note the same way.
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","data":{"type":"groupMute","group":6,"mute":true}})").find ("time"), std::string::npos);
    mark = e.framesFromNow (1.5);
    ASSERT_TRUE (e.waitUntil (mark));
    EXPECT_LT (e.peak (1, mark - window, mark), 0.1f * rightSounding) << "group 6 fell silent";

    // A scheduler reset ends what scheduled events started, grouped or not.
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","data":[
        {"type":"midi","data":[144,64,100]},{"type":"midi","data":[128,64,0],"time":20000},
        {"type":"midi","data":[145,69,100],"group":8},{"type":"midi","data":[129,69,0],"group":8,"time":20000}]})").find ("time"), std::string::npos);
    mark = e.framesFromNow (0.5);
    ASSERT_TRUE (e.waitUntil (mark));
    ASSERT_GT (e.peak (0, mark - window, mark), 0.01f);
    ASSERT_EQ (e.request (R"({"cmd":"resetScheduler"})"), ok);
    mark = e.framesFromNow (1.5);
    ASSERT_TRUE (e.waitUntil (mark));
    EXPECT_LT (std::max (e.peak (0, mark - window, mark), e.peak (1, mark - window, mark)), 0.1f * leftSounding)
        << "no note keeps sounding";

    EXPECT_EQ (e.engine.quit(), 0);
}

TEST_F (HostScenario, ARefusedRequestPlaysAndPublishesNothing)
{
    CapturedEngine e;
    ASSERT_TRUE (e.start());
    const int requestFrame = e.capture.framesRecorded();

    const auto refused = e.request (R"({"cmd":"scheduleRelative","time":50,"data":[
        {"type":"midi","data":[144,60,100]},{"type":"shortString","string":"early"},{"type":"string","string":"owned"},
        {"type":"midi","data":[60]}]})");
    EXPECT_NE (refused.find (R"("result": "error")"), std::string::npos) << refused;
    EXPECT_EQ (e.request (R"({"cmd":"midi","data":[6569104,6569105,"x"]})"), R"({"result": "error", "error":"badMidiData"})");

    // A marker well after all of it: once it is out, whatever had been accepted would have played.
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","time":400,"data":{"type":"shortString","string":"marker"}})").find ("time"), std::string::npos);
    ASSERT_TRUE (e.waitForKind ("marker"));
    const int markerFrame = e.framesFromNow (0.1);
    ASSERT_TRUE (e.waitUntil (markerFrame));

    // Device status (the start-up snapshot, the test's own JACK clients coming and going, a
    // dropout on a busy machine) is no answer to a request.
    const std::set<std::string> unasked { "started", "time", "marker", "audioStatusChange", "midiStatusChange", "xrun" };
    for (const auto& message : e.subscriber.received())
        EXPECT_TRUE (unasked.count (messageKind (message)) == 1) << message;
    EXPECT_EQ (std::max (e.peak (0, requestFrame, markerFrame), e.peak (1, requestFrame, markerFrame)), 0.0f);
    EXPECT_EQ (e.engine.quit(), 0);
}

TEST_F (HostScenario, UnsignedPackedNoteSoundsFiftyCentsFlatLikeTheSignedOne)
{
    CapturedEngine e;
    ASSERT_TRUE (e.start());
    const double rate = e.capture.sampleRate();

    // A drawbar organ without reverb and chorus: a steady tone whose period can be measured.
    for (const char* setup : { R"({"cmd":"midi","st":192,"ch":0,"d1":16})", R"({"cmd":"midi","st":176,"ch":0,"d1":91,"d2":0})",
                               R"({"cmd":"midi","st":176,"ch":0,"d1":93,"d2":0})" })
        ASSERT_EQ (e.request (setup), ok);

    // A4 in tune (0x00644590), then 0xCE644590 (detune -50 cents) unsigned as JavaScript's
    // ">>> 0" writes it, and the same bits signed.
    std::vector<double> periods;
    for (const char* packed : { "6571408", "3462677904", "-832289392" })
    {
        const int start = e.capture.framesRecorded();
        ASSERT_EQ (e.request (std::string (R"({"cmd":"midi","data":)") + packed + "}"), ok);
        const int end = e.framesFromNow (0.8);
        ASSERT_TRUE (e.waitUntil (end));
        ASSERT_EQ (e.request (R"({"cmd":"midi","st":128,"ch":0,"d1":69})"), ok);

        const auto audio = e.capture.recorded();
        const auto onset = AudioAnalysis::firstSampleAbove (audio, 0.01f, start);
        ASSERT_TRUE (onset) << packed;
        const int from = *onset + (int) (0.1 * rate);
        const int length = (int) (0.5 * rate);
        ASSERT_LE (from + length, end) << "the note started " << *onset - start << " frames after the request";
        const double expected = rate / 440.0 * (periods.empty() ? 1.0 : std::pow (2.0, 50.0 / 1200.0));
        periods.push_back (AudioAnalysis::medianPeriod (audio, from, length, expected));
        ASSERT_TRUE (e.waitUntil (e.framesFromNow (0.8)));   // the note's release
    }
    EXPECT_NEAR (AudioAnalysis::centsBetween (periods[0], periods[1]), -50.0, 3.0);
    EXPECT_NEAR (AudioAnalysis::centsBetween (periods[2], periods[1]), 0.0, 1.0) << "signed and unsigned forms agree";
    EXPECT_EQ (e.engine.quit(), 0);
}

TEST_F (HostScenario, NotesScheduledJustInTimeAreNeverLate)
{
    // Every 50 ms a note 300 ms ahead, held 1.5 s, with the look-ahead at 1 s: each note-on is due
    // before the note-offs of notes 17 to 29 before it, which went to the audio thread already.
    CapturedEngine e (R"({"synths":[{"type":"soundfont","soundfontPath":"/usr/share/sounds/sf2/TimGM6mb.sf2"}],
                          "scheduler":{"interval":10,"lookahead":1000}})");
    ASSERT_TRUE (e.start());

    for (int note = 0; note < 60; ++note)
    {
        const int key = 40 + note % 40;
        const auto reply = e.request ("{\"cmd\":\"scheduleRelative\",\"time\":300,\"data\":[{\"type\":\"midi\",\"data\":[144,"
                                      + std::to_string (key) + ",80]},{\"type\":\"midi\",\"data\":[128," + std::to_string (key)
                                      + ",0],\"time\":1500}]}");
        ASSERT_NE (reply.find ("time"), std::string::npos) << reply;
        e.waitUntil (e.framesFromNow (0.05));
    }
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","time":1900,"data":{"type":"shortString","string":"done"}})").find ("time"), std::string::npos);
    ASSERT_TRUE (e.waitForKind ("done")) << e.output();
    ASSERT_EQ (e.engine.quit(), 0);

    EXPECT_EQ (e.output().find ("!!!!"), std::string::npos) << "a late event was logged:\n" << e.output();
}

//==============================================================================
// A song stopped while its next notes, strings and slot starts are already on the audio thread.

namespace
{
    enum class StopBy { cancelGroup, resetScheduler };

    struct StopCase
    {
        StopBy stop;
        int lookahead;
    };

    std::string nameOf (const testing::TestParamInfo<StopCase>& info)
    {
        return std::string (info.param.stop == StopBy::cancelGroup ? "CancelGroup" : "ResetScheduler")
             + "WithLookahead" + std::to_string (info.param.lookahead);
    }
}

class StoppingInsideTheLookahead : public OnJackServer, public testing::WithParamInterface<StopCase> {};

TEST_P (StoppingInsideTheLookahead, NothingOfTheSongStartsAndItsGroupPlaysAgainRightAfter)
{
    AudioFiles::ScratchDirectory directory;
    const auto steady = directory.file ("steady.wav");
    ASSERT_TRUE (AudioFiles::write (steady, AudioFiles::Format::wav, 2, 48000, 48000.0, [] (int, juce::int64) { return 0.5f; }));

    const int lookahead = GetParam().lookahead;
    CapturedEngine e (R"({"synths":[{"type":"soundfont","soundfontPath":")" + TestEngine::timGM.getFullPathName().toStdString()
                          + R"("}],"numPlaybackSlots":1,"scheduler":{"lookahead":)" + std::to_string (lookahead) + "}}");
    ASSERT_TRUE (e.start());

    // A church organ holds its notes; without reverb and chorus it falls silent at its release.
    for (const char* setup : { R"({"cmd":"midi","st":192,"ch":0,"d1":19})", R"({"cmd":"midi","st":176,"ch":0,"d1":91,"d2":0})",
                               R"({"cmd":"midi","st":176,"ch":0,"d1":93,"d2":0})" })
        ASSERT_EQ (e.request (setup), ok);
    ASSERT_EQ (e.request (R"({"cmd":"loadAudioFile","slot":0,"path":")" + steady.getFullPathName().toStdString() + "\"}"), ok);

    // Notes 40 to 60 ms ahead (and, with the long look-ahead, up to 900 ms), each with its
    // note-off 3 s later, a string and a slot start among them: all handed to the audio thread
    // at once, all in group 7.
    std::vector<int> ahead { 40, 50, 60 };
    if (lookahead >= 1000)
        ahead.insert (ahead.end(), { 400, 700, 900 });
    std::string song = "[";
    int key = 48;
    for (const int ms : ahead)
    {
        const auto time = std::to_string (ms), off = std::to_string (ms + 3000), note = std::to_string (key++);
        song += R"({"type":"midi","data":[144,)" + note + R"(,100],"group":7,"time":)" + time + "},"
              + R"({"type":"midi","data":[128,)" + note + R"(,0],"group":7,"time":)" + off + "},"
              + R"({"type":"string","string":"song","group":7,"time":)" + time + "},";
    }
    song += R"({"type":"startPlayback","slot":0,"group":7,"time":50}])";
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","data":)" + song + "}").find ("time"), std::string::npos);
    // A scheduler pass (every 10 ms) hands them over meanwhile.
    std::this_thread::sleep_for (25ms);
    const int stopFrame = e.capture.framesRecorded();
    ASSERT_EQ (e.request (GetParam().stop == StopBy::cancelGroup ? R"({"cmd":"cancelGroup","group":7})" : R"({"cmd":"resetScheduler"})"), ok);

    // Past the organ's release and past every time the song had: silence, nothing published.
    const double rate = e.capture.sampleRate();
    const int quietFrom = stopFrame + (int) (0.5 * rate), quietTo = stopFrame + (int) ((ahead.back() + 1500) / 1000.0 * rate);
    ASSERT_TRUE (e.waitUntil (quietTo));
    EXPECT_LT (std::max (e.peak (0, quietFrom, quietTo), e.peak (1, quietFrom, quietTo)), 1.0e-3f) << "no note or slot sounds";

    // The same group id right after: it plays, and its string comes.
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","data":[{"type":"midi","data":[144,72,100],"group":7,"time":20},
        {"type":"midi","data":[128,72,0],"group":7,"time":400},{"type":"string","string":"again","group":7,"time":20}]})").find ("time"), std::string::npos);
    const int againFrom = e.capture.framesRecorded();
    ASSERT_TRUE (e.waitForKind ("again"));
    ASSERT_TRUE (e.waitUntil (againFrom + (int) (0.4 * rate)));
    EXPECT_GT (e.peak (0, againFrom, againFrom + (int) (0.4 * rate)), 0.01f) << "group 7 plays again";

    for (const auto& message : e.subscriber.received())
    {
        EXPECT_NE (messageKind (message), "song") << "a cancelled string was published";
        EXPECT_NE (messageKind (message), "playbackStarted") << "a cancelled slot start was carried out";
    }
    EXPECT_EQ (e.engine.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P (HostScenario, StoppingInsideTheLookahead,
                          testing::Values (StopCase { StopBy::cancelGroup, 80 }, StopCase { StopBy::resetScheduler, 80 },
                                           StopCase { StopBy::cancelGroup, 1000 }, StopCase { StopBy::resetScheduler, 1000 }),
                          nameOf);
