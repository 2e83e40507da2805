// The engine facade alone: commands in, replies and published texts out, no sockets.
#include "AudioFiles.h"
#include "EngineVersion.h"
#include "FacadeEngine.h"
#include "LogCapture.h"
#include "SoundFonts.h"
#include "control/Vantorel.h"
#include "util/Misc.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace vantorel;

using TestEngine::timGM;

namespace
{
    // Clearing the list first makes count the exact number of synths, whatever list a new
    // Configuration starts with, so a count of 0 gives an engine without synths. The synths added
    // here get a type but no soundfont file of their own, which is why the default path is set as
    // well.
    Configuration withSoundfontSynths (int count)
    {
        Configuration config;
        config.synths.clearQuick();
        config.defaultSoundfontPath = timGM;
        for (int i = 0; i < count; ++i)
        {
            Configuration::Synth synth;
            synth.type = SynthType::soundfont;
            config.synths.add (synth);
        }
        return config;
    }

    /** A facade whose published texts are kept for the test, its audio source prepared. */
    class Engine : public TestEngine::FacadeEngine
    {
    public:
        // The base facade is built from the configuration before this body runs, so the audio
        // source can be prepared here. Without that step, the sample rate assertion in
        // notesAfterOneBlock() would not hold. The 256 frames match the block that method renders.
        explicit Engine (int numSynths = 1) : FacadeEngine (withSoundfontSynths (numSynths))
        {
            getAudioSource().prepareToPlay (256, 48000.0);
        }

        /** Renders one block, which applies whatever was injected; returns the notes synth 0 sounds. */
        std::int64_t notesAfterOneBlock()
        {
            auto& source = getAudioSource();
            jassert (source.getSampleRate() > 0.0);
            juce::AudioBuffer<float> block (2, 256);
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 256));
            // Read after the render, because injected MIDI takes effect inside the block; read
            // earlier, the count would still show the old state. Synth 0 has to exist, so this
            // method is not for an engine made with no synths.
            return source.getSynth (0)->getSoundingNotes();
        }

    };

}

TEST (Vantorel, RepliesOfSimpleCommands)
{
    Engine engine;
    // Replies are compared as exact text, so spacing counts too. The echo case holds a nested
    // array, an escaped quote and a null, to show that the request comes back character for
    // character. The cases run in table order on one engine, so a command added here meets the
    // state its predecessors left.
    const std::pair<const char*, std::string> cases[] = {
        { R"({"cmd":"version"})", EngineVersion::reply },
        { R"({"cmd":"echo","a":[1,{"b":"x\"y"}],"n":null})", R"({"cmd":"echo","a":[1,{"b":"x\"y"}],"n":null})" },
        { R"({"cmd":"nonsense"})", R"({"result": "error", "error":"unknownCmd"})" },
        { R"({"cmd":"allSoundOff"})", R"({"result": "ok"})" },
        { R"({"cmd":"resetScheduler"})", R"({"result": "ok"})" },
        { R"({"cmd":"dump"})", R"({"result": "ok"})" },
        { R"({"cmd":"cancelGroup","group":4})", R"({"result": "ok"})" },
        { R"({"cmd":"cancelGroup"})", R"({"result": "error", "error":"missingParam","param":"group"})" },
        { R"({"cmd":"schedule","data":{"type":"shortString","string":"x"}})", R"({"result": "error", "error":"missingParam","param":"time"})" },
        { R"({"cmd":"schedule","time":0})", R"({"result": "error", "error":"missingParam","param":"data"})" },
        { R"({"cmd":"scheduleRelative"})", R"({"result": "error", "error":"missingParam","param":"data"})" },
        { R"({"cmd":"scheduleFunction"})", R"({"result": "error", "error":"missingParam","param":"str"})" },
        { R"({"cmd":"scheduleFunction","str":5})", R"({"result": "error", "error":"badParam", "param":"str","value":5,"details":"str is not a string"})" },
        { R"({"cmd":"setMasterTuning","a":470})", R"({"result": "error", "error":"badParam", "param":"a","value":470.000000,"details":"a is too big, must be <= 460.000000"})" },
        { R"({"cmd":"setMasterTuning"})", R"({"result": "error", "error":"missingParam","param":"a"})" },
        { R"({"cmd":"playTestSound"})", R"({"result": "ok"})" },
        { R"({"cmd":"hide"})", R"({"result": "ok"})" },
    };
    for (const auto& [request, reply] : cases)
        EXPECT_EQ (engine.request (request), reply) << request;
}

TEST (Vantorel, ConfigPlainAndAsText)
{
    Engine engine;
    // The expected text comes from the engine's own configuration instead of a literal, so a
    // changed default does not break this test.
    const auto text = engine.getConfiguration().toJson();
    EXPECT_EQ (engine.request (R"({"cmd":"config"})"), "{\"result\": " + text + "}");
    // With asText true the same JSON arrives as one quoted JSON string, which the caller has to
    // parse a second time.
    EXPECT_EQ (engine.request (R"({"cmd":"config","asText":true})"), "{\"result\": " + quote (text) + "}");
    // The number 1 does not count as true, so the configuration comes back as a plain object.
    EXPECT_EQ (engine.request (R"({"cmd":"config","asText":1})"), "{\"result\": " + text + "}");
}

TEST (Vantorel, MidiFormsAndTheirErrors)
{
    Engine engine (2);
    // A packed message has the status in its lowest byte: 6569104 is 0x643C90, so 0x90 is note-on,
    // 0x3C is note 60 and 0x64 is velocity 100. In the spelled-out form the channel travels apart
    // from the status, so st 145, a note-on with channel bits, is refused, and ch has to lie in 0
    // to 15. With two synths the index may run from -1 to 1.
    const std::pair<const char*, std::string> cases[] = {
        { R"({"cmd":"midi","data":6569104})", R"({"result": "ok"})" },
        { R"({"cmd":"midi","data":12})", R"({"result": "ok"})" },
        { R"({"cmd":"midi","st":144,"ch":2,"d1":60,"d2":100})", R"({"result": "ok"})" },
        { R"({"cmd":"midi","st":0})", R"({"result": "ok"})" },
        { R"({"cmd":"midi","st":145})", R"({"result": "error", "error":"badStatus"})" },
        { R"({"cmd":"midi","st":144,"ch":16})", R"({"result": "error", "error":"badChannel"})" },
        { R"({"cmd":"midi","st":144,"ch":-1})", R"({"result": "error", "error":"badChannel"})" },
        { R"({"cmd":"midi","data":[]})", R"({"result": "ok"})" },
        { R"({"cmd":"midi","data":6569104,"synth":-1})", R"({"result": "ok"})" },
        { R"({"cmd":"midi","data":6569104,"synth":2})", R"({"result": "error", "error":"badParam", "param":"synth","value":2,"details":"2 is too big, must be <= 1"})" },
        { R"({"cmd":"midi","data":6569104,"synth":-2})", R"({"result": "error", "error":"badParam", "param":"synth","value":-2,"details":"-2 is too small, must be >= -1"})" },
    };
    for (const auto& [request, reply] : cases)
        EXPECT_EQ (engine.request (request), reply) << request;
    EXPECT_TRUE (engine.published().empty()) << "nothing published without \"publish\": true";
}

TEST (Vantorel, MidiWithoutSynthsIsRefused)
{
    // The request itself is valid, the same note-on that other tests play, so the error can come
    // only from the empty synth list.
    Engine engine (0);
    EXPECT_EQ (engine.request (R"({"cmd":"midi","data":6569104})"),
               R"({"result": "error", "error":"Current configuration has no synths, ignoring MIDI"})");
}

TEST (Vantorel, MidiPublishesTheIntegerAsReceived)
{
    Engine engine;
    EXPECT_EQ (engine.request (R"({"cmd":"midi","data":-161203056,"publish":true})"), R"({"result": "ok"})");
    // The four parts are packed into the same kind of integer. The status and channel give 145,
    // one more than the 144 inside the first request's number, and d3 -10 becomes the top byte:
    // -10 * 16777216 + 100 * 65536 + 60 * 256 + 145 = -161203055.
    EXPECT_EQ (engine.request (R"({"cmd":"midi","st":144,"ch":1,"d1":60,"d2":100,"d3":-10,"publish":true})"), R"({"result": "ok"})");
    const auto published = engine.published();
    ASSERT_EQ (published.size(), 2u);
    EXPECT_EQ (published[0], R"({"msg":"midi","data":-161203056,"time":0.00})");
    EXPECT_EQ (published[1], R"({"msg":"midi","data":-161203055,"time":0.00})") << "extra byte -10 makes it negative";
}

// The whole array has to be checked before its first element is played or published. The bad
// elements are a string, 4294967296, which is one more than 32 bits can hold, and a fraction.
TEST (Vantorel, MidiArrayWithABadElementPlaysNothing)
{
    // Each bad element after good ones: nothing of the request may have been played.
    for (const char* data : { R"([144,"x",145])", "[144,145,4294967296]", "[144,1.5]" })
    {
        Engine engine;
        EXPECT_EQ (engine.request (std::string (R"({"cmd":"midi","publish":true,"data":)") + data + "}"),
                   R"({"result": "error", "error":"badMidiData"})") << data;
        // This is the telling check here: 144 alone is a note-on with velocity 0, which MIDI
        // treats as a note-off, so playing it would not raise the note count either. Publishing it
        // would leave a text.
        EXPECT_TRUE (engine.published().empty()) << data;
        EXPECT_EQ (engine.notesAfterOneBlock(), 0) << data;
    }
}

TEST (Vantorel, MidiNumberThatIsNoThirtyTwoBitIntegerIsBadDataInBothForms)
{
    // 4294967296 and -2147483649 lie one step outside the accepted range. 6569104.0 has a whole
    // value but is still refused, so the way the number is written matters and not just its value.
    for (const char* number : { "1.5", "1e308", "4294967296", "-2147483649", "-0.5", "6569104.0" })
        for (const bool inArray : { false, true })
        {
            // In the array form a playable note-on comes before the bad number. Had it been played
            // before the refusal, the note count below would be 1 instead of 0.
            const std::string data = inArray ? std::string ("[6569104,") + number + "]" : std::string (number);
            // A new engine for each case keeps a note or a published text from one case out of the
            // checks of the next.
            Engine engine;
            EXPECT_EQ (engine.request (R"({"cmd":"midi","publish":true,"data":)" + data + "}"),
                       R"({"result": "error", "error":"badMidiData"})") << data;
            EXPECT_TRUE (engine.published().empty()) << data;
            EXPECT_EQ (engine.notesAfterOneBlock(), 0) << data;
        }

    Engine engine;
    // These are the ends of the accepted range, the lowest signed and the highest unsigned 32-bit
    // value. Just the replies are checked, not what the messages do.
    for (const char* edge : { "-2147483648", "4294967295" })
        EXPECT_EQ (engine.request (std::string (R"({"cmd":"midi","data":)") + edge + "}"), R"({"result": "ok"})") << edge;
}

TEST (Vantorel, MidiTakesThePackedPatternSignedOrUnsigned)
{
    // 0xCE644590: note-on 69 velocity 100 with the detune byte -50, as JavaScript's ">>> 0" writes it.
    // The pitch it sounds at is measured on the live engine's output.
    Engine engine;
    // The unsigned and the signed number are the same 32 bits: 3462677904 - 4294967296 =
    // -832289392. Whichever form comes in, the signed one is published.
    EXPECT_EQ (engine.request (R"({"cmd":"midi","data":3462677904,"publish":true})"), R"({"result": "ok"})");
    EXPECT_EQ (engine.request (R"({"cmd":"midi","data":[3462677904, -832289392],"publish":true})"), R"({"result": "ok"})");
    // One note-on from the first request and two from the array make three. They share the same
    // key, so the count goes by note-ons and not by distinct keys.
    EXPECT_EQ (engine.notesAfterOneBlock(), 3);
    const auto published = engine.published();
    ASSERT_EQ (published.size(), 3u);
    for (const auto& text : published)
        EXPECT_EQ (text, R"({"msg":"midi","data":-832289392,"time":0.00})");
}

TEST (Vantorel, ScheduleRelativeSharesOneBase)
{
    Engine engine;
    // The request's time and the event's own time are both added to the base: 0 + 20 + 0 = 20 for
    // the first event and 0 + 20 + 10 = 30 for the second. The reply gives the base alone, so a
    // caller can place later events against it.
    const auto reply = engine.request (R"({"cmd":"scheduleRelative","time":20,"data":[
        {"type":"shortString","string":"a","time":0},{"type":"shortString","string":"b","time":10}]})");
    EXPECT_EQ (reply, R"({"result": {"time":0.000000}})");
    const auto due = engine.dueAfterPass();
    ASSERT_EQ (due.size(), 2u);
    EXPECT_EQ (due[0].time, 20.0);
    EXPECT_EQ (due[1].time, 30.0);

    EXPECT_EQ (engine.request (R"({"cmd":"scheduleRelative","data":[]})"), R"({"result": {"time":1.000000}})")
        << "with nothing to place the base is the scheduler's last time";
}

TEST (Vantorel, ScheduleWithABadEventSchedulesNothing)
{
    Engine engine;
    for (const char* command : { "schedule", "scheduleRelative" })
    {
        // Two good events stand before the bad one, so the test would notice if events were handed
        // to the scheduler while the list is still being read. Both commands are tried, as each
        // has to refuse the list as a whole.
        const auto reply = engine.request (std::string (R"({"cmd":")") + command + R"(","time":5,"data":[
            {"type":"shortString","string":"a","time":0},{"type":"string","string":"owned","time":1},{"type":"teleport"}]})");
        EXPECT_NE (reply.find ("badEventType"), std::string::npos) << reply;
        EXPECT_TRUE (engine.dueAfterPass().empty()) << command;
    }
}

TEST (Vantorel, SetEqBuildsEventsInFixedOrderOrNone)
{
    Engine engine;
    // In band 0, q is written before freq, yet the frequency event comes first, so the order of
    // the keys in the request does not decide the order of the events. The empty band 2 and the
    // key "4" add no event and cause no error, which leaves two events.
    EXPECT_EQ (engine.request (R"({"cmd":"setEQ","slot":3,"group":9,"0":{"q":2,"freq":1000},"4":{"gain":3},"2":{}})"), R"({"result": "ok"})");
    const auto due = engine.dueAfterPass();
    ASSERT_EQ (due.size(), 2u);
    EXPECT_EQ (due[0].setting.control, (std::uint8_t) EQBandValue::Control::Frequency);
    EXPECT_EQ (due[0].setting.value, 1000.0f);
    EXPECT_EQ (due[1].setting.control, (std::uint8_t) EQBandValue::Control::Q);
    EXPECT_EQ (due[0].setting.slot, 3);
    EXPECT_EQ (due[0].setting.band, 0);
    EXPECT_EQ (due[0].group, 9u);

    // Band 0 is valid in this request and the next, and the fault sits in band 1. Nothing may be
    // scheduled for band 0 either, which the empty list at the end confirms. The two earlier
    // events are not in that list because the first pass already took them out.
    EXPECT_EQ (engine.request (R"({"cmd":"setEQ","0":{"gain":1},"1":{"frequency":100}})"),
               R"({"result": "error", "error":"unknownParam", "param":"frequency"})");
    EXPECT_NE (engine.request (R"({"cmd":"setEQ","0":{"gain":1},"1":{"freq":5}})").find ("badParam"), std::string::npos);
    EXPECT_TRUE (engine.dueAfterPass().empty()) << "a refused request schedules nothing";
}

TEST (Vantorel, SetCompressorReadsPresentSettingsInOrder)
{
    Engine engine;
    // Gain is written first but threshold has to come out first, so the order is fixed by the
    // engine. Settings that the request leaves out produce no event, hence two events and not a
    // full set.
    EXPECT_EQ (engine.request (R"({"cmd":"setCompressor","gain":3,"threshold":-20})"), R"({"result": "ok"})");
    const auto due = engine.dueAfterPass();
    ASSERT_EQ (due.size(), 2u);
    EXPECT_EQ (due[0].setting.control, (std::uint8_t) CompressorValue::Control::Threshold);
    EXPECT_EQ (due[1].setting.control, (std::uint8_t) CompressorValue::Control::Gain);
    EXPECT_EQ (due[0].setting.slot, 7) << "the default slot is the last one";
    // The ratio of 30 is too high, and the reply is searched for the limit it names instead of
    // being compared as a whole.
    EXPECT_NE (engine.request (R"({"cmd":"setCompressor","ratio":30})").find ("24.000000"), std::string::npos);
}

TEST (Vantorel, MasterTuningReachesEverySynth)
{
    Engine engine (2);
    EXPECT_EQ (engine.request (R"({"cmd":"setMasterTuning","a":442})"), R"({"result": "ok"})");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ (engine.getAudioSource().getSynth (i)->getMasterTuning(), 442.0f);
}

TEST (Vantorel, ScheduledStringsAndNotificationsAreFormatted)
{
    Engine engine;
    // A null name leaves the extra field out, while "slot" with 2 is appended as a field after the
    // group. The quotes in the text have to be escaped, or the published JSON could not be parsed.
    // Times have six decimals here, against two in the published MIDI texts.
    engine.handleScheduledString ("he said \"hi\"", 1500, 7, nullptr, 0);
    engine.handleScheduledString ("playbackStarted", 12.5, 0, "slot", 2);
    const auto published = engine.published();
    ASSERT_EQ (published.size(), 2u);
    EXPECT_EQ (published[0], R"({"msg":"he said \"hi\"","time":1500.000000,"group":7})");
    EXPECT_EQ (published[1], R"({"msg":"playbackStarted","time":12.500000,"group":0,"slot":2})");
}

TEST (Vantorel, BaseWindowActionsOnlyLog)
{
    // Declared before the engine, so it captures from the engine's construction on and is still
    // there when the engine is destroyed.
    LogCapture log;
    Vantorel engine (withSoundfontSynths (0), Vantorel::Mode::offline);
    EXPECT_EQ (engine.handleMessage (R"({"cmd":"showSettings","midiInputs":true})"), R"({"result": "ok"})");
    EXPECT_EQ (engine.handleMessage (R"({"cmd":"bringToFront"})"), R"({"result": "ok"})");
    EXPECT_TRUE (log.texts().contains ("showSettings is not implemented in the Vantorel class"));
    EXPECT_TRUE (log.texts().contains ("bringToFront is not implemented in the Vantorel class"));
    EXPECT_TRUE (engine.publish (std::string ("{\"msg\":\"x\"}"), false));
}

TEST (Vantorel, WindowCommandsCallTheOverridesInOrderWithTheirFlag)
{
    // Overrides the three window actions and notes the calls in order, the flag included, so that
    // one comparison covers which methods ran, how often and with what argument.
    struct WindowedEngine final : Vantorel
    {
        WindowedEngine() : Vantorel (withSoundfontSynths (0), Vantorel::Mode::offline) {}
        void bringToFront() override { calls.push_back ("bringToFront"); }
        void hide() override { calls.push_back ("hide"); }
        void showSettings (bool showMidiInputs) override { calls.push_back (showMidiInputs ? "showSettings midiInputs" : "showSettings"); }
        std::vector<std::string> calls;
    };

    LogCapture log;
    WindowedEngine engine;
    for (const auto* request : { R"({"cmd":"showSettings","midiInputs":true})", R"({"cmd":"hide"})", R"({"cmd":"bringToFront"})",
                                 R"({"cmd":"showSettings","midiInputs":1})", R"({"cmd":"showSettings"})" })
        EXPECT_EQ (engine.handleMessage (request), R"({"result": "ok"})") << request;

    // Only JSON true asks for the MIDI inputs.
    EXPECT_EQ (engine.calls, (std::vector<std::string> { "showSettings midiInputs", "hide", "bringToFront", "showSettings", "showSettings" }));
    // The base versions of showSettings and bringToFront write this text, so its absence shows
    // that the overrides ran in their place.
    EXPECT_TRUE (log.linesWith ("is not implemented").empty());
}

TEST (Vantorel, CancelGroupWithALaterTimeWarns)
{
    LogCapture log;
    Vantorel engine (withSoundfontSynths (0), Vantorel::Mode::offline);
    engine.cancelGroup (5, 100.0);
    // The time of 100 is above zero, which triggers the warning. Counting the lines also catches a
    // warning that is written twice.
    EXPECT_EQ (log.linesWith ("Warning: cancelGroup with time > 0 is not fully implemented").size(), 1u);
}

TEST (Vantorel, ScheduledFunctionLogsItsTextOnce)
{
    LogCapture log;
    {
        // The inner scope destroys the engine before the log is read at the end of the test.
        Engine engine;
        EXPECT_EQ (engine.request (R"({"cmd":"scheduleFunction","str":"hello there","time":-5})"), R"({"result": "ok"})");
        const auto due = engine.dueAfterPass();
        ASSERT_EQ (due.size(), 1u);
        EXPECT_EQ (due[0].time, -5.0);
        auto event = due[0];
        // The test calls the callback itself, with the context that the event carries, because it
        // took the event from the due list instead of letting it be carried out. The negative time
        // of -5 was accepted and kept as it was.
        event.call.callback (event.call.context, true);
    }
    EXPECT_EQ (log.texts().indexOf ("hello there") >= 0, true);
}

namespace
{
    /** Starts the slot at once and returns the first sample it plays in the left channel. */
    float firstSamplePlayed (Vantorel& engine, int slot)
    {
        // The start is injected as an event, so it takes effect inside the block rendered below,
        // and the sample at index 0 is the first one the slot plays. The slot number is narrowed
        // to 8 bits, so pass small values.
        auto start = ScheduledEvent::make (ScheduledEvent::Type::StartPlayback);
        start.setting.slot = (std::uint8_t) slot;
        engine.getAudioSource().inject (start);
        juce::AudioBuffer<float> block (2, 256);
        // JUCE does not clear the memory of a new AudioBuffer, so without this a leftover value
        // could be taken for the slot's output.
        block.clear();
        engine.getAudioSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 256));
        return block.getSample (0, 0);
    }
}

TEST (Vantorel, AudioFileCommandsLoadReuseReloadListAndUnload)
{
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("level.wav");
    const auto writeLevel = [&] (float level)
    {
        // A constant level makes the first sample tell which version of the file is playing. 0.25
        // and 0.5 are powers of two that a float holds exactly, which allows the exact comparisons
        // below. 4800 frames are 100 ms.
        return AudioFiles::write (file, AudioFiles::Format::wav, 2, 4800, 48000.0, [level] (int, juce::int64) { return level; });
    };
    ASSERT_TRUE (writeLevel (0.25f));
    const auto path = file.getFullPathName().toStdString();
    const auto load = [&] (int slot, const char* extra = "")
    {
        // The extra text goes in just before the closing brace, so it has to begin with its own
        // comma. quote() escapes the path for use inside JSON.
        return R"({"cmd":"loadAudioFile","slot":)" + std::to_string (slot) + R"(,"path":)" + quote (path) + extra + "}";
    };

    Engine engine;
    EXPECT_EQ (engine.request (load (2)), R"({"result": "ok"})");
    EXPECT_EQ (engine.request (R"({"cmd":"loadedAudioFiles"})"),
               R"({"result": [null,null,)" + quote (path) + R"(,null,null,null,null,null]})");
    EXPECT_EQ (firstSamplePlayed (engine, 2), 0.25f);

    // The same file again only rewinds the slot: what is on disk now is not read.
    ASSERT_TRUE (writeLevel (0.5f));
    EXPECT_EQ (engine.request (load (2)), R"({"result": "ok"})");
    EXPECT_EQ (firstSamplePlayed (engine, 2), 0.25f);
    // forceReload makes the engine read the disk again, so the level of 0.5 written above is now
    // heard.
    EXPECT_EQ (engine.request (load (2, R"(,"forceReload":true)")), R"({"result": "ok"})");
    EXPECT_EQ (firstSamplePlayed (engine, 2), 0.5f);

    // Slots run from 0 to 7, so 8 is the first bad number, for loading and for unloading alike.
    EXPECT_EQ (engine.request (load (8)), R"({"result": "error", "error":"Bad slot"})");
    EXPECT_EQ (engine.request (R"({"cmd":"unloadAudioFile","slot":8})"), R"({"result": "error", "error":"Bad slot"})");
    EXPECT_EQ (engine.request (R"({"cmd":"unloadAudioFile","slot":2})"), R"({"result": "ok"})");
    EXPECT_EQ (engine.request (R"({"cmd":"loadedAudioFiles"})"), R"({"result": [null,null,null,null,null,null,null,null]})");

    // Without "slot" the last slot is meant.
    EXPECT_EQ (engine.request (R"({"cmd":"loadAudioFile","path":)" + quote (path) + "}"), R"({"result": "ok"})");
    EXPECT_EQ (engine.request (R"({"cmd":"loadedAudioFiles"})"), R"({"result": [null,null,null,null,null,null,null,)" + quote (path) + "]}");
}
