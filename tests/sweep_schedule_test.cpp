// The sweep's schedule against a count made item by item.
#include <gtest/gtest.h>

#include <algorithm>

#include "refine/sweep_schedule.h"

using namespace unroll;

namespace {

// Bytes of the items needed in steps [start, end), counted one by one.
double neededIn(const std::vector<LiveRange>& live, const std::vector<double>& bytes, int start, int end) {
    double sum = 0;
    for (size_t i = 0; i < live.size(); ++i)
        if (live[i].first < end && live[i].last >= start) sum += bytes[i];
    return sum;
}

// Runs cover the steps in order, each within the budget (or one step long) and at most
// maxSteps; the peak is the most needed at one step; on a sliding survey the runs, and so
// what is held, do not grow with its length.
TEST(SweepSchedule, RunsCoverTheStepsWithinTheBudget) {
    cv::RNG rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        const int steps = rng.uniform(1, 60);
        const int items = rng.uniform(0, 80);
        std::vector<LiveRange> live;
        std::vector<double> bytes;
        for (int i = 0; i < items; ++i) {
            const int first = rng.uniform(-2, steps + 2);
            live.push_back({first, first + rng.uniform(0, 6)});
            bytes.push_back(rng.uniform(1, 100));
        }
        const double budget = rng.uniform(50, 600);
        const int maxSteps = rng.uniform(1, 10);
        const std::vector<cv::Range> runs = sweepRuns(live, bytes, steps, budget, maxSteps);
        int at = 0;
        for (const cv::Range& r : runs) {
            ASSERT_EQ(r.start, at);
            ASSERT_GT(r.end, r.start);
            EXPECT_LE(r.size(), maxSteps);
            if (r.size() > 1) {
                EXPECT_LE(neededIn(live, bytes, r.start, r.end), budget);
            }
            // Taking one step more would have passed the budget or maxSteps.
            if (r.end < steps && r.size() < maxSteps) {
                EXPECT_GT(neededIn(live, bytes, r.start, r.end + 1), budget);
            }
            at = r.end;
        }
        EXPECT_EQ(at, steps);
        double peak = 0;
        for (int k = 0; k < steps; ++k) peak = std::max(peak, neededIn(live, bytes, k, k + 1));
        EXPECT_DOUBLE_EQ(peakLiveBytes(live, bytes, steps), peak);
    }
    // A survey sliding along: each item needed for three steps from its own.
    for (int length : {10, 1000}) {
        std::vector<LiveRange> live;
        for (int k = 0; k < length; ++k) live.push_back({k, k + 2});
        const std::vector<double> bytes(live.size(), 10.0);
        EXPECT_DOUBLE_EQ(peakLiveBytes(live, bytes, length), 30.0);
        for (const cv::Range& r : sweepRuns(live, bytes, length, 60.0, 100))
            EXPECT_LE(neededIn(live, bytes, r.start, r.end), 60.0);
    }
}

// Rows per band: every band made at once has work where the memory allows, none thinner
// than the least asked for unless the memory says so, never more rows than the mosaic.
TEST(SweepSchedule, BandRowsShareTheRowsWithinTheMemory) {
    struct Case {
        const char* what;
        double bytesPerRow;
        int rows, bandsAtOnce, minRows;
        double bandBytes;
        int expected;
    };
    const Case cases[] = {
        {"the rows shared out", 100, 1000, 10, 32, 1e9, 100},
        {"no thinner than asked", 100, 100, 10, 32, 1e9, 32},
        {"the memory first", 100, 1000, 10, 32, 10 * 100 * 20.0, 20},
        {"a short mosaic", 100, 5, 10, 32, 1e9, 5},
        {"memory for less than a row", 100, 1000, 10, 32, 10.0, 1},
        {"one band at a time", 100, 1000, 1, 32, 1e9, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bandRowsFor(c.bytesPerRow, c.rows, c.bandBytes, c.bandsAtOnce, c.minRows), c.expected);
    }
}

}  // namespace
