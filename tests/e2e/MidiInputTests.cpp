// MIDI input from another JACK client on the real dummy server: jack_midiseq (jackd2's own
// sequencer) appears as a MIDI input and is enabled, its notes are heard on the engine's output
// and published on the engine's clock, disabling it stops both, enabling it by its port name
// brings them back, and stopping it removes it from the MIDI inputs. A note it holds ends when
// the input is disabled or its port goes away.
#include "AudioAnalysis.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "EngineHost.h"
#include "JackFixture.h"
#include "JackServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

using namespace vantorel;

using namespace std::chrono_literals;
using TestEngine::contains;

namespace
{
    /** A "midi" message: the packed bytes and the engine time. */
    struct PublishedMidi
    {
        std::uint32_t data;
        double time;
    };

    std::optional<PublishedMidi> readMidi (const std::string& message)
    {
        static const std::regex form (R"(^\{"msg":"midi","data":(-?\d+),"time":(\d+\.\d{2})\}$)");
        std::smatch match;
        if (! std::regex_match (message, match, form))
            return std::nullopt;
        return PublishedMidi { (std::uint32_t) std::stol (match[1]), std::stod (match[2]) };
    }

    constexpr int key = 69;   // A4, 440 Hz
    constexpr int loopFrames = 96000;   // the sequencer's turn: 2 s at the server's rate
    bool isNoteOn (std::uint32_t data) { return (data & 0xf0) == 0x90 && ((data >> 8) & 0x7f) == key && ((data >> 16) & 0x7f) > 0; }
    bool isNoteOff (std::uint32_t data)
    {
        return ((data >> 8) & 0x7f) == key && ((data & 0xf0) == 0x80 || ((data & 0xf0) == 0x90 && ((data >> 16) & 0x7f) == 0));
    }

    /** When jack_midiseq plays A4 in each of its turns, in frames. */
    struct NotePlan
    {
        int turn, start, length;
    };
    /** 0.1 s at the start of every 2 s turn. */
    constexpr NotePlan shortNote { loopFrames, 0, 4800 };
    /** Held for 5.5 s from 0.25 s into every 6 s turn. */
    constexpr NotePlan heldNote { 288000, 12000, 264000 };

    /** jack_midiseq on the shared server playing A4 on channel 1, note-off included. */
    class Sequencer
    {
    public:
        explicit Sequencer (const std::string& name, const JackServer& server = JackServer::shared(), NotePlan plan = shortNote)
            : port (name + ":out")
        {
            ChildProcess::Options options;
            options.arguments = { "jack_midiseq", name, std::to_string (plan.turn), std::to_string (plan.start), std::to_string (key),
                                  std::to_string (plan.length) };
            options.environment = server.clientEnvironment();
            pid = ChildProcess::spawn (options);
        }
        ~Sequencer() { stop(); }

        void stop()
        {
            if (pid > 0)
                ChildProcess::stop (pid, 10s);
            pid = -1;
        }
        bool isRunning() const { return pid > 0; }

        const std::string port;

    private:
        int pid = -1;
    };

    bool listsInput (const rapidjson::Value& devices, const std::string& port)
    {
        if (! devices.IsObject() || ! devices.HasMember ("midiInputs"))
            return false;
        for (const auto& input : devices["midiInputs"].GetArray())
            if (input["id"].GetString() == port)
                return true;
        return false;
    }

    bool statusLists (const std::string& message, const std::string& port)
    {
        const auto document = parseJson (message);
        return ! document.HasParseError() && listsInput (document["devices"], port);
    }

    bool isMidiStatus (const std::string& message) { return messageKind (message) == "midiStatusChange"; }

    bool isNoteOnMessage (const std::string& message)
    {
        const auto midi = readMidi (message);
        return midi && isNoteOn (midi->data);
    }

    /** The sequencer's notes are awaited over this many of its turns. Without real-time threads
        a busy machine wakes a JACK client late: the server runs the next cycle without it, and
        what the sequencer wrote in the cycle it missed is gone (a third of the cycles and of
        the notes on two loaded cores). The engine's clock counts the cycles it ran, so the
        waits are bound by it, not by the wall clock. */
    constexpr int turnsToWait = 10;
    /** Only for a clock that stands still. */
    constexpr auto engineClockStandsStill = 3 * livenessBound;

    /** Receives until a message satisfies the predicate, while the engine's time ("time"
        messages) has gone on for less than the turns since the wait began. */
    std::optional<std::string> receiveWithinTurns (Subscriber& subscriber, const std::function<bool (const std::string&)>& predicate,
                                                   NotePlan plan = shortNote, int turns = turnsToWait)
    {
        const double boundMs = 1000.0 * turns * plan.turn / JackServer::sampleRate;
        std::optional<double> start;
        bool over = false;
        const auto message = subscriber.receiveUntil ([&] (const std::string& m)
        {
            if (predicate (m))
                return true;
            if (const auto time = audioTimeOf (m))
            {
                start = start.value_or (*time);
                over = *time - *start > boundMs;
            }
            return over;
        }, engineClockStandsStill);
        return over ? std::nullopt : message;
    }
}

class MidiInput : public OnJackServer {};

TEST_F (MidiInput, JackSequencerIsHeardPublishedOnTheEngineClockSwitchedAndUnplugged)
{
    TestEngine::CapturedEngine e;
    ASSERT_TRUE (e.start());
    const int silentUntil = e.capture.framesRecorded();

    Sequencer sequencer ("vantorel-seq-" + std::to_string (getpid()));
    ASSERT_TRUE (sequencer.isRunning());

    // Plugged in: a MIDI status with the port, enabled without being asked.
    const auto plugged = e.subscriber.receiveUntil ([&] (const std::string& m) { return isMidiStatus (m) && statusLists (m, sequencer.port); });
    ASSERT_TRUE (plugged) << e.engine.process().standardOutput();
    EXPECT_TRUE (contains (*plugged, R"({"type":"midi","name":"out","id":")" + sequencer.port + R"("})")) << *plugged;
    {
        const auto devices = parseJson (e.request (R"({"cmd":"devices"})"));
        ASSERT_FALSE (devices.HasParseError());
        EXPECT_TRUE (listsInput (devices["result"], sequencer.port));
    }

    // Two notes published, each on the clock of the "time" messages around it.
    double lastAudioTime = -1;
    std::vector<std::pair<double, double>> noteTimeAndTimeBefore;
    std::optional<double> timeAfterLastNote;
    receiveWithinTurns (e.subscriber, [&] (const std::string& m)
    {
        if (const auto time = audioTimeOf (m))
        {
            if (noteTimeAndTimeBefore.size() == 2)
            {
                timeAfterLastNote = *time;
                return true;
            }
            lastAudioTime = *time;
        }
        else if (const auto midi = readMidi (m); midi && isNoteOn (midi->data) && noteTimeAndTimeBefore.size() < 2)
        {
            noteTimeAndTimeBefore.push_back ({ midi->time, lastAudioTime });
        }
        return false;
    });
    ASSERT_TRUE (timeAfterLastNote.has_value()) << noteTimeAndTimeBefore.size() << " note-ons in " << turnsToWait << " turns\n" << e.output();
    // The time is read before the publish lock is taken, so a note may overtake a "time" message
    // on the socket; it never strays further than the 500 ms between two of them.
    constexpr double slack = 500.0;
    for (const auto& [noteTime, before] : noteTimeAndTimeBefore)
        EXPECT_GE (noteTime, before - slack);
    EXPECT_GT (noteTimeAndTimeBefore[1].first, noteTimeAndTimeBefore[0].first);
    EXPECT_LE (noteTimeAndTimeBefore[1].first, *timeAfterLastNote + slack);

    // Heard: the first synth played A4 (jack_midiseq's velocity is a quiet 64).
    const int heardUntil = e.capture.framesRecorded();
    const auto audio = e.capture.recorded();
    const auto onset = AudioAnalysis::firstSampleAbove (audio, 0.001f, silentUntil);
    ASSERT_TRUE (onset.has_value() && *onset < heardUntil) << "nothing heard";
    const double period = AudioAnalysis::measurePeriod (audio, *onset + 480, 2400, 48000.0 / 440.0);
    EXPECT_NEAR (AudioAnalysis::centsBetween (48000.0 / 440.0, period), 0.0, 20.0) << period;
    const float heardPeak = AudioAnalysis::peak (audio, *onset, heardUntil - *onset);

    // Disabled between two notes: nothing published or heard from it for more than a turn.
    ASSERT_TRUE (receiveWithinTurns (e.subscriber, [] (const std::string& m) { const auto midi = readMidi (m); return midi && isNoteOff (midi->data); }));
    EXPECT_EQ (e.request (R"({"cmd":"setDevices","midiInputs":false})"), R"({"result": {"result": "ok"}})");
    EXPECT_EQ (e.request (R"({"cmd":"publishJson","marker":"disabled"})"), R"({"result": "ok"})");
    ASSERT_TRUE (e.subscriber.receiveUntil ([] (const std::string& m) { return contains (m, R"("marker":"disabled")"); }));
    const int quietFrom = e.capture.framesRecorded() + 48000;   // the last note's release has faded by then
    const int quietUntil = quietFrom + loopFrames + 9600;
    int midiAfter = 0;
    ASSERT_TRUE (e.subscriber.receiveUntil ([&] (const std::string& m)
    {
        midiAfter += messageKind (m) == "midi";
        return messageKind (m) == "time" && e.capture.framesRecorded() >= quietUntil;
    }));
    EXPECT_EQ (midiAfter, 0);
    const auto quiet = e.capture.recorded();
    EXPECT_LT (AudioAnalysis::peak (quiet, quietFrom, quietUntil - quietFrom), heardPeak * 0.01f);

    // Enabled again by its port name: published and heard again.
    EXPECT_EQ (e.request (R"({"cmd":"setDevices","midiInputs":")" + sequencer.port + R"("})"), R"({"result": {"result": "ok"}})");
    const int enabledAt = e.capture.framesRecorded();
    ASSERT_TRUE (receiveWithinTurns (e.subscriber, isNoteOnMessage));
    ASSERT_TRUE (e.capture.waitForFrames (e.capture.framesRecorded() + 9600, livenessBound));
    const auto again = e.capture.recorded();
    EXPECT_GT (AudioAnalysis::peak (again, enabledAt, again.getNumSamples() - enabledAt), heardPeak * 0.1f);

    // Unplugged: a MIDI status without it.
    sequencer.stop();
    EXPECT_TRUE (e.subscriber.receiveUntil ([&] (const std::string& m) { return isMidiStatus (m) && ! statusLists (m, sequencer.port); }));
    EXPECT_EQ (e.engine.quit(), 0);
}

TEST_F (MidiInput, ServerEndingUnderAConnectedInputLeavesTheEngineServingAndRestartConnectsItAgain)
{
    // The sequencer is spawned on the new server just before "restartAudio", so the engine's new
    // client opens while the sequencer's is still starting: a short-lived client of the engine's
    // closing in that moment (a device scan used to open one) left the sequencer waking that
    // client's semaphore instead of the engine's, and the engine's client stopped for good.
    const auto serverName = "vantorel-midi-hotplug-" + std::to_string (getpid());
    auto server = std::make_unique<JackServer> (serverName);
    ASSERT_TRUE (server->isRunning());
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() }, *server);
    Subscriber subscriber (engine.ports.publish);
    ASSERT_TRUE (engine.waitUntilStarted());
    RequestClient client (engine.ports.request);
    const auto name = "vantorel-seq-" + std::to_string (getpid());

    auto sequencer = std::make_unique<Sequencer> (name, *server);
    ASSERT_TRUE (subscriber.receiveUntil ([&] (const std::string& m) { return isMidiStatus (m) && statusLists (m, sequencer->port); }));
    ASSERT_TRUE (receiveWithinTurns (subscriber, isNoteOnMessage));

    // The server ends with the input connected and its events arriving: the engine's client is
    // left alone, the input is gone from the list, requests are still answered.
    server.reset();
    ASSERT_TRUE (subscriber.receiveUntil ([] (const std::string& m)
    {
        return messageKind (m) == "audioStatusChange" && contains (m, R"("currentSampleRate":0.000000,)");
    })) << engine.process().standardError();
    EXPECT_TRUE (subscriber.receiveUntil ([&] (const std::string& m) { return isMidiStatus (m) && ! statusLists (m, sequencer->port); }));
    EXPECT_EQ (client.request (R"({"cmd":"version"})").value_or ("no reply").rfind (R"({"result": )", 0), 0u) << engine.process().standardError();
    sequencer.reset();

    // Back with a server and the sequencer on it: listed, enabled, published again.
    server = std::make_unique<JackServer> (serverName);
    ASSERT_TRUE (server->isRunning());
    sequencer = std::make_unique<Sequencer> (name, *server);
    EXPECT_EQ (client.request (R"({"cmd":"restartAudio"})").value_or ("no reply"), R"({"result": "ok"})");
    ASSERT_TRUE (subscriber.receiveUntil ([&] (const std::string& m) { return isMidiStatus (m) && statusLists (m, sequencer->port); }));
    EXPECT_TRUE (receiveWithinTurns (subscriber, isNoteOnMessage));
    EXPECT_EQ (engine.quit(), 0);
}

TEST_F (MidiInput, HeldNoteEndsWhenItsInputIsDisabledOrItsPortGoes)
{
    enum class Stop { disabled, portGone };
    for (const auto stop : { Stop::disabled, Stop::portGone })
    {
        SCOPED_TRACE (stop == Stop::disabled ? "disabled" : "port gone");
        TestEngine::CapturedEngine e;
        ASSERT_TRUE (e.start());
        // An organ on the first synth's channel 1: held, it sounds at full level until it is released.
        EXPECT_EQ (e.request (R"({"cmd":"midi","data":)" + std::to_string (0xc0 | 19 << 8) + "}"), R"({"result": "ok"})");
        const int silentUntil = e.capture.framesRecorded();

        Sequencer sequencer ("vantorel-held-" + std::to_string (getpid()), JackServer::shared(), heldNote);
        ASSERT_TRUE (sequencer.isRunning());
        ASSERT_TRUE (receiveWithinTurns (e.subscriber, isNoteOnMessage, heldNote, turnsToWait / 2))
            << e.engine.process().standardOutput();
        // A note-on the engine missed was let go of in its turn: only what follows the one published counts.
        const auto heldFrom = e.subscriber.received().size();
        const int publishedAt = e.capture.framesRecorded();
        ASSERT_TRUE (e.capture.waitForFrames (publishedAt + 9600, livenessBound));
        const auto held = e.capture.recorded();
        const auto onset = AudioAnalysis::firstSampleAbove (held, 0.001f, silentUntil);
        ASSERT_TRUE (onset.has_value()) << "nothing heard";
        const float heldPeak = AudioAnalysis::peak (held, publishedAt, held.getNumSamples() - publishedAt);
        ASSERT_GT (heldPeak, 0.01f);

        if (stop == Stop::disabled)
        {
            EXPECT_EQ (e.request (R"({"cmd":"setDevices","midiInputs":false})"), R"({"result": {"result": "ok"}})");
        }
        else
        {
            sequencer.stop();
            ASSERT_TRUE (e.subscriber.receiveUntil ([&] (const std::string& m) { return isMidiStatus (m) && ! statusLists (m, sequencer.port); }));
        }
        for (auto m = e.subscriber.received().begin() + (std::ptrdiff_t) heldFrom; m != e.subscriber.received().end(); ++m)
        {
            const auto midi = readMidi (*m);
            EXPECT_FALSE (midi && isNoteOff (midi->data)) << "the sequencer let go of the note itself";
        }

        // A second covers the organ's release; the sequencer would hold the note for longer.
        const int quietFrom = e.capture.framesRecorded() + 48000;
        const int quietUntil = quietFrom + 24000;
        ASSERT_LT (quietUntil, *onset + heldNote.length - 4800) << "too slow to tell: the sequencer's own note-off came first";
        ASSERT_TRUE (e.capture.waitForFrames (quietUntil, livenessBound));
        const auto after = e.capture.recorded();
        EXPECT_LT (AudioAnalysis::peak (after, quietFrom, quietUntil - quietFrom), heldPeak * 0.01f);
        EXPECT_EQ (e.engine.quit(), 0);
    }
}
