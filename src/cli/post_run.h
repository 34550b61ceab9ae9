#pragma once
// What runs after the mosaic is written: each step writes more beside it (descriptions,
// viewers) from what the run leaves. A new output is one row of postRunSteps().
#include <functional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "cli/options.h"
#include "common/run_context.h"
#include "mosaic/mosaic_report.h"
#include "refine/refine.h"

namespace unroll {

// What a run whose mosaic is in place leaves for the steps after it. One of the reports
// is set, that of the method that ran.
struct FinishedRun {
    const CliOptions& options;
    const Catalogue& catalogue;
    const RunContext& context;  // its output directory, trace and problem lines
    const MosaicReport* greedy = nullptr;
    const RefineReport* refined = nullptr;
};

// What a step did: the names of the files it wrote into the output directory, for the
// summary, and the problem that fails the run (empty when none), which the front end
// states; a problem the run goes on after is a problem line of the context's trace.
struct PostRunResult {
    std::vector<std::string> files;
    std::string problem;
    std::string page;  // a page for the user to open (its path), when the step wrote one
};

struct PostRunStep {
    const char* name;
    // Does what the step does for this run, or nothing when the run is not one it serves.
    std::function<PostRunResult(const FinishedRun& run)> run;
};

// Every step, in the order they run; each counts as one step of the outputs stage.
const std::vector<PostRunStep>& postRunSteps();

}  // namespace unroll
