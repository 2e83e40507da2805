// Dropouts read from the times blocks begin, on a clock of the test's own: only a block that
// begins longer after the one before than the device's whole buffer lasts counts, once; blocks
// on time, late ones the buffer covers and the first block of a start count nothing.
#include "devices/BlockGapCounter.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vantorel;

namespace
{
    /** The count after blocks beginning at these times (ms), for a buffer lasting bufferMs. */
    int dropoutsAfter (double bufferMs, const std::vector<double>& blockTimes)
    {
        BlockGapCounter counter;
        counter.restart (bufferMs);
        for (const double time : blockTimes)
            counter.blockBegins (time);
        return counter.getCount();
    }
}

TEST (BlockGapCounter, CountsOnlyTheGapsTheWholeBufferCouldNotCover)
{
    // Four periods of 256 at 48 kHz: the buffer lasts 21.33 ms.
    const double buffer = 4 * 256 / 48.0;
    struct Case { const char* what; std::vector<double> times; int dropouts; };
    const Case cases[] {
        { "blocks on time", { 0, 5.33, 10.67, 16, 21.33 }, 0 },
        { "a burst after a late block the buffer covered", { 0, 5.33, 26, 26.1, 26.2, 26.3 }, 0 },
        { "a gap longer than the buffer", { 0, 5.33, 30, 35.33 }, 1 },
        { "two such gaps", { 0, 40, 45, 100 }, 2 },
        { "the first block of a start, whenever it comes", { 5000, 5005.33 }, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (dropoutsAfter (buffer, c.times), c.dropouts) << c.what;
}

TEST (BlockGapCounter, ADeviceThatCountsItsOwnIsNotWatchedAndARestartCountsAfresh)
{
    EXPECT_EQ (dropoutsAfter (0.0, { 0, 1000, 5000 }), 0);

    BlockGapCounter counter;
    counter.restart (20.0);
    counter.blockBegins (0);
    counter.blockBegins (50);
    ASSERT_EQ (counter.getCount(), 1);
    counter.restart (20.0);
    EXPECT_EQ (counter.getCount(), 0);
    counter.blockBegins (100);   // long after the last block of the earlier start
    EXPECT_EQ (counter.getCount(), 0);
}
