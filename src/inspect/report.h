#pragma once
// report.html: one page that a person reads instead of the console trace: the mosaic's
// overview under depth and azimuth rulers, coverage along the depth, the residuals of the
// pairs, the gaps and the counts. Self-contained: the overview is embedded, the plots are
// inline SVG, nothing is fetched.
#include <string>
#include <vector>

#include "inspect/coverage.h"
#include "inspect/mosaic_description.h"

namespace unroll {

// `text` with &, <, >, " and ' written as entities, and bytes that are not printable
// ASCII written as \xNN, so that any file name is shown as plain text.
std::string htmlEscape(const std::string& text);

// 1, 2 or 5 times a power of ten, the smallest at least `span`.
double niceStep(double span);

// A ruler's mark: where it lies on the overview (pixels along the ruler) and its value.
struct RulerTick {
    double position = 0.0;
    double value = 0.0;
};

// Where a depth lies down an overview of `overviewRows` rows, and an angle across one of
// `overviewCols` columns (negative when the angle is off a partial arc): the centre of row
// 0 at depthFirstRow, that of the last row at depthLastRow.
double overviewRowOfDepth(const MosaicDescription& d, int overviewRows, double depth);
double overviewColumnOfAzimuth(const MosaicDescription& d, int overviewCols, double degrees);

// Round depths and angles along the rulers, about one mark per `spacing` overview pixels.
std::vector<RulerTick> depthTicks(const MosaicDescription& d, int overviewRows, double spacing = 60);
std::vector<RulerTick> azimuthTicks(const MosaicDescription& d, int overviewCols, double spacing = 80);

// Base64 of `bytes`, for a data URL.
std::string base64(const std::vector<unsigned char>& bytes);

// The page. `overviewPng` is the overview as PNG bytes (empty: the page says it is
// missing), of `overviewSize` pixels.
std::string reportHtml(const MosaicDescription& d, const CoverageSummary& coverage,
                       const std::vector<unsigned char>& overviewPng, cv::Size overviewSize);

}  // namespace unroll
