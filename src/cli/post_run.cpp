#include "cli/post_run.h"

#include "inspect/inspection.h"

namespace unroll {

namespace {

// Beside a refined mosaic: its description, coverage, quality and report.
PostRunResult writeInspectionFiles(const FinishedRun& run) {
    if (run.refined == nullptr || run.refined->description.width == 0) return {};
    InspectionOptions inspect;
    inspect.coverage.intervalUnits = run.options.coverageIntervalUnits;
    InspectionReport written = writeInspection(run.refined->description, run.context, inspect);
    return {written.files, written.problem};
}

}  // namespace

const std::vector<PostRunStep>& postRunSteps() {
    static const std::vector<PostRunStep> steps = {
        {"inspection", writeInspectionFiles},
    };
    return steps;
}

}  // namespace unroll
