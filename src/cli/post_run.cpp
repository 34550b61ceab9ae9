#include "cli/post_run.h"

#include <filesystem>

#include "common/threads.h"
#include "inspect/inspection.h"
#include "inspect/mosaic_metadata.h"
#include "inspect/viewer.h"

namespace unroll {

namespace {

bool describedMosaic(const FinishedRun& run) {
    return run.refined != nullptr && run.refined->description.width > 0;
}

// The viewer's image library starts threads of its own, with the system's default stacks
// unless told: a stack limit of a gigabyte would leave room for few of them.
constexpr unsigned long kViewerThreadStack = 8ul << 20;

// Beside a refined mosaic: its description, coverage, quality and report.
PostRunResult writeInspectionFiles(const FinishedRun& run) {
    if (!describedMosaic(run)) return {};
    const SmallThreadStacks stacks(kViewerThreadStack);
    InspectionOptions inspect;
    inspect.coverage.intervalUnits = run.options.coverageIntervalUnits;
    InspectionReport written = writeInspection(run.refined->description, run.context, inspect);
    return {written.files, written.problem, ""};
}

// The viewer of the refined mosaic, with the coverage and quality pictures as layers. A
// machine without the viewer's script library gets one line saying how to install it,
// and the run stands; a viewer that cannot be written fails the run.
PostRunResult writeViewerFolder(const FinishedRun& run) {
    if (!describedMosaic(run)) return {};
    const RunContext& context = run.context;
    const MosaicDescription& d = run.refined->description;
    const std::vector<ViewerLayer> layers = {
        {"coverage", "coverage", context.outputPath(kCoverageMaskFile), ViewerLayer::Kind::Coverage, true},
        {"quality", "pair residuals", context.outputPath(kQualityImageFile), ViewerLayer::Kind::Picture,
         false},
    };
    const SmallThreadStacks stacks(kViewerThreadStack);
    const ViewerReport viewer =
        writeViewer(d, context.outputPath(d.imageFile), layers, context.outputDir);
    PostRunResult result;
    if (viewer.written) {
        result.files.push_back(kViewerFolder);
        result.page = (std::filesystem::path(viewer.directory) / "index.html").string();
        if (!viewer.problem.empty()) context.trace.problem(viewer.problem);
        return result;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(installedOpenSeadragonDir(), ec)) {
        context.trace.problem(viewer.problem);
        return result;
    }
    result.problem = viewer.problem;
    return result;
}

}  // namespace

const std::vector<PostRunStep>& postRunSteps() {
    static const std::vector<PostRunStep> steps = {
        {"inspection", writeInspectionFiles},
        {"viewer", writeViewerFolder},
    };
    return steps;
}

}  // namespace unroll
