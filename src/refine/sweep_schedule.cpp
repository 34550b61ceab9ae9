/*
 * Plans a sweep from the step ranges over which items are held. Both the peak and the cutting into
 * runs start from the same per-step totals of bytes arriving and leaving, so one pass over the
 * steps replaces looking at each item again. The band height is plain arithmetic and shares no
 * state with them.
 */
#include "refine/sweep_schedule.h"

#include <algorithm>

namespace unroll {

namespace {

// Bytes of the items whose first step is k, and of those whose last step is k.
void startsAndEnds(const std::vector<LiveRange>& live, const std::vector<double>& bytes,
                   int steps, std::vector<double>& starts, std::vector<double>& ends) {
    starts.assign(static_cast<size_t>(steps) + 1, 0.0);
    ends.assign(static_cast<size_t>(steps) + 1, 0.0);
    for (size_t i = 0; i < live.size(); ++i) {
        const int first = std::max(0, live[i].first), last = std::min(steps - 1, live[i].last);
        // Empty ranges, and ranges wholly outside the steps, end up here after clipping and count
        // nowhere.
        if (last < first) continue;
        starts[first] += bytes[i];
        ends[last] += bytes[i];
    }
}

}  // namespace

double peakLiveBytes(const std::vector<LiveRange>& live, const std::vector<double>& bytes,
                     int steps) {
    std::vector<double> starts, ends;
    startsAndEnds(live, bytes, steps, starts, ends);
    double now = 0.0, peak = 0.0;
    for (int k = 0; k < steps; ++k) {
        now += starts[k];
        // Taken before the step's ends are subtracted, since an item is still held at its last
        // step.
        peak = std::max(peak, now);
        now -= ends[k];
    }
    return peak;
}

std::vector<cv::Range> sweepRuns(const std::vector<LiveRange>& live, const std::vector<double>& bytes,
                                 int steps, double budget, int maxSteps) {
    std::vector<double> starts, ends;
    startsAndEnds(live, bytes, steps, starts, ends);
    std::vector<cv::Range> runs;
    double atStart = 0.0;  // bytes needed at the run's first step
    for (int start = 0; start < steps;) {
        atStart += starts[start];
        double weight = atStart;
        int end = start + 1;
        // Weight only grows: an item ending inside the run still counts. Three one-step items of 4
        // bytes with budget 8 give [0, 2) and [2, 3).
        while (end < steps && end - start < std::max(1, maxSteps) && weight + starts[end] <= budget)
            weight += starts[end++];
        runs.emplace_back(start, end);
        // Needed at `end`: what was needed at the start, joined since, not yet let go.
        for (int k = start; k < end; ++k) {
            atStart -= ends[k];
            // The first step's starts were already added on entering the run.
            if (k > start) atStart += starts[k];
        }
        start = end;
    }
    return runs;
}

int bandRowsFor(double bytesPerRow, int rows, double bandBytes, int bandsAtOnce, int minRows) {
    const double at = std::max(1, bandsAtOnce);
    const double fit = std::floor(bandBytes / at / std::max(bytesPerRow, 1.0));
    const double even = std::ceil(std::max(rows, 1) / at);
    // Memory beats minRows: fit 200, even 250, minRows 300 gives 200.
    const double wanted = std::min(fit, std::max(static_cast<double>(minRows), even));
    return static_cast<int>(std::max(1.0, std::min(wanted, static_cast<double>(std::max(rows, 1)))));
}

}  // namespace unroll
