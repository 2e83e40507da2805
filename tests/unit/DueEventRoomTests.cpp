// The audio thread's room of due events against a plain model: a list kept in time order where
// equal times keep their arrival order, taking events only while it has room.
#include "audio/DueEventRoom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace vantorel;

namespace
{
    /** Every event's group is its arrival number, so that order and identity both show. */
    ScheduledEvent arrival (double time, std::uint64_t number)
    {
        return ScheduledEvent::make (ScheduledEvent::Type::None, time, 0, number);
    }

    std::vector<std::uint64_t> numbersOf (const std::vector<ScheduledEvent>& events)
    {
        std::vector<std::uint64_t> numbers;
        for (const auto& e : events)
            numbers.push_back (e.group);
        return numbers;
    }
}

TEST (DueEventRoom, KeepsTimeOrderAndArrivalOrderForEqualTimes)
{
    DueEventRoom room (4);
    const auto event = [] (double time, const char* text) { return ScheduledEvent::ShortString (time, 0, 0, text); };
    for (const auto& e : { event (30, "c"), event (10, "a"), event (30, "d"), event (10, "b") })
        EXPECT_TRUE (room.insert (e));
    EXPECT_TRUE (room.isFull());
    EXPECT_FALSE (room.insert (event (5, "x"))) << "full: nothing taken, nothing lost";

    room.popFront();
    room.popFront();
    EXPECT_TRUE (room.insert (event (20, "m"))) << "room freed at the front is used again";
    EXPECT_TRUE (room.insert (event (40, "z")));

    std::string order;
    room.clear ([&] (ScheduledEvent& e) { order += e.shortText; });
    EXPECT_EQ (order, "mcdz");
    EXPECT_TRUE (room.isEmpty());
}

TEST (DueEventRoom, AnyMixOfArrivalsAndTakesMatchesAStableTimeOrder)
{
    // Few distinct times, so that equal times are common; arrivals earlier than the front, at
    // the end and in between; takes that free room at the front, which arrivals at a full end
    // then use. A capacity of 0 still holds one event.
    for (const std::size_t capacity : { 0, 1, 2, 3, 8, 64 })
    {
        const auto room = std::max<std::size_t> (capacity, 1);
        DueEventRoom due (capacity);
        std::vector<ScheduledEvent> model;
        std::mt19937 random ((unsigned) capacity + 1);
        std::uint64_t arrivals = 0;

        for (int step = 0; step < 20000; ++step)
        {
            if (random() % 5 < 3)
            {
                const auto event = arrival ((double) (random() % 6), ++arrivals);
                const bool hasRoom = model.size() < room;
                ASSERT_EQ (due.insert (event), hasRoom) << "capacity " << capacity << ", step " << step;
                if (hasRoom)
                    model.insert (std::upper_bound (model.begin(), model.end(), event.time,
                                                    [] (double time, const ScheduledEvent& e) { return time < e.time; }),
                                  event);
            }
            else if (! model.empty())
            {
                ASSERT_FALSE (due.isEmpty());
                ASSERT_EQ (due.front().group, model.front().group) << "capacity " << capacity << ", step " << step;
                ASSERT_EQ (due.front().time, model.front().time);
                due.popFront();
                model.erase (model.begin());
            }
            ASSERT_EQ (due.size(), model.size());
            ASSERT_EQ (due.isEmpty(), model.empty());
            ASSERT_EQ (due.isFull(), model.size() == room);
        }

        std::vector<ScheduledEvent> rest;
        due.clear ([&] (ScheduledEvent& e) { rest.push_back (e); });
        EXPECT_EQ (numbersOf (rest), numbersOf (model)) << "capacity " << capacity << ": clear hands out the rest, earliest first";
        EXPECT_TRUE (due.isEmpty());

        // Cleared, the whole room is there again.
        for (std::size_t i = 0; i < room; ++i)
            EXPECT_TRUE (due.insert (arrival (1.0, ++arrivals)));
        EXPECT_TRUE (due.isFull());
    }
}
