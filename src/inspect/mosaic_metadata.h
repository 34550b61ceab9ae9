#pragma once
// mosaic.json: what a program needs to read the mosaic as a measurement: the depth of its
// first and last row, the angle of its first column and the scales, the files beside it.
#include <string>

#include "inspect/mosaic_description.h"

namespace unroll {

// The names of the files written beside the mosaic, in the output directory.
inline constexpr char kCoverageMaskFile[] = "coverage_mask.png";
inline constexpr char kCoverageTableFile[] = "coverage.csv";
inline constexpr char kGapsTableFile[] = "gaps.csv";
inline constexpr char kQualityImageFile[] = "quality.png";
inline constexpr char kReportFile[] = "report.html";

// The JSON text of mosaic.json, with the format marker of common/mosaic_format.h.
std::string mosaicJson(const MosaicDescription& d);

}  // namespace unroll
