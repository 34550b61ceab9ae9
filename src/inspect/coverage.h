#pragma once
// Where the mosaic's rows and columns lie on the wall, and which of its pixels some tile
// imaged: computed from the footprints alone, a band of rows at a time, so that a mosaic
// of millions of rows is never held whole.
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "inspect/mosaic_description.h"

namespace unroll {

// Depth of a row and azimuth of a column. Row r's centre lies at depthFirstRow + r /
// pixelsPerUnit (fractional rows in between; r - 0.5 is its top edge); column c's centre at
// azimuthColumn0Deg + c / pixelsPerDegree, reduced to [0, 360).
double depthOfRow(const MosaicDescription& d, double row);
double rowOfDepth(const MosaicDescription& d, double depth);
double azimuthOfColumn(const MosaicDescription& d, double column);

// The rows firstRow .. firstRow + rows - 1 of the coverage mask (clipped to the mosaic):
// 8-bit, the mosaic's width, 255 where a footprint covers the pixel's centre and 0 where
// none does. A footprint is its tile turned by its roll about the tile's centre; tile
// pixel u covers the mosaic pixels whose centres map within half a pixel of it. On a full
// turn a footprint that runs past either side continues at the other.
cv::Mat coverageRows(const MosaicDescription& d, int firstRow, int rows);

// The covered share of one depth interval [depthFrom, depthTo) of the mosaic's rows.
struct DepthCoverage {
    double depthFrom = 0.0, depthTo = 0.0;
    long long pixels = 0, covered = 0;
    double fraction() const { return pixels > 0 ? static_cast<double>(covered) / pixels : 0.0; }
};

// A connected region that no tile imaged (4-neighbours; on a full turn column 0 and the
// last column are neighbours). Rows and columns are the mosaic's, inclusive; on a full turn
// the columns run from `firstColumn` through `columns` columns, past the seam if need be.
struct CoverageGap {
    int firstRow = 0, lastRow = 0;
    int firstColumn = 0, columns = 0;
    long long area = 0;  // pixels
    // Where it meets the mosaic's edge: its top or bottom row, or the sides of a partial arc.
    bool top = false, bottom = false, side = false;
};

// What a scan of every row found: coverage per depth interval, and the gaps that reach a
// tenth of a tile (the footprints' median size) in area, height or width.
struct CoverageSummary {
    std::vector<DepthCoverage> intervals;
    std::vector<CoverageGap> gaps;
    long long pixels = 0, covered = 0;
    double intervalUnits = 0.0;  // the length of an interval
};

struct CoverageOptions {
    double intervalUnits = 0.0;  // 0: one tile's height (the footprints' median), in units
    int bandRows = 1024;         // rows per band of the scan
    double gapTileShare = 0.1;   // the smallest gap reported, as a share of a tile
};

// A band's mask (coverageRows) and its first row, for whoever also wants the pixels.
using CoverageBandSink = std::function<void(const cv::Mat& band, int firstRow)>;

// Scans the mask band by band; `sink`, when given, sees every band in order.
CoverageSummary scanCoverage(const MosaicDescription& d, const CoverageOptions& options,
                             const CoverageBandSink& sink = {});

// The tables: depth_from,depth_to,pixels,covered_fraction per interval, and one row per
// gap with its depth and angle range (angle_to may be below angle_from when the gap runs
// across 0 degrees), its span, area and edge.
std::string coverageCsv(const CoverageSummary& summary);
std::string gapsCsv(const MosaicDescription& d, const CoverageSummary& summary);

// Where a gap meets the mosaic's edge: "top", "bottom", "side" joined by '+', or "none".
std::string gapEdges(const CoverageGap& gap);

// A gap's depth range (top edge of its first row, bottom edge of its last) and angle range
// (left edge of its first column to right edge of its last), in the mosaic's terms.
struct GapExtent {
    double depthFrom, depthTo, angleFrom, angleTo, angleSpan;
};
GapExtent gapExtent(const MosaicDescription& d, const CoverageGap& gap);

}  // namespace unroll
