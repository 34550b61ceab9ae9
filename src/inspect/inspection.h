#pragma once
// The files an inspector reads beside the mosaic, written into the run's output directory
// from its description alone: mosaic.json, coverage_mask.png, coverage.csv, gaps.csv,
// quality.png and report.html. Each is written whole or not at all.
#include <string>
#include <vector>

#include "common/run_context.h"
#include "inspect/coverage.h"
#include "inspect/mosaic_description.h"

namespace unroll {

struct InspectionOptions {
    CoverageOptions coverage;
};

struct InspectionReport {
    bool complete = false;
    std::string problem;             // one line, when not complete
    std::vector<std::string> files;  // the names written, in order
};

// Whether `name` (no directory) is one of the files written here.
bool isInspectionOutput(const std::string& name);

// Writes the files in the order above, the mosaic (d.imageFile, already in the output
// directory, or its tiled TIFF d.pyramidFile where there is one) read a band at a time for
// its overview, on a thread of its own while the coverage is written. The first file that
// cannot be written
// ends the writing with one problem line through the trace; what was written stays. A
// mosaic.json that is not this tool's (it lacks the format marker) is never replaced: a
// sidecar of that name is an input. Prints one line naming the files. Never throws.
InspectionReport writeInspection(const MosaicDescription& d, const RunContext& context,
                                 const InspectionOptions& options = {});

}  // namespace unroll
