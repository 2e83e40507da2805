// The stall decision on a clock of the test's own: a device that asks for no block for four
// periods or 100 ms (whichever is longer) is stalled, once; a new start is watched afresh but
// the stall lasts until blocks flow; reopenings that bring nothing are asked for less and less often.
#include "devices/DeviceWatchdog.h"

#include <gtest/gtest.h>

using namespace vantorel;

namespace
{
    using Change = StallDetector::Change;

    /** Looks every 20 ms from `from` to `to` (ms) with the counts as given; the first change other than none. */
    struct Looks
    {
        StallDetector& detector;
        std::uint64_t starts = 1, blocks = 0;
        double periodMs;

        std::pair<Change, double> lookUntil (double from, double to, bool blocksFlow)
        {
            for (double now = from; now <= to; now += 20.0)
            {
                if (blocksFlow)
                    ++blocks;
                if (const auto change = detector.look (starts, blocks, periodMs, now); change != Change::none)
                    return { change, now };
            }
            return { Change::none, to };
        }
    };
}

TEST (StallDetector, StallsAfterFourPeriodsOrATenthOfASecondWhicheverIsLonger)
{
    struct Case { double periodMs; double bound; };
    // 256 samples at 48 kHz, 1024 at 48 kHz (four periods under 100 ms), 2048 at 48 kHz.
    for (const auto& c : { Case { 5.333, 100.0 }, Case { 21.333, 100.0 }, Case { 42.667, 170.668 } })
    {
        SCOPED_TRACE ("period " + std::to_string (c.periodMs) + " ms");
        const double bound = c.bound;
        EXPECT_NEAR (StallDetector::boundMs (c.periodMs), bound, 1e-9);

        StallDetector detector;
        Looks run { detector, 1, 0, c.periodMs };
        EXPECT_EQ (run.lookUntil (0, 2000, true).first, Change::none) << "blocks flowing";
        const auto [change, at] = run.lookUntil (2020, 4000, false);
        EXPECT_EQ (change, Change::stalled);
        EXPECT_GT (at - 2000, bound);
        EXPECT_LE (at - 2000, bound + 20.0);
        EXPECT_TRUE (detector.isStalled());

        // Blocks again, on the same start: flowing, and watched as before.
        const auto [back, backAt] = run.lookUntil (at + 20, at + 100, true);
        EXPECT_EQ (back, Change::flowing);
        EXPECT_FALSE (detector.isStalled());
        EXPECT_EQ (run.lookUntil (backAt + 20, backAt + 2000, true).first, Change::none);
    }
}

TEST (StallDetector, ANewStartIsWatchedAfreshAndTheStallLastsUntilBlocksFlow)
{
    StallDetector detector;
    Looks run { detector, 1, 0, 5.333 };
    run.lookUntil (0, 100, true);
    ASSERT_EQ (run.lookUntil (120, 1000, false).first, Change::stalled);

    // Reopened: nothing is said at the start, and nothing while the new start brings no block
    // until the first retry is due, then less and less often.
    ++run.starts;
    std::vector<double> retries;
    double last = 1000;
    for (double now = 1020; now < 20000; now += 20)
        if (const auto change = detector.look (run.starts, run.blocks, 5.333, now); change != Change::none)
        {
            EXPECT_EQ (change, Change::stillStalled);
            retries.push_back (now - last);
            last = now;
        }
    ASSERT_GE (retries.size(), 4u);
    EXPECT_GT (retries[0], StallDetector::firstRetryMs);
    for (size_t i = 1; i < retries.size(); ++i)
        EXPECT_GE (retries[i], std::min (1.8 * retries[i - 1], StallDetector::maximumRetryMs)) << i;
    EXPECT_LE (retries.back(), StallDetector::maximumRetryMs + 20);
    EXPECT_TRUE (detector.isStalled());

    // Yet another start, whose blocks flow: the stall is over.
    ++run.starts;
    EXPECT_EQ (detector.look (run.starts, run.blocks, 5.333, 20000), Change::none);
    EXPECT_EQ (detector.look (run.starts, run.blocks + 1, 5.333, 20020), Change::flowing);
    EXPECT_FALSE (detector.isStalled());
}

TEST (StallDetector, NoDeviceEndsTheStallAndTheNextDeviceIsWatchedFromItsStart)
{
    StallDetector detector;
    Looks run { detector, 1, 0, 5.333 };
    ASSERT_EQ (run.lookUntil (0, 1000, false).first, Change::stalled);
    detector.idle();
    EXPECT_FALSE (detector.isStalled());
    // The same counts again (a device that starts slowly): a whole bound before it counts.
    EXPECT_EQ (detector.look (run.starts, run.blocks, 5.333, 5000), Change::none);
    EXPECT_EQ (detector.look (run.starts, run.blocks, 5.333, 5100), Change::none);
    EXPECT_EQ (detector.look (run.starts, run.blocks, 5.333, 5101), Change::stalled);
}

TEST (StallDetector, BlocksFarFasterThanTheDevicesClockAreAStallToo)
{
    // JUCE's ALSA thread once PipeWire's daemon behind the plugin is gone: it calls for block
    // after block without waiting. A device that catches up a few periods at once is no stall.
    StallDetector detector;
    std::uint64_t blocks = 0;
    const double period = 5.333;
    double now = 0;
    for (; now < 1000; now += 20)
    {
        blocks += (now == 500 ? 8 : 4);   // real time (3.75 a look), and one catching up
        ASSERT_EQ (detector.look (1, blocks, period, now), Change::none) << now;
    }
    Change change = Change::none;
    for (; now < 1300 && change == Change::none; now += 20)
        change = detector.look (1, blocks += 200, period, now);
    EXPECT_EQ (change, Change::stalled);
    EXPECT_LE (now, 1000 + StallDetector::raceWindowMs + 40);
    EXPECT_TRUE (detector.isStalled());

    // Reopened, at its clock again: flowing.
    EXPECT_EQ (detector.look (2, blocks, period, now), Change::none);
    EXPECT_EQ (detector.look (2, blocks + 4, period, now + 20), Change::flowing);
}
