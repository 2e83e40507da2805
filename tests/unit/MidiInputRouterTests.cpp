// MIDI input routing by its four switches, on the engine facade with a real SoundFont synth:
// what is played (rendered samples), published ("midi" texts) and handed to the monitor, for
// messages from JUCE's MIDI inputs and from JACK's real-time thread at a frame of the block.
#include "FacadeEngine.h"
#include "devices/MidiInputRouter.h"
#include "SoundFonts.h"
#include "events/ExtendedMidiMessage.h"
#include "util/Misc.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;

namespace
{
    // One block lasts 256 / 48000 s, about 5.3 ms, so the block counts below translate directly
    // into rendered time.
    constexpr double rate = 48000.0;
    constexpr int block = 256;

    enum class Path { juceInput, jack };
    // Bits to be combined: allOn is 1 + 2 + 4 + 8 = 15, and allOn & ~play leaves 14. Since allOn
    // includes ignoreClock, clock messages are dropped unless a case clears that bit.
    enum Switch { play = 1, publish = 2, display = 4, ignoreClock = 8, allOn = 15 };

    // The engine and router wired as in use, with a counter in place of the monitor window. The
    // router's callback only counts; the tests fetch the messages themselves through
    // monitorMessages().
    struct Routed
    {
        explicit Routed (int switches)
            : engine (TestEngine::soundfontSynths (1)),
              router (engine, [this] { ++monitorUpdates; })
        {
            engine.getAudioSource().prepareToPlay (block, rate);
            // Switching play off also ends held notes, as the playSwitch case further down checks,
            // so it goes through a setter; the other three switches are set directly.
            router.setPlayIncomingMidi ((switches & play) != 0);
            router.publishIncomingMidi = (switches & publish) != 0;
            router.displayIncomingMidi = (switches & display) != 0;
            router.ignoreMidiClock = (switches & ignoreClock) != 0;
        }

        /** As the device does it: JACK's events of a block come just before the block is rendered. */
        void send (Path path, const juce::MidiMessage& message, int frame = 0)
        {
            // The frame has a meaning on the JACK path only. The JUCE path names no device
            // (nullptr), and JACK messages come from port 0.
            if (path == Path::juceInput)
                router.handleIncomingMidiMessage (nullptr, message);
            else
                router.handleJackMidi (0, message.getRawData(), (std::size_t) message.getRawDataSize(), frame);
        }

        juce::AudioBuffer<float> renderBlock()
        {
            // AudioBuffer does not initialise its samples, so without the clear a peak could come
            // from old memory instead of the engine.
            juce::AudioBuffer<float> buffer (2, block);
            buffer.clear();
            engine.getAudioSource().getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));
            return buffer;
        }

        // The default 20 blocks are 5120 samples, about 107 ms, which gives a note time to rise
        // above the tests' threshold of 0.01. The peak is taken from channel 0 only.
        float renderPeak (int blocks = 20)
        {
            float peak = 0;
            for (int i = 0; i < blocks; ++i)
                peak = std::max (peak, renderBlock().getMagnitude (0, block));
            return peak;
        }

        /** Polls (bounded) until the router has passed on this many messages. */
        bool waitForDeliveries (int count)
        {
            // Gives up after 4000 waits of 5 ms, at least 20 s. The count also rises for messages
            // that are neither published nor shown, so it can be awaited whatever the switches
            // are.
            for (int i = 0; i < 4000 && monitorUpdates.load() < count; ++i)
                std::this_thread::sleep_for (5ms);
            return monitorUpdates.load() >= count;
        }

        std::vector<std::string> publishedMidi()
        {
            std::vector<std::string> midi;
            // rfind from position 0 can match only at the start, so this keeps texts that begin
            // with the "midi" header and skips whatever else the engine published.
            for (const auto& message : engine.published())
                if (message.rfind (R"({"msg":"midi",)", 0) == 0)
                    midi.push_back (message);
            return midi;
        }

        std::vector<juce::MidiMessage> monitorMessages()
        {
            // Copied out because the hand-over empties the router's pending list: a second call
            // returns nothing until new messages arrive.
            std::vector<juce::MidiMessage> shown;
            router.handOverToMonitor ([&] (juce::Array<juce::MidiMessage>& messages)
            {
                for (const auto& m : messages)
                    shown.push_back (m);
            });
            return shown;
        }

        // Declared before the router, which is built on it, so the engine exists first and is
        // destroyed after the router.
        TestEngine::FacadeEngine engine;
        MidiInputRouter router;
        std::atomic<int> monitorUpdates { 0 };
    };

    // The beginning of the text expected for a message. The closing comma belongs to the
    // comparison: without it, data 12 would also match a text carrying 123. The fields after it
    // are left unchecked.
    std::string publishedData (const juce::MidiMessage& message)
    {
        return R"({"msg":"midi","data":)" + std::to_string ((std::int32_t) midiMessageToInteger (message)) + ",";
    }
}

TEST (MidiInputRouter, SwitchesDecideWhatIsPlayedPublishedAndShown)
{
    const auto noteOn = juce::MidiMessage::noteOn (1, 69, (juce::uint8) 110);
    const auto clock = juce::MidiMessage::midiClock();
    // Passed on after the case's message on the same path: once it is through, so is the case's.
    const auto marker = juce::MidiMessage::programChange (16, 0);

    // The last three columns are the expected outcome for the case's message alone; the marker
    // sent after it is accounted for separately in the size checks.
    struct Case { const char* what; juce::MidiMessage message; int switches; bool played, published, shown; };
    const Case cases[] = {
        { "note, defaults", noteOn, allOn, true, true, true },
        { "note, play off", noteOn, allOn & ~play, false, true, true },
        { "note, publish off", noteOn, allOn & ~publish, true, false, true },
        { "note, display off", noteOn, allOn & ~display, true, true, false },
        { "note, channel 10 still to the first synth", juce::MidiMessage::noteOn (10, 38, (juce::uint8) 120), allOn, true, true, true },
        { "clock, defaults", clock, allOn, false, false, false },
        { "clock, not ignored", clock, allOn & ~ignoreClock, false, true, true },
    };
    for (const auto path : { Path::juceInput, Path::jack })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (c.what) + (path == Path::jack ? " (JACK)" : " (JUCE input)"));
            // A new engine and router for every row and path, so no sounding note, published text
            // or pending message carries over.
            Routed r (c.switches);
            r.send (path, c.message);
            // Rendered before the marker is sent, so that the peak depends on the case's message
            // alone.
            EXPECT_EQ (r.renderPeak() > 0.01f, c.played);

            r.send (path, marker);
            // Used as a number: 1 when the clock is swallowed. "clock, defaults" therefore waits
            // for 2 - 1 = 1 delivery, the marker's, and every other row for 2.
            const int clockDropped = c.message.isMidiClock() && (c.switches & ignoreClock) != 0;
            ASSERT_TRUE (r.waitForDeliveries (2 - clockDropped));

            const bool publishing = (c.switches & publish) != 0;
            const auto published = r.publishedMidi();
            // The marker adds one text whenever publishing is on. Note with defaults: 1 + 1 = 2;
            // clock with defaults: 0 + 1 = 1; publish off: 0 + 0 = 0.
            ASSERT_EQ (published.size(), (c.published ? 1u : 0u) + (publishing ? 1u : 0u));
            if (c.published)
            {
                // The case's message was sent first, so it has to be at the front, ahead of the
                // marker.
                EXPECT_EQ (published.front().rfind (publishedData (c.message), 0), 0u) << published.front();
            }

            const bool displaying = (c.switches & display) != 0;
            const auto shown = r.monitorMessages();
            ASSERT_EQ (shown.size(), (c.shown ? 1u : 0u) + (displaying ? 1u : 0u));
            if (c.shown)
            {
                // Compared by description, which leaves out the time stamp.
                EXPECT_EQ (shown.front().getDescription(), c.message.getDescription());
            }
            // The pending list is emptied whether shown or not.
            EXPECT_TRUE (r.monitorMessages().empty());
        }
    }
}

TEST (MidiInputRouter, JackNoteSoundsFromItsFrameOfTheSameBlock)
{
    Routed r (allOn);
    // Four blocks go by first, so the note arrives in a running stream and not in the first block
    // after preparing.
    r.renderPeak (4);
    constexpr int frame = 200;
    r.send (Path::jack, juce::MidiMessage::noteOn (1, 69, (juce::uint8) 110), frame);

    const auto first = r.renderBlock();
    // Silent before its frame (the synth starts notes on its 64-frame grid), sounding from there.
    const int gridStart = frame - frame % 64;
    // gridStart is 200 - 200 % 64 = 200 - 8 = 192. Samples 0 to 191 must be exactly zero, since no
    // other note is playing; the remaining 64 samples, 192 to 255, must not be.
    EXPECT_EQ (first.getMagnitude (0, 0, gridStart), 0.0f);
    EXPECT_GT (first.getMagnitude (0, gridStart, block - gridStart), 0.0f);
    EXPECT_GT (r.renderPeak (10), 0.01f);
}

TEST (MidiInputRouter, JackMessagesKeepTheirOrderAndArrivalTime)
{
    Routed r (allOn);
    // JUCE counts milliseconds and MIDI time stamps here are in seconds, hence the factor. The two
    // readings enclose the sends and the deliveries, so any stamp taken on arrival must lie
    // between them.
    const auto before = juce::Time::getMillisecondCounterHiRes() * 0.001;
    const std::vector<juce::MidiMessage> sent { juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100),
                                                juce::MidiMessage::controllerEvent (1, 7, 90),
                                                juce::MidiMessage::noteOff (1, 60, (juce::uint8) 0) };
    // Frames 0, 10 and 20: rising, and all inside one block of 256.
    for (size_t i = 0; i < sent.size(); ++i)
        r.send (Path::jack, sent[i], (int) i * 10);
    r.renderBlock();
    ASSERT_TRUE (r.waitForDeliveries ((int) sent.size()));
    const auto after = juce::Time::getMillisecondCounterHiRes() * 0.001;

    const auto published = r.publishedMidi();
    const auto shown = r.monitorMessages();
    ASSERT_EQ (published.size(), sent.size());
    ASSERT_EQ (shown.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ (published[i].rfind (publishedData (sent[i]), 0), 0u) << published[i];
        EXPECT_EQ (shown[i].getDescription(), sent[i].getDescription());
        // Stamped on the clock JUCE's own inputs use.
        EXPECT_GE (shown[i].getTimeStamp(), before);
        EXPECT_LE (shown[i].getTimeStamp(), after);
    }
}

TEST (MidiInputRouter, JackSysExLongerThanTheRoomIsCountedInsteadOfPublished)
{
    Routed r (allOn);
    // Eight bytes over the limit. The filler 0x11 is below 0x80 and so a valid data byte, which
    // together with the 0xf0 start and 0xf7 end makes a well-formed SysEx whose length is the only
    // reason to refuse it.
    std::vector<std::uint8_t> sysex (MidiInputRouter::maxJackMessageBytes + 8, 0x11);
    sysex.front() = 0xf0;
    sysex.back() = 0xf7;
    r.router.handleJackMidi (0, sysex.data(), sysex.size(), 0);
    EXPECT_EQ (r.router.getNumJackMessagesDropped(), 1u);

    // A short one that follows is passed on: the long one left nothing behind.
    r.send (Path::jack, juce::MidiMessage::programChange (1, 5));
    ASSERT_TRUE (r.waitForDeliveries (1));
    // Exactly one text: the program change. A published SysEx would make it two.
    ASSERT_EQ (r.publishedMidi().size(), 1u);
}

TEST (MidiInputRouter, InputThatStopsBeingPlayedLetsGoOfItsNotesOnly)
{
    // Two JACK ports and two JUCE devices each hold a note; one input stops.
    enum class Stop { jackPort, juceDevice, juceDeviceThatNeverPlayed, playSwitch };
    struct Case { const char* what; Stop stop; int soundingAfter; };
    const Case cases[] = {
        { "JACK port left by its source", Stop::jackPort, 3 },
        { "JUCE device switched off", Stop::juceDevice, 3 },
        { "JUCE device that played nothing switched off", Stop::juceDeviceThatNeverPlayed, 4 },
        { "Play switched off", Stop::playSwitch, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Routed r (allOn);
        const auto noteOn = [] (int key) { return juce::MidiMessage::noteOn (1, key, (juce::uint8) 100); };
        for (int port : { 0, 1 })
        {
            // Ports 0 and 1 hold keys 60 and 61, the two devices 64 and 65. With four different
            // keys on the one synth, the number of sounding notes tells how many inputs still hold
            // theirs.
            const auto message = noteOn (60 + port);
            r.router.handleJackMidi (port, message.getRawData(), (std::size_t) message.getRawDataSize(), 0);
        }
        r.router.handleIncomingMidiMessage ("hw:1", noteOn (64));
        r.router.handleIncomingMidiMessage ("hw:2", noteOn (65));
        // The notes reach the synth when blocks are rendered, so render before counting.
        r.renderPeak (2);
        auto& synth = *r.engine.getAudioSource().getSynth (0);
        ASSERT_EQ (synth.getSoundingNotes(), 4);

        // Port 1 gives up key 61 and hw:2 key 65, leaving 3 each time. hw:3 has sent nothing, so
        // all 4 stay. Play off ends the notes of both kinds of input, leaving 0.
        switch (c.stop)
        {
            case Stop::jackPort:                  r.router.jackMidiPortLeft (1); break;
            case Stop::juceDevice:                r.router.inputStopped ("hw:2"); break;
            case Stop::juceDeviceThatNeverPlayed: r.router.inputStopped ("hw:3"); break;
            case Stop::playSwitch:                r.router.setPlayIncomingMidi (false); break;
        }
        // The note ends also take effect in rendered blocks; counting straight after the stop
        // could still find 4.
        r.renderPeak (2);
        EXPECT_EQ (synth.getSoundingNotes(), c.soundingAfter);
    }
}

TEST (MidiInputRouter, JuceDeviceSwitchedOffAndOnPlaysAgainAsANewInput)
{
    Routed r (allOn);
    auto& synth = *r.engine.getAudioSource().getSynth (0);
    r.router.handleIncomingMidiMessage ("hw:1", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    r.renderPeak (2);
    r.router.inputStopped ("hw:1");
    r.renderPeak (2);
    ASSERT_EQ (synth.getSoundingNotes(), 0);

    // Back again: its new note is its own, and the next stop ends it.
    r.router.handleIncomingMidiMessage ("hw:1", juce::MidiMessage::noteOn (1, 62, (juce::uint8) 100));
    r.renderPeak (2);
    EXPECT_EQ (synth.getSoundingNotes(), 1);
    r.router.inputStopped ("hw:1");
    r.renderPeak (2);
    EXPECT_EQ (synth.getSoundingNotes(), 0);
}
