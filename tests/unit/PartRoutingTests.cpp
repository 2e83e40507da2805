// Which part of a parted synth plays each message: the rules that keep a split synth sounding
// as one would, checked message by message against a table.
#include "synths/PartRouting.h"
#include "MidiEvents.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <utility>

using namespace vantorel;

using namespace TestEngine;

namespace
{
    /** Four parts whose loads the test sets, sounding the keys the test says. */
    struct FakeParts : PartRouting::Parts
    {
        std::array<int, 4> loads {};
        std::set<std::pair<int, int>> sounding[4];

        int partLoad (int part) const noexcept override { return loads[(std::size_t) part]; }
        bool partSoundsKey (int part, int channel, int key) const noexcept override
        {
            return sounding[part].count ({ channel, key }) > 0;
        }
    };

    ExtendedMidiMessage cc (int controller, int value, int channel = 0)
    {
        return ExtendedMidiMessage::controlChangeFor (channel, controller, value);
    }

    constexpr int every = PartRouting::everyPart;
}

TEST (PartRouting, NotesGoToTheLeastLoadedPartAndTheirNoteOffsFollowThem)
{
    PartRouting routing (4);
    FakeParts parts;
    parts.loads = { 5, 2, 7, 2 };
    EXPECT_EQ (routing.route (noteOn (60), parts), 1) << "the first of the least loaded";
    parts.loads = { 5, 9, 7, 2 };
    EXPECT_EQ (routing.route (noteOn (64), parts), 3);
    EXPECT_EQ (routing.route (noteOff (60), parts), 1);
    EXPECT_EQ (routing.route (noteOff (64), parts), 3);
    EXPECT_EQ (routing.route (noteOff (70), parts), every) << "a key never played";
    EXPECT_EQ (routing.route (noteOn (60, 0), parts), 1) << "velocity 0 is a note-off";
}

TEST (PartRouting, EverythingButNotesGoesToEveryPart)
{
    PartRouting routing (4);
    FakeParts parts;
    const ExtendedMidiMessage messages[] {
        cc (7, 100), cc (64, 127), { 0xc3, 40, 0, 0 }, { 0xe1, 0, 80, 0 }, { 0xd0, 50, 0, 0 }, { 0xa0, 60, 30, 0 }, { 0xf8, 0, 0, 0 },
    };
    for (const auto& message : messages)
        EXPECT_EQ (routing.route (message, parts), every) << message.toMidiMessage().getDescription();
}

TEST (PartRouting, AKeyStaysInItsPartWhileItSounds)
{
    // Struck again while held, while a pedal holds it, or while it rings on after its note-off:
    // FluidSynth releases the old voices of a key, or restarts their release, only where they are.
    struct Case { const char* name; bool pedal; bool ringing; bool staysPut; };
    const Case cases[] {
        { "released and silent", false, false, false },
        { "held by the sustain pedal", true, false, true },
        { "ringing on in its release", false, true, true },
    };
    for (const auto& c : cases)
    {
        PartRouting routing (4);
        FakeParts parts;
        parts.loads = { 0, 1, 1, 1 };
        ASSERT_EQ (routing.route (noteOn (60), parts), 0);
        parts.loads = { 9, 1, 1, 1 };
        EXPECT_EQ (routing.route (noteOn (60), parts), 0) << c.name << ": struck again while held";
        if (c.pedal)
            routing.route (cc (64, 127), parts);
        routing.route (noteOff (60), parts);
        if (c.ringing)
            parts.sounding[0].insert ({ 0, 60 });
        EXPECT_EQ (routing.route (noteOn (60), parts) == 0, c.staysPut) << c.name;
    }

    PartRouting routing (4);
    FakeParts parts;
    routing.route (cc (64, 127), parts);
    routing.route (noteOn (62), parts);
    routing.route (noteOff (62), parts);
    routing.route (cc (64, 0), parts);
    parts.loads = { 9, 0, 1, 1 };
    EXPECT_EQ (routing.route (noteOn (62), parts), 1) << "the pedal let go of it";
}

TEST (PartRouting, ChannelsWhoseNotesActOnEachOtherStayWholeAndDrumMuteGroupsTogether)
{
    struct Case { const char* name; ExtendedMidiMessage first; bool whole; };
    const Case cases[] {
        { "portamento on", cc (65, 127), true },
        { "portamento off", cc (65, 0), false },
        { "legato pedal", cc (68, 127), true },
        { "portamento control", cc (84, 60), true },
        { "mono mode", cc (126, 1), true },
        { "volume", cc (7, 90), false },
    };
    for (const auto& c : cases)
    {
        PartRouting routing (4);
        FakeParts parts;
        routing.route (c.first, parts);
        parts.loads = { 3, 0, 3, 3 };
        const int first = routing.route (noteOn (60), parts);
        parts.loads = { 0, 3, 3, 3 };
        const int second = routing.route (noteOn (67), parts);
        EXPECT_EQ (first == second, c.whole) << c.name;
    }

    // A drum kit's mute groups: a new hi-hat cuts the one that sounds, so it goes where that one
    // sounds; other drums are split like notes.
    PartRouting routing (4);
    routing.setDrumChannel (9, true);
    FakeParts parts;
    parts.loads = { 3, 3, 0, 3 };
    EXPECT_EQ (routing.route (noteOn (42, 100, 0, 9), parts), 2);
    routing.route (noteOff (42, 9), parts);
    parts.sounding[2].insert ({ 9, 42 });
    parts.loads = { 0, 3, 9, 3 };
    EXPECT_EQ (routing.route (noteOn (46, 100, 0, 9), parts), 2) << "the open hi-hat cuts the closed one in the same part";
    EXPECT_EQ (routing.route (noteOn (36, 100, 0, 9), parts), 0) << "a kick is split as notes are";
    EXPECT_EQ (routing.route (noteOn (44, 100, 0, 8), parts), 0) << "on a melodic channel 44 is a note like any other";
    routing.route (noteOff (46, 9), parts);
    parts.sounding[2].clear();
    EXPECT_EQ (routing.route (noteOn (44, 100, 0, 9), parts), 0) << "no hi-hat sounds any more";
}
