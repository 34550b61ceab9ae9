#pragma once
// The schedule of a sweep along the axis: items (prepared snapshots) are needed over a
// range of steps (depths while pairs are registered, bands of rows while the mosaic is
// composed), prepared when the sweep reaches their first step and let go after their last,
// so that what is held at once depends on how densely the survey lies, not on its length.
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

// An item is needed at the steps first..last, both included; loaded in order of `first`.
struct LiveRange {
    int first = 0;
    int last = 0;
};

// The most bytes of items needed at one step: the least a sweep must hold.
double peakLiveBytes(const std::vector<LiveRange>& live, const std::vector<double>& bytes,
                     int steps);

// The steps 0..steps-1 cut into runs [start, end) done one after the other, each taking
// as many steps as keeps the items needed in it (first < end and last >= start) within
// `budget` bytes, at most `maxSteps`, and at least one (whose items are held whatever
// they weigh). Items with ranges outside 0..steps-1 are clipped to it.
std::vector<cv::Range> sweepRuns(const std::vector<LiveRange>& live, const std::vector<double>& bytes,
                                 int steps, double budget, int maxSteps);

// Rows per band of a mosaic of `rows` rows, `bytesPerRow` each while composed, of which
// `bandsAtOnce` bands are made side by side within `bandBytes`: enough bands for every one
// made at once to have work, but no thinner than `minRows` (a band is made with rows of
// context on both sides), and within the memory (at least one row).
int bandRowsFor(double bytesPerRow, int rows, double bandBytes, int bandsAtOnce, int minRows);

}  // namespace unroll
