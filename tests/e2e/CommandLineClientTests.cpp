// vantorel-cli against the real engine: requests and their exit codes, published messages
// filtered by kind, a standard MIDI file played (captured from the engine's JACK outputs) and
// bounced (the WAV file read back), with its notes where the file's tempo map puts them.
#include "AudioAnalysis.h"
#include "CliProcess.h"
#include "ControlClient.h"
#include "EngineHost.h"
#include "EngineVersion.h"
#include "JackFixture.h"
#include "Polling.h"
#include "Ports.h"
#include "TestFiles.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    // Appends the connection options to a subcommand's arguments. The left list is taken by value,
    // so it can grow and be returned while the right one stays unchanged. A bare braced list
    // cannot be an operand of +, which is why the callers spell out the vector type.
    std::vector<std::string> operator+ (std::vector<std::string> a, const std::vector<std::string>& b)
    {
        a.insert (a.end(), b.begin(), b.end());
        return a;
    }

    // Splits on newlines and drops empty lines, so blank separators never count in the size checks
    // or shift the positions counted from the end of the output.
    std::vector<std::string> lines (const std::string& text)
    {
        std::vector<std::string> result;
        std::istringstream in (text);
        for (std::string line; std::getline (in, line);)
            if (! line.empty())
                result.push_back (line);
        return result;
    }

    using Polling::eventually;

    //==============================================================================
    // The test piece: two tracks of the same organ note (reverb and chorus off, so that each
    // note ends cleanly), the tempo 75 bpm for four beats, then 50 bpm.
    constexpr int ticksPerBeat = 480;
    // The beats alternate between the two tracks, so a track that was dropped, or played after the
    // other instead of along with it, leaves the starts in the wrong places.
    const std::vector<int> firstTrackBeats { 0, 2, 4, 6 };
    const std::vector<int> secondTrackBeats { 1, 3, 5 };
    const std::vector<int> allBeats { 0, 1, 2, 3, 4, 5, 6 };

    // Mirrors the two tempo events of the test piece: beat 3 is at 2400 ms, beat 4 at 3200 ms, and
    // beat 6 at 3200 + 2 * 1200 = 5600 ms. A change to the tempos or to the beat where they switch
    // must be made in both places.
    double beatMs (int beat) { return beat < 4 ? beat * 800.0 : 3200.0 + (beat - 4) * 1200.0; }

    // Builds one track, its events stamped in ticks. addEvent keeps the sequence sorted and puts
    // an event after those already at the same time, so the program change and the two
    // controllers, added first, come before a note at tick 0. JUCE counts the channel from 1 and
    // the program from 0.
    juce::MidiMessageSequence organTrack (int channel, const std::vector<int>& beats)
    {
        juce::MidiMessageSequence track;
        const auto at = [&] (juce::MidiMessage m, double tick) { m.setTimeStamp (tick); track.addEvent (m); };
        at (juce::MidiMessage::programChange (channel, 16), 0);
        at (juce::MidiMessage::controllerEvent (channel, 91, 0), 0);
        at (juce::MidiMessage::controllerEvent (channel, 93, 0), 0);
        for (const int beat : beats)
        {
            at (juce::MidiMessage::noteOn (channel, 60, (juce::uint8) 100), beat * ticksPerBeat);
            // A note lasts a quarter of a beat, 120 ticks: 200 ms at the first tempo and 300 ms at
            // the second. That leaves time for it to fall quiet before noteStarts looks again,
            // half a second after its start.
            at (juce::MidiMessage::noteOff (channel, 60), beat * ticksPerBeat + ticksPerBeat / 4);
        }
        track.updateMatchedPairs();
        return track;
    }

    // Writes both tracks as a format 1 file, whose tracks run at the same time, so the tempo
    // events in the first track also govern the second. The function returns void because
    // GoogleTest's ASSERT macros require it.
    void writeTestPiece (const juce::File& file)
    {
        auto first = organTrack (1, firstTrackBeats);
        // The tempo event takes microseconds per quarter note: 800000 is 75 bpm, and the 1200000
        // below is 50 bpm.
        auto tempo = juce::MidiMessage::tempoMetaEvent (800000);
        tempo.setTimeStamp (0);
        first.addEvent (tempo);
        auto slower = juce::MidiMessage::tempoMetaEvent (1200000);
        // Tick 1920, exactly on beat 4: the note there starts at the old tempo's time, and only
        // the distances after it grow.
        slower.setTimeStamp (4 * ticksPerBeat);
        first.addEvent (slower);

        juce::MidiFile midi;
        midi.setTicksPerQuarterNote (ticksPerBeat);
        midi.addTrack (first);
        midi.addTrack (organTrack (2, secondTrackBeats));
        // A JUCE FileOutputStream opens an existing file at its end, so without the deletion a
        // second write would append to the first.
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (midi.writeTo (out, 1));
    }

    /** The starts of count notes from a sample on: each is the first sample above the threshold
        at least half a second after the previous start, and must follow a tenth of a second of quiet. */
    std::vector<int> noteStarts (const juce::AudioBuffer<float>& audio, int from, int count, double rate, std::string& problem)
    {
        constexpr float threshold = 0.02f;
        std::vector<int> starts;
        // The first search begins wherever the caller says; the later ones begin half a second
        // after the start just found.
        int searchFrom = from;
        for (int k = 0; k < count; ++k)
        {
            const auto start = AudioAnalysis::firstSampleAbove (audio, threshold, searchFrom);
            if (! start)
            {
                problem = "note " + std::to_string (k) + " not found";
                break;
            }
            // A hit this soon after the search began is the previous note still sounding, not a
            // new one. At 48 kHz the search resumes 24000 frames after a start and accepts nothing
            // before 28800, while the closest notes of the piece are 38400 apart. The first note
            // has no predecessor and is exempt.
            if (*start - searchFrom < (int) (0.1 * rate) && k > 0)
            {
                problem = "note " + std::to_string (k - 1) + " still sounded half a second after its start";
                break;
            }
            starts.push_back (*start);
            searchFrom = *start + (int) (0.5 * rate);
        }
        // After a problem the list is shorter than count, so callers compare its size first and
        // print the problem text. That text is not cleared here on success.
        return starts;
    }

    // Live events may land up to one JACK period away from the tempo map, so this is the tolerance
    // for an undisturbed take and the modulus for a disturbed one.
    constexpr int jackBlock = JackServer::periodFrames;
    constexpr int soundfontGrid = 64;   // FluidSynth starts notes on its 64-sample grid
    constexpr int crossingSlack = 2;    // a threshold crossing on 16-bit samples may move by a sample or two

    // Replies are compared as whole strings, so the space after the colon is part of what is
    // expected.
    constexpr auto ok = R"({"result": "ok"})";
}

// Fixture for the tests that start an engine. Those that run the client alone use the separate
// suite CommandLineClientOptions, because GoogleTest fails a suite that mixes TEST and TEST_F
// under one name.
class CommandLineClient : public OnJackServer {};

//==============================================================================
TEST (CommandLineClientOptions, EverySubcommandHasHelp)
{
    // No engine runs here, so help has to be printed without contacting one.
    for (const char* subcommand : { "send", "listen", "play", "bounce", "devices", "schema" })
    {
        CliProcess cli ({ subcommand, "--help" });
        EXPECT_EQ (cli.waitForExit (livenessBound), 0) << subcommand;
        EXPECT_NE (cli.standardOutput().find ("Usage"), std::string::npos) << subcommand << ":\n" << cli.standardOutput();
    }
    CliProcess top ({ "--help" });
    EXPECT_EQ (top.waitForExit (livenessBound), 0);
    for (const char* option : { "--host", "--req-port", "--pub-port", "--timeout" })
        EXPECT_NE (top.standardOutput().find (option), std::string::npos) << option << "\n" << top.standardOutput();
}

// A usage mistake exits with 3, apart from 1 for a refused request and 2 for no answer. Standard
// error is compared whole, so no second complaint may accompany the unknown option.
TEST (CommandLineClientOptions, VersionPrintsAndAnUnknownOptionIsNamed)
{
    CliProcess version ({ "--version" });
    EXPECT_EQ (version.waitForExit (livenessBound), 0);
    EXPECT_EQ (version.standardOutput(), "vantorel-cli " + EngineVersion::number + "\n");

    // Also where a missing subcommand or request would otherwise be all it said.
    const std::pair<std::vector<std::string>, std::string> cases[] {
        { { "--colour" }, "--colour" }, { { "send", "--colour" }, "--colour" }, { { "--colour", "devices" }, "--colour" },
        { { "play", "song.mid", "--synth", "-1", "--colour=3" }, "--colour=3" },
    };
    // In the last case -1 is the value of --synth and must not be taken for an option, the unknown
    // option is repeated as typed, with its =3, and the absence of song.mid must not be reported
    // instead.
    for (const auto& [arguments, unknown] : cases)
    {
        CliProcess cli (arguments);
        EXPECT_EQ (cli.waitForExit (livenessBound), 3);
        EXPECT_EQ (cli.standardError(), "vantorel-cli: unknown option " + unknown + " (see --help)\n") << arguments[0];
    }
}

// A ZeroMQ connection over TCP can be set up with nobody listening, so a missing engine shows only
// as an answer that does not come. The client's own 300 ms limit has to end the wait, well before
// the test's bound.
TEST (CommandLineClientOptions, NoEngineOnThePortExitsTwoWithinTheTimeout)
{
    const int port = freeTcpPort();
    CliProcess cli ({ "send", R"({"cmd":"version"})", "--req-port", std::to_string (port), "--timeout", "300" });
    EXPECT_EQ (cli.waitForExit (livenessBound), 2);
    EXPECT_EQ (cli.standardOutput(), "");
    EXPECT_NE (cli.standardError().find ("no answer from tcp://127.0.0.1:" + std::to_string (port) + " within 300 ms"), std::string::npos)
        << cli.standardError();
}

//==============================================================================
TEST_F (CommandLineClient, SendPrintsTheReplyAndExitsByItsKind)
{
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    const auto connection = CliProcess::connection (engine.ports.publish, engine.ports.request);

    // The requests the engine refuses break the schema too: the client sends them only when told
    // not to check.
    struct Case { const char* request; const char* reply; int exitCode; };
    // The exit code follows the reply: 0 for a result, 1 for an error, even when the text sent was
    // not JSON at all. The reply itself is printed on standard output in both cases.
    for (const auto& c : { Case { R"({"cmd":"version"})", EngineVersion::reply.c_str(), 0 },
                           Case { R"({"cmd":"noSuchCommand"})", R"({"result": "error", "error":"unknownCmd"})", 1 },
                           Case { R"({"cmd":"cancelGroup"})", R"({"result": "error", "error":"missingParam","param":"group"})", 1 },
                           Case { R"(not json)", R"({"result": "error", "error":"noCmd"})", 1 } })
    {
        CliProcess cli (std::vector<std::string> { "send", c.request, "--no-check" } + connection);
        EXPECT_EQ (cli.waitForExit (livenessBound), c.exitCode) << c.request << "\n" << cli.standardError();
        EXPECT_EQ (cli.standardOutput(), std::string (c.reply) + "\n") << c.request;
    }

    // One request per line from standard input; blank lines are skipped, an error does not stop
    // the rest, and a line that breaks the schema is not sent.
    TestEngine::TempDirectory directory;
    const auto input = directory.path ("requests");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a client reads it.
    std::ofstream (input) << R"({"cmd":"version"})" << "\n\n" << R"({"cmd":"noSuchCommand"})" << "\n" << R"({"cmd":"allSoundOff"})" << "\n"
                          << R"({"cmd":"cancelGroup","group":-1})" << "\n";
    // This name hides the lines() helper for the rest of the test. With checking on, only the
    // version and allSoundOff requests reach the engine; the unknown command and the negative
    // group are held back, and they alone turn the exit code into 1.
    CliProcess lines (std::vector<std::string> { "send", "-" } + connection, input);
    EXPECT_EQ (lines.waitForExit (livenessBound), 1) << lines.standardError();
    // Two replies for four requests: what was held back leaves no line on standard output, only a
    // complaint on standard error.
    EXPECT_EQ (lines.standardOutput(), EngineVersion::reply + "\n" + ok + "\n");
    const auto complaints = lines.standardError();
    EXPECT_NE (complaints.find ("not sent, the request breaks the protocol schema at the top"), std::string::npos) << complaints;
    EXPECT_NE (complaints.find ("at /group: -1 does not fit"), std::string::npos) << complaints;

    // The same input unchecked gives four replies in the order of the lines, with the two refusals
    // now in the engine's own words.
    CliProcess unchecked (std::vector<std::string> { "send", "-", "--no-check" } + connection, input);
    EXPECT_EQ (unchecked.waitForExit (livenessBound), 1) << unchecked.standardError();
    EXPECT_EQ (unchecked.standardOutput(), EngineVersion::reply + "\n" + R"({"result": "error", "error":"unknownCmd"})" + "\n" + ok + "\n"
                                           + R"({"result": "error", "error":"badParam", "param":"group","value":-1,"details":"group cannot be negative"})" + "\n");

    EXPECT_EQ (engine.quit(), 0);
}

TEST_F (CommandLineClient, ListenTimePrintsOnlyTimeMessages)
{
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    RequestClient client (engine.ports.request);
    Subscriber subscriber (engine.ports.publish);
    ASSERT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply);
    // Shows that the engine is already publishing its clock before the client starts to listen, so
    // a silent client below cannot be blamed on the engine.
    ASSERT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "time"; }));

    // A subscriber misses what was published before its subscription took effect. The test
    // therefore waits for a first printed line before it causes the messages that the filter has
    // to drop.
    CliProcess listen (std::vector<std::string> { "listen", "time" } + CliProcess::connection (engine.ports.publish, engine.ports.request));
    ASSERT_TRUE (eventually ([&] { return ! listen.standardOutput().empty(); })) << "listening: a first time message printed";

    // Other kinds while it listens: a published MIDI message and a scheduled string, then the
    // first "time" after them; once the client has printed that one, it has seen them all.
    ASSERT_EQ (client.request (R"({"cmd":"midi","data":6569104,"publish":true})"), ok);
    // The bytes are packed with the status lowest: 15488 is 0x3C80, note off for key 60 with
    // velocity 0. The 6569104 above is 0x643C90, note on for key 60 with velocity 100.
    ASSERT_EQ (client.request (R"({"cmd":"midi","data":15488})"), ok);
    ASSERT_NE (client.request (R"({"cmd":"scheduleRelative","data":{"type":"shortString","string":"marker"}})").value_or (""), "");
    ASSERT_TRUE (subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "marker"; }));
    // The search goes on from the marker, so this clock message was published after the MIDI
    // message and the marker. Finding its exact text in the client's output shows that the client
    // has got past both.
    const auto later = subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "time"; });
    ASSERT_TRUE (later);
    ASSERT_TRUE (eventually ([&] { return listen.standardOutput().find (*later) != std::string::npos; })) << listen.standardOutput();

    // Without a count the client listens until interrupted, and an interrupt is its normal end,
    // hence exit code 0.
    listen.sendSignal (SIGINT);
    EXPECT_EQ (listen.waitForExit (livenessBound), 0);
    const auto printed = lines (listen.standardOutput());
    // At least the line printed before the other kinds were published and the one after them.
    EXPECT_GE (printed.size(), 2u);
    for (const auto& line : printed)
        EXPECT_EQ (messageKind (line), "time") << line;
    // Guards against an empty proof: had no MIDI message been published, the filter would have had
    // less to drop and the check above would say little.
    bool sawMidi = false;
    for (const auto& message : subscriber.received())
        sawMidi = sawMidi || messageKind (message) == "midi";
    EXPECT_TRUE (sawMidi) << "a midi message was published meanwhile";

    EXPECT_EQ (engine.quit(), 0);
}

//==============================================================================
TEST (CommandLineClientOptions, SendRefusesARequestThatBreaksTheSchemaWithoutSendingIt)
{
    // A request socket of the test's own stands where the engine would: nothing may reach it.
    zmq::context_t context;
    zmq::socket_t requests (context, zmq::socket_type::rep);
    // Closing the socket must not wait for unsent messages when the test ends.
    requests.set (zmq::sockopt::linger, 0);
    const int port = freeTcpPort();
    // The socket is bound before the client runs, so a request sent by mistake would find a
    // receiver and show up in the poll below.
    requests.bind ("tcp://127.0.0.1:" + std::to_string (port));

    CliProcess cli ({ "send", R"({"cmd":"setMasterTuning","a":"x"})", "--req-port", std::to_string (port) });
    EXPECT_EQ (cli.waitForExit (livenessBound), 1);
    EXPECT_EQ (cli.standardOutput(), "");
    EXPECT_EQ (cli.standardError(),
               "vantorel-cli: not sent, the request breaks the protocol schema at /a: \"x\" does not fit: expected \"number\" "
               "(The pitch of A4 in Hz, 410-460.) (schema #/definitions/setMasterTuningRequest/properties/a, keyword type)\n");

    // The client has already exited. The 200 ms leave time for a request still under way to
    // arrive, and a result of 0 means that no socket became readable.
    zmq::pollitem_t item { requests.handle(), 0, ZMQ_POLLIN, 0 };
    EXPECT_EQ (zmq::poll (&item, 1, std::chrono::milliseconds (200)), 0) << "a request arrived";
}

TEST (CommandLineClientOptions, SchemaPrintsTheProtocolDocument)
{
    CliProcess cli ({ "schema" });
    EXPECT_EQ (cli.waitForExit (livenessBound), 0);
    std::ifstream file (VANTOREL_PROTOCOL_SCHEMA_FILE);
    std::stringstream document;
    document << file.rdbuf();
    // An unreadable schema file would leave the document empty, and a client that printed nothing
    // would then pass the comparison.
    ASSERT_FALSE (document.str().empty());
    EXPECT_EQ (cli.standardOutput(), document.str());
}

// The counterpart of the refusal without an engine: the same request and the same exit code 1, but
// the error is now the engine's reply on standard output, and standard error stays empty.
TEST_F (CommandLineClient, NoCheckSendsTheBrokenRequestAndTheEngineRefusesIt)
{
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    CliProcess cli (std::vector<std::string> { "send", R"({"cmd":"setMasterTuning","a":"x"})", "--no-check" }
                    + CliProcess::connection (engine.ports.publish, engine.ports.request));
    EXPECT_EQ (cli.waitForExit (livenessBound), 1) << cli.standardError();
    EXPECT_EQ (cli.standardOutput(), R"({"result": "error", "error":"badParam", "param":"a","value":"x","details":"a is not a number"})" "\n");
    EXPECT_EQ (cli.standardError(), "");
    EXPECT_EQ (engine.quit(), 0);
}

TEST_F (CommandLineClient, ListenCheckHoldsWhatItPrintsToTheSchema)
{
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    RequestClient client (engine.ports.request);
    ASSERT_EQ (client.request (R"({"cmd":"version"})"), EngineVersion::reply);
    const auto connection = CliProcess::connection (engine.ports.publish, engine.ports.request);

    // With a count the client ends by itself after two messages, so no signal is needed and the
    // exit code reports the check alone.
    CliProcess fitting (std::vector<std::string> { "listen", "time", "--count", "2", "--check" } + connection);
    EXPECT_EQ (fitting.waitForExit (livenessBound), 0) << fitting.standardError();
    EXPECT_EQ (lines (fitting.standardOutput()).size(), 2u);
    EXPECT_EQ (fitting.standardError(), "");

    // A scheduled string that takes the name of the clock message: the engine publishes it as
    // the host asked, and it is no clock message.
    CliProcess checking (std::vector<std::string> { "listen", "time", "--check" } + connection);
    ASSERT_TRUE (eventually ([&] { return ! checking.standardOutput().empty(); })) << "listening: a first time message printed";
    // The filter goes by the message's kind, so this string passes as "time" and reaches the
    // schema check, which it fails.
    ASSERT_NE (client.request (R"({"cmd":"scheduleRelative","data":{"type":"shortString","string":"time","group":3}})").value_or (""), "");
    ASSERT_TRUE (eventually ([&] { return checking.standardError().find ("breaks the protocol schema") != std::string::npos; }))
        << checking.standardOutput();
    // The same interrupt that ends a plain listen with 0 ends this one with 1, because a message
    // broke the schema along the way.
    checking.sendSignal (SIGINT);
    EXPECT_EQ (checking.waitForExit (livenessBound), 1);
    EXPECT_NE (checking.standardError().find ("at /time: member \"time\" is not part of this form (schema #/definitions/timeMessage, keyword additionalProperties)"),
               std::string::npos) << checking.standardError();
    // The schema allows no member "time" in a clock message, so a line that begins like this can
    // only be the offending one: it is printed as well as complained about.
    EXPECT_NE (checking.standardOutput().find (R"({"msg":"time","time":)"), std::string::npos) << checking.standardOutput();

    EXPECT_EQ (engine.quit(), 0);
}

//==============================================================================
TEST_F (CommandLineClient, PlayedAndBouncedNotesFallWhereTheTempoMapPutsThem)
{
    TestEngine::TempDirectory directory;
    const auto piece = directory.path ("piece.mid");
    writeTestPiece (juce::File (piece));

    TestEngine::CapturedEngine e (LiveEngine::soundfontConfiguration(), 90.0);
    ASSERT_TRUE (e.start());
    const auto connection = CliProcess::connection (e.engine.ports.publish, e.engine.ports.request);
    const double rate = e.capture.sampleRate();
    // Distances are taken from the first note, which removes the unknown delay between the
    // client's launch and the first sound. For k = 5 this is 4400 ms, or 211200 frames at 48 kHz.
    const auto expectedFrames = [&] (int k) { return (beatMs (allBeats[(size_t) k]) - beatMs (allBeats[0])) * rate / 1000.0; };

    // An xrun (which the engine publishes) may move what follows it by whole JACK periods in the
    // capture; a take with xruns is judged modulo the period.
    // An xrun of the start-up is published right after a "time": it belongs to no take.
    ASSERT_TRUE (e.waitForKind ("time"));
    // Remembers where the take begins in the list of received messages, so that the search for
    // xruns below leaves out the earlier ones.
    const auto messagesBefore = e.subscriber.received().size();
    const int startFrame = e.capture.framesRecorded();
    CliProcess play (std::vector<std::string> { "play", piece } + connection);
    ASSERT_EQ (play.waitForExit (livenessBound), 0) << play.standardError();
    EXPECT_NE (play.standardOutput().find ("Playing"), std::string::npos) << play.standardOutput();
    EXPECT_NE (play.standardOutput().find ("Done"), std::string::npos) << play.standardOutput();
    ASSERT_TRUE (e.capture.waitForFrames (e.capture.framesRecorded() + (int) (0.5 * rate), livenessBound));

    // A marker after the take, then two "time" messages: the engine publishes a grown xrun
    // count right after each "time", so every xrun of the take has been received.
    ASSERT_NE (e.request (R"({"cmd":"scheduleRelative","data":{"type":"shortString","string":"taken"}})"), "no reply");
    ASSERT_TRUE (e.subscriber.receiveUntil ([] (const std::string& m) { return messageKind (m) == "taken"; }));
    // One "time" is not enough, since the xrun message that follows it might still be on its way.
    // Once the second has arrived, anything published between the two has been received.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE (e.waitForKind ("time"));
    bool disturbed = false;
    for (auto i = messagesBefore; i < e.subscriber.received().size(); ++i)
        disturbed = disturbed || messageKind (e.subscriber.received()[i]) == "xrun";

    std::string problem;
    const auto played = noteStarts (e.capture.recorded(), startFrame, (int) allBeats.size(), rate, problem);
    // Stops here on a mismatch, because the loops below index both lists with the same k.
    ASSERT_EQ (played.size(), allBeats.size()) << problem;

    // Within one JACK block of the tempo map; after xruns, off by whole periods at most.
    const auto offBy = [&] (double error) { return disturbed ? error - jackBlock * std::round (error / jackBlock) : error; };
    // With a block of 256, an error of 530 frames in a disturbed take becomes 530 - 512 = 18. Such
    // a remainder never exceeds half a block, so a tolerance of a whole block could not fail; the
    // disturbed take is held to 64 + 2 frames instead. An undisturbed take keeps its raw error and
    // may be off by one block. Note 0 is the reference and is not checked.
    for (size_t k = 1; k < played.size(); ++k)
        EXPECT_LE (std::abs (offBy (played[k] - played[0] - expectedFrames ((int) k))), disturbed ? soundfontGrid + crossingSlack : jackBlock)
            << "note " << k << " at " << played[k] - played[0] << " frames, the tempo map says " << expectedFrames ((int) k);

    // Prints the raw errors, without the whole periods taken out, so jumps caused by xruns stay
    // visible in the log.
    std::cout << "[ figures  ] played note starts against the tempo map (frames):";
    for (size_t k = 1; k < played.size(); ++k)
        std::cout << " " << played[k] - played[0] - expectedFrames ((int) k);
    std::cout << (disturbed ? " (the take had xruns)" : "") << std::endl;

    // The same piece bounced at the capture's rate.
    const auto wav = directory.path ("piece.wav");
    // Rendering at the capture's rate makes frame distances in the file and in the capture
    // directly comparable, with no conversion.
    CliProcess bounce (std::vector<std::string> { "bounce", piece, wav, "--rate", std::to_string ((int) rate), "--tail", "1000" } + connection);
    ASSERT_EQ (bounce.waitForExit (livenessBound * 3), 0) << bounce.standardError();
    const auto output = lines (bounce.standardOutput());
    // Secures the two lines that the checks below read from the end: the final progress line and
    // the summary.
    ASSERT_GE (output.size(), 2u) << bounce.standardOutput();
    int progressLines = 0;
    for (size_t i = 0; i + 1 < output.size(); ++i)
    {
        EXPECT_EQ (output[i].rfind ("rendering ", 0), 0u) << output[i];
        // Adds 1 for a progress line other than the final 100 percent.
        progressLines += output[i] != "rendering 100%";
    }
    EXPECT_GE (progressLines, 2) << "6.9 s rendered: progress after 2 s and after 4 s\n" << bounce.standardOutput();
    EXPECT_EQ (output[output.size() - 2], "rendering 100%");
    EXPECT_NE (output.back().find ("x real time"), std::string::npos) << output.back();
    // The length follows from the piece: the last note starts at 5600 ms and is released a quarter
    // of a beat, 300 ms, later; the tail of 1000 ms makes 6900 ms. The elapsed time after "in"
    // varies, so only the beginning is compared.
    EXPECT_EQ (output.back().rfind ("Rendered 6.90 s of audio at 48000 Hz into " + wav + " in ", 0), 0u) << output.back();

    double wavRate = 0;
    const auto rendered = TestEngine::readWav (juce::File (wav), &wavRate);
    EXPECT_EQ (wavRate, rate);
    // noteStarts sets this text only on failure, so a message from the live take must not be left
    // to explain the bounce.
    problem.clear();
    const auto bounced = noteStarts (rendered, 0, (int) allBeats.size(), wavRate, problem);
    ASSERT_EQ (bounced.size(), allBeats.size()) << problem;
    for (size_t k = 1; k < bounced.size(); ++k)
    {
        // Both sit on the grid of their own clock: the render's, and the live engine's.
        EXPECT_LE (std::abs (bounced[k] - bounced[0] - expectedFrames ((int) k)), soundfontGrid + crossingSlack) << "note " << k;
        // Compares the two renderings directly and holds them to 66 frames even in an undisturbed
        // take, where the check of the live notes against the tempo map allows a whole block.
        EXPECT_LE (std::abs (offBy ((played[k] - played[0]) - (bounced[k] - bounced[0]))), soundfontGrid + crossingSlack)
            << "note " << k << ": played " << played[k] - played[0] << ", bounced " << bounced[k] - bounced[0];
    }

    EXPECT_EQ (e.engine.quit(), 0);
}

TEST_F (CommandLineClient, InterruptingPlayCancelsWhatIsPendingAndSilencesTheEngine)
{
    TestEngine::TempDirectory directory;
    const auto piece = directory.path ("piece.mid");
    writeTestPiece (juce::File (piece));

    TestEngine::CapturedEngine e (LiveEngine::soundfontConfiguration(), 30.0);
    ASSERT_TRUE (e.start());
    const double rate = e.capture.sampleRate();
    // Taken before the client is launched, so the frames counted from here also include its
    // start-up, and the piece itself begins somewhat later.
    const int startFrame = e.capture.framesRecorded();
    CliProcess play (std::vector<std::string> { "play", piece } + CliProcess::connection (e.engine.ports.publish, e.engine.ports.request));
    ASSERT_TRUE (eventually ([&] { return play.standardOutput().find ("Playing") != std::string::npos; })) << play.standardError();

    // Between the first note and the second (0.8 s later), Ctrl-C.
    ASSERT_TRUE (e.capture.waitForFrames (e.capture.framesRecorded() + (int) (0.7 * rate), livenessBound));
    play.sendSignal (SIGINT);
    // 130 is the shell's convention for a program ended by SIGINT, 128 + 2. Unlike listen, an
    // interrupted play was cut short and does not report success.
    EXPECT_EQ (play.waitForExit (livenessBound), 130) << play.standardError();
    const int stoppedFrame = e.capture.framesRecorded();
    EXPECT_NE (play.standardOutput().find ("Stopped: the pending events of group "), std::string::npos) << play.standardOutput();

    // Past the end of the piece: after the organ's release nothing sounds, so no pending note was played.
    const int releasedFrame = stoppedFrame + (int) (0.5 * rate);
    // The last note is due 5600 ms into the piece. The extra second makes room for the client's
    // start-up, which is included in the count from startFrame: 6600 ms, or 316800 frames at 48
    // kHz.
    const int pieceEndFrame = startFrame + (int) ((beatMs (6) + 1000.0) / 1000.0 * rate);
    // If the client had stopped later than this, the last note might already have sounded, and the
    // silence checked below would no longer show that anything was cancelled.
    ASSERT_LT (releasedFrame, startFrame + (int) (beatMs (6) / 1000.0 * rate)) << "stopped before the last note was due";
    ASSERT_TRUE (e.capture.waitForFrames (pieceEndFrame, livenessBound));
    const auto audio = e.capture.recorded();
    // The silence after the stop means something only if the same capture did hear the piece
    // before it.
    EXPECT_TRUE (AudioAnalysis::firstSampleAbove (audio, 0.02f, startFrame).has_value()) << "the first note sounded";
    EXPECT_LT (AudioAnalysis::peak (audio, releasedFrame, pieceEndFrame - releasedFrame), 0.02f);

    EXPECT_EQ (e.engine.quit(), 0);
}

TEST_F (CommandLineClient, ABrokenMidiFileIsRefusedAndWritesNoOutputFile)
{
    TestEngine::TempDirectory directory;
    const auto good = directory.path ("good.mid");
    writeTestPiece (juce::File (good));
    juce::MemoryBlock bytes;
    // The valid file is the raw material for the truncated case, which differs from it only in its
    // missing end.
    ASSERT_TRUE (juce::File (good).loadFileAsData (bytes));

    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    const auto connection = CliProcess::connection (engine.ports.publish, engine.ports.request);

    struct Case { const char* name; std::string content; };
    // The truncated case drops the last 10 bytes, so the second track is shorter than the length
    // in its chunk header. The string is built from pointer and size because MIDI data contains
    // zero bytes, at which a plain C string would end.
    for (const auto& c : { Case { "empty.mid", "" },
                           Case { "text.mid", "this is not a MIDI file\n" },
                           Case { "truncated.mid", std::string ((const char*) bytes.getData(), bytes.getSize() - 10) } })
    {
        const auto broken = directory.path (c.name);
        // Binary mode keeps the bytes exactly as given, and the temporary stream closes the file
        // before the client opens it.
        std::ofstream (broken, std::ios::binary) << c.content;
        const auto wav = directory.path ((std::string (c.name) + ".wav").c_str());
        CliProcess bounce (std::vector<std::string> { "bounce", broken, wav } + connection);
        // An unusable input file exits with 3, like a mistake on the command line, and not with 1,
        // which stands for a refusal by the engine.
        EXPECT_EQ (bounce.waitForExit (livenessBound), 3) << c.name;
        EXPECT_NE (bounce.standardError().find (broken + " is not a standard MIDI file"), std::string::npos) << bounce.standardError();
        // The refusal has to come before the output is created: even an empty WAV file left behind
        // would fail here.
        EXPECT_FALSE (juce::File (wav).exists()) << c.name;
    }

    // The same engine writes the file of a good one.
    const auto wav = directory.path ("good.wav");
    CliProcess bounce (std::vector<std::string> { "bounce", good, wav, "--tail", "0" } + connection);
    EXPECT_EQ (bounce.waitForExit (livenessBound * 3), 0) << bounce.standardError();
    EXPECT_TRUE (juce::File (wav).existsAsFile());

    EXPECT_EQ (engine.quit(), 0);
}

TEST_F (CommandLineClient, DevicesPrintsTheSnapshotAsTables)
{
    LiveEngine engine ({ "-c", LiveEngine::soundfontConfiguration() });
    ASSERT_TRUE (engine.waitUntilStarted());
    CliProcess cli (std::vector<std::string> { "devices" } + CliProcess::connection (engine.ports.publish, engine.ports.request));
    ASSERT_EQ (cli.waitForExit (livenessBound), 0) << cli.standardError();
    const auto printed = lines (cli.standardOutput());

    // The value after a row's label, blanks trimmed; the first row that starts with the label.
    const auto row = [&] (const std::string& label) -> std::string
    {
        // Indentation is skipped before the label is compared, so a row is found at whatever depth
        // it is printed.
        for (const auto& line : printed)
            if (const auto start = line.find_first_not_of (' '); start != std::string::npos && line.compare (start, label.size(), label) == 0)
            {
                const auto rest = line.substr (start + label.size());
                const auto from = rest.find_first_not_of (' ');
                // A label without a value gives an empty string, whereas a missing row gives a
                // text that names the label, so a failed expectation tells the two apart.
                return from == std::string::npos ? std::string() : rest.substr (from);
            }
        return "(no row " + label + ")";
    };
    // Only the beginning is compared, since the list of hosts depends on how and where the engine
    // was built.
    EXPECT_EQ (row ("Audio host").rfind ("JACK  (hosts: ", 0), 0u) << cli.standardOutput();
    EXPECT_EQ (row ("Sample rate"), "48000 Hz");
    // 256 samples at 48000 Hz last 5.333 ms, printed with two decimals.
    EXPECT_EQ (row ("Buffer size"), "256 samples, 5.33 ms");
    for (const char* title : { "Audio inputs (* open)", "Audio outputs (* open)", "Input channels", "Output channels", "MIDI inputs", "MIDI outputs" })
        EXPECT_NE (std::find (printed.begin(), printed.end(), title), printed.end()) << title << "\n" << cli.standardOutput();

    // The engine asks for four inputs and two outputs, all active.
    const auto channelRows = [&] (const std::string& title)
    {
        // A title must match a whole line without indentation. The lines after it belong to its
        // table as long as they begin with two blanks; since lines() has dropped the blank lines,
        // the indentation alone marks where a table ends.
        auto at = std::find (printed.begin(), printed.end(), title);
        int rows = 0;
        if (at != printed.end())
            for (++at; at != printed.end() && at->rfind ("  ", 0) == 0; ++at)
                rows += at->find (" yes") != std::string::npos;
        // A missing title gives 0 rows and so fails the expected counts, as does a table in which
        // no channel is marked active.
        return rows;
    };
    EXPECT_EQ (channelRows ("Input channels"), 4) << cli.standardOutput();
    EXPECT_EQ (channelRows ("Output channels"), 2) << cli.standardOutput();

    EXPECT_EQ (engine.quit(), 0);
}
