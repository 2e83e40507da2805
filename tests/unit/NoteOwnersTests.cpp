// Who started each sounding note, against a plain map: a group's end and a scheduler reset end
// exactly the notes they own, at the synth, channel and key they were started on, including the
// last synth, channel and key; and the bookkeeping that lets an owner-less table skip its scan
// never loses a note that still has an owner.
#include "audio/NoteOwners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

using namespace vantorel;

namespace
{
    using Note = std::tuple<int, int, int>;   // synth, channel, key

    struct Owner
    {
        std::uint64_t group;
        bool scheduled;
    };

    std::vector<Note> ended (NoteOwners& owners, std::uint64_t group)
    {
        std::vector<Note> notes;
        owners.endGroup (group, [&] (int synth, int channel, int key) { notes.emplace_back (synth, channel, key); });
        std::sort (notes.begin(), notes.end());
        return notes;
    }

    std::vector<Note> endedScheduled (NoteOwners& owners)
    {
        std::vector<Note> notes;
        owners.endScheduled ([&] (int synth, int channel, int key) { notes.emplace_back (synth, channel, key); });
        std::sort (notes.begin(), notes.end());
        return notes;
    }
}

TEST (NoteOwners, ANoteBelongsToItsLastStarterAndAnUnscheduledUngroupedStartFreesIt)
{
    NoteOwners owners (2);
    owners.noteStarted (1, 15, 127, 7, false);      // a host's note in group 7 (sent directly)
    owners.noteStarted (1, 15, 127, 8, true);       // started again by a scheduled note of group 8
    owners.noteStarted (0, 0, 0, 7, true);
    owners.noteStarted (0, 9, 64, 7, true);
    owners.noteStarted (0, 9, 64, 0, false);        // played again from a keyboard: nobody's now

    EXPECT_EQ (ended (owners, 7), (std::vector<Note> { { 0, 0, 0 } }));
    EXPECT_EQ (ended (owners, 7), std::vector<Note> {}) << "ended notes are forgotten";
    EXPECT_EQ (endedScheduled (owners), (std::vector<Note> { { 1, 15, 127 } }));
    EXPECT_EQ (ended (owners, 8), std::vector<Note> {});
}

TEST (NoteOwners, AnyMixOfStartsEndsAndGroupEndsMatchesAMap)
{
    // Edges of every coordinate, a few groups; group 0 is "no group".
    const int numSynths = 3;
    const int channels[] { 0, 7, 15 }, keys[] { 0, 60, 127 };
    NoteOwners owners (numSynths);
    std::map<Note, Owner> model;
    std::mt19937 random (20240611);

    const auto expectedEnds = [&model] (auto&& matches)
    {
        std::vector<Note> notes;
        for (auto it = model.begin(); it != model.end();)
        {
            if (matches (it->second))
            {
                notes.push_back (it->first);
                it = model.erase (it);
            }
            else
            {
                ++it;
            }
        }
        return notes;
    };

    for (int step = 0; step < 20000; ++step)
    {
        const Note note { (int) (random() % numSynths), channels[random() % 3], keys[random() % 3] };
        const auto [synth, channel, key] = note;
        const auto action = random() % 100;
        if (action < 50)
        {
            const std::uint64_t group = random() % 4;
            const bool scheduled = random() % 2 == 0;
            owners.noteStarted (synth, channel, key, group, scheduled);
            if (group != 0 || scheduled)
                model[note] = { group, scheduled };
            else
                model.erase (note);
        }
        else if (action < 80)
        {
            owners.noteEnded (synth, channel, key);
            model.erase (note);
        }
        else if (action < 95)
        {
            const std::uint64_t group = 1 + random() % 3;
            ASSERT_EQ (ended (owners, group), expectedEnds ([group] (const Owner& o) { return o.group == group; }))
                << "step " << step << ", group " << group;
        }
        else if (action < 99)
        {
            ASSERT_EQ (endedScheduled (owners), expectedEnds ([] (const Owner& o) { return o.scheduled; })) << "step " << step;
        }
        else
        {
            owners.clear();
            model.clear();
        }
    }

    EXPECT_EQ (endedScheduled (owners), expectedEnds ([] (const Owner& o) { return o.scheduled; }));
    for (std::uint64_t group = 1; group < 4; ++group)
        EXPECT_EQ (ended (owners, group), expectedEnds ([group] (const Owner& o) { return o.group == group; }));
    EXPECT_TRUE (model.empty()) << "only notes of a group or of the scheduler have an owner";
}
