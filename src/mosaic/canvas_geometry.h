#pragma once
// Sizes and positions on the canvas: the tile size, the survey extents, the whole-pixel
// grid steps, the canvas size, the grid position of a survey position and the window
// in which a further tile is looked for. Pure functions of values.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

struct CanvasLimits {
    // Largest canvas accepted, in bytes (one byte per pixel). A survey that needs more
    // is refused before anything is allocated.
    std::uint64_t maxCanvasBytes = std::uint64_t{4} << 30;
    // Tile widths above this are reduced together with the height by `reduction`.
    int reduceAboveWidth = 1000;
    double reduction = 0.4;
};

struct CanvasGeometry {
    int tileW = 0, tileH = 0;      // pixels, after the reduction
    double minX = 0, maxX = 0;     // degrees, survey extents
    double minY = 0, maxY = 0;     // unit of y
    int gridStepX = 0;             // whole pixels per degree: trunc(tileW / imgWidthDeg)
    int gridStepY = 0;             // whole pixels per unit of y: trunc(tileH / imgHeightDeg)
    int canvasRows = 0;            // trunc(tileH / imgHeightDeg * maxY) + 2 tileH
    int canvasCols = 0;            // trunc(tileW * (360 / imgWidthDeg)) + tileW
};

struct GeometryOutcome {
    bool ok = false;
    CanvasGeometry geometry;
    std::string problem;  // why no canvas can be made, when !ok
};

// Why a field of view (degrees x units of y) cannot size a canvas: the one line both
// methods give for a width or height that is not above 0.
std::string fieldOfViewRefusal(double imgWidthDeg, double imgHeightDeg);

// Tile size after the reduction: both sides times 0.4, truncated, when the width is
// above 1000 (the height is not tested).
cv::Size reducedTileSize(int tileW, int tileH, const CanvasLimits& limits = {});

// The geometry of one assembly. `extents` are minX, maxX, minY, maxY. Refuses a tile or
// field of view that is not positive, a canvas without pixels (a negative largest y) and
// a canvas beyond the int range or the limit.
GeometryOutcome computeCanvasGeometry(int tileW, int tileH, const std::vector<double>& extents,
                                      double imgWidthDeg, double imgHeightDeg,
                                      const CanvasLimits& limits = {});

// The fresh canvas: canvasRows x canvasCols, 8-bit grey, all 0 but for a grey square
// outline drawn near its top-left corner. May throw (out of memory).
cv::Mat freshCanvas(const CanvasGeometry& g);

// The spans printed for every group: largest minus smallest x and y, each extent
// rounded half away from zero first (formed in double, saturated to int).
cv::Point extentSpans(const CanvasGeometry& g);

// Expected top-left pixel of the tile of survey position `p`: each coordinate rounded
// half away from zero, times its truncated grid step. A negative angle (the catalogue
// keeps the sign of the reduced angle) is placed one turn on, where it is on the canvas.
cv::Point gridPosition(const CanvasGeometry& g, cv::Point2d p);

// The 3 x 3 tile block centred on the tile at `grid`, moved inward at the left and top
// edges and cut at the right and bottom edges. Width or height may end up 0 or less
// when the grid position lies beyond the canvas.
cv::Rect roiWindow(const CanvasGeometry& g, cv::Point grid);

}  // namespace unroll
