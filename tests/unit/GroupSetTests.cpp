// The audio thread's fixed-room set of group ids against std::set. Small tables make every probe
// run long and wrap past the last slot, so a deletion that shifts the wrong member back (or none)
// makes a member unfindable or an erased id come back.
#include "util/GroupSet.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

using namespace vantorel;

TEST (GroupSet, HoldsOneIdFewerThanItsSlotsAndRefusesOnlyNewIdsWhenFull)
{
    for (const std::size_t slots : { 2, 8, 4096 })
    {
        GroupSet set (slots);
        const auto holds = slots - 1;   // one slot stays empty so that every lookup ends
        for (std::uint64_t id = 1; id <= holds; ++id)
            ASSERT_TRUE (set.insert (id * 1000003)) << slots << " slots, id " << id;
        EXPECT_EQ (set.size(), holds);

        EXPECT_FALSE (set.insert (7)) << slots << " slots: a new id finds no room";
        EXPECT_FALSE (set.contains (7));
        EXPECT_TRUE (set.insert (1000003)) << "a member is still a member";
        EXPECT_EQ (set.size(), holds);

        set.erase (1000003);
        EXPECT_FALSE (set.contains (1000003));
        EXPECT_TRUE (set.insert (7)) << "an erased member's room is used again";
        for (std::uint64_t id = 2; id <= holds; ++id)
            ASSERT_TRUE (set.contains (id * 1000003)) << slots << " slots, id " << id;

        set.clear();
        EXPECT_EQ (set.size(), 0u);
        EXPECT_FALSE (set.contains (7));
        EXPECT_TRUE (set.insert (1000003));
    }
}

TEST (GroupSet, GroupZeroIsNeverAMember)
{
    GroupSet set (8);
    EXPECT_FALSE (set.insert (0));
    EXPECT_FALSE (set.contains (0));
    set.erase (0);
    EXPECT_EQ (set.size(), 0u);

    ASSERT_TRUE (set.insert (5));
    set.erase (0);
    EXPECT_TRUE (set.contains (5));
    EXPECT_EQ (set.size(), 1u);
}

TEST (GroupSet, AnyMixOfInsertsAndErasesMatchesASet)
{
    for (const std::size_t slots : { 4, 16, 64 })
    {
        // Consecutive ids as hosts use them, ids far apart, and the largest one.
        std::vector<std::uint64_t> ids;
        for (std::uint64_t id = 1; id <= slots * 2; ++id)
            ids.push_back (id);
        for (std::uint64_t k = 1; k <= slots; ++k)
            ids.push_back ((k << 40) + k * 977);
        ids.push_back (~std::uint64_t { 0 });

        GroupSet set (slots);
        std::set<std::uint64_t> model;
        std::mt19937 random ((unsigned) slots);
        for (int step = 0; step < 20000; ++step)
        {
            const auto id = ids[random() % ids.size()];
            const auto action = random() % 100;
            if (action < 55)
            {
                const bool fits = model.count (id) > 0 || model.size() + 1 < slots;
                ASSERT_EQ (set.insert (id), fits) << slots << " slots, step " << step;
                if (fits)
                    model.insert (id);
            }
            else if (action < 99)
            {
                set.erase (id);
                model.erase (id);
            }
            else
            {
                set.clear();
                model.clear();
            }

            ASSERT_EQ (set.size(), model.size()) << slots << " slots, step " << step;
            for (const auto member : ids)
                ASSERT_EQ (set.contains (member), model.count (member) > 0) << slots << " slots, step " << step << ", id " << member;
        }
    }
}
