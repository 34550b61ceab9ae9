#pragma once
// What a run needs besides its data: where its files go, where its console lines go,
// the windows it may show and who is told of its progress. Stages read it; none keeps it.
#include <cstddef>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

#include "common/run_files.h"
#include "common/trace.h"
#include "display/display.h"

namespace unroll {

struct TilePlacement;  // mosaic/mosaic_report.h

struct RunContext {
    // Directory the run's logs and images go to; empty means the working directory.
    std::string outputDir;
    // Console lines and problem lines.
    Trace trace;
    // The windows the run opens: real ones when a display is reachable.
    Display display = defaultDisplay();
    // Told how every position of every group was handled, of every singleton, and of
    // the end of every group (its number and size); each may be empty. They are told
    // once the files the run has written so far are in place.
    std::function<void(const TilePlacement&)> tileObserver;
    std::function<void(cv::Point2d)> singletonObserver;
    std::function<void(int groupNumber, size_t positions)> groupObserver;
    // Told of every sidecar the catalogue reads: whether it was loaded or skipped.
    std::function<void(bool loaded)> sidecarObserver;
    // Told when a stage of a run begins, with the steps it has (0 when not known), and
    // after each of its steps. A step may end on a worker thread; the stages call
    // `stepObserver` one call at a time.
    std::function<void(RunStage stage, size_t steps)> stageObserver;
    std::function<void()> stepObserver;

    void beginStage(RunStage stage, size_t steps) const {
        if (stageObserver) stageObserver(stage, steps);
    }
    void stepDone() const {
        if (stepObserver) stepObserver();
    }

    // `name` inside outputDir.
    std::string outputPath(const std::string& name) const { return pathIn(outputDir, name); }
};

}  // namespace unroll
