#include "mosaic/canvas_geometry.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "mosaic/conversions.h"

namespace {
constexpr double kFullTurnDeg = 360.0;
constexpr int kWindowTiles = 3;  // the ROI window spans 3 x 3 tiles
}  // namespace

cv::Size reducedTileSize(int tileW, int tileH, const CanvasLimits& limits) {
    if (tileW > limits.reduceAboveWidth) {
        return {conv::truncateToInt(tileW * limits.reduction),
                conv::truncateToInt(tileH * limits.reduction)};
    }
    return {tileW, tileH};
}

GeometryOutcome computeCanvasGeometry(int tileW, int tileH, const std::vector<double>& extents,
                                      double imgWidthDeg, double imgHeightDeg,
                                      const CanvasLimits& limits) {
    GeometryOutcome out;
    CanvasGeometry& g = out.geometry;
    const cv::Size tile = reducedTileSize(tileW, tileH, limits);
    g.tileW = tile.width;
    g.tileH = tile.height;
    g.minX = extents.at(0);
    g.maxX = extents.at(1);
    g.minY = extents.at(2);
    g.maxY = extents.at(3);

    std::ostringstream why;
    if (g.tileW <= 0 || g.tileH <= 0) {
        why << "tile size " << g.tileW << " x " << g.tileH << " pixels cannot be used";
        out.problem = why.str();
        return out;
    }
    // The negated test also refuses NaN.
    if (!(imgWidthDeg > 0) || !(imgHeightDeg > 0)) {
        why << "field of view " << imgWidthDeg << " x " << imgHeightDeg
            << " cannot size a canvas: width and height must both be above 0";
        out.problem = why.str();
        return out;
    }
    // Sizes are formed in double first, so that an overflow is seen before any int.
    const double rows = std::trunc((g.tileH / imgHeightDeg) * g.maxY) + 2.0 * g.tileH;
    const double cols = std::trunc(g.tileW * (kFullTurnDeg / imgWidthDeg)) + g.tileW;
    const double intMax = std::numeric_limits<int>::max();
    const double bytes = rows * cols;
    // Extents from getEdgeValues have a largest y of 0 or more; other callers may pass a
    // negative one, which leaves no rows. (NaN sizes are refused by the limit below.)
    if (rows < 1 || cols < 1) {
        why << "canvas of " << rows << " x " << cols << " pixels (field of view " << imgWidthDeg
            << " x " << imgHeightDeg << ", largest y " << g.maxY << ") has no pixels";
        out.problem = why.str();
        return out;
    }
    if (!(rows <= intMax) || !(cols <= intMax) ||
        !(bytes <= static_cast<double>(limits.maxCanvasBytes))) {
        why.precision(6);
        why << "canvas of " << rows << " x " << cols << " pixels (field of view " << imgWidthDeg
            << " x " << imgHeightDeg << ", largest y " << g.maxY << ") exceeds the limit of "
            << limits.maxCanvasBytes << " bytes";
        out.problem = why.str();
        return out;
    }
    g.canvasRows = conv::truncateToInt(rows);
    g.canvasCols = conv::truncateToInt(cols);
    g.gridStepX = conv::truncateToInt(g.tileW / imgWidthDeg);
    g.gridStepY = conv::truncateToInt(g.tileH / imgHeightDeg);
    out.ok = true;
    return out;
}

cv::Point gridPosition(const CanvasGeometry& g, cv::Point2d p) {
    return {conv::saturatingProduct(conv::roundHalfAway(p.x), g.gridStepX),
            conv::saturatingProduct(conv::roundHalfAway(p.y), g.gridStepY)};
}

cv::Rect roiWindow(const CanvasGeometry& g, cv::Point grid) {
    // In 64 bits, so that a grid position near the int limits cannot overflow.
    std::int64_t x0 = std::int64_t{grid.x} - g.tileW;
    std::int64_t y0 = std::int64_t{grid.y} - g.tileH;
    std::int64_t w = std::int64_t{kWindowTiles} * g.tileW;
    std::int64_t h = std::int64_t{kWindowTiles} * g.tileH;
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x0 + w > g.canvasCols) w = g.canvasCols - x0;
    if (y0 + h > g.canvasRows) h = g.canvasRows - y0;
    auto clampInt = [](std::int64_t v) {
        return static_cast<int>(std::max<std::int64_t>(
            std::numeric_limits<int>::min(), std::min<std::int64_t>(v, std::numeric_limits<int>::max())));
    };
    return {clampInt(x0), clampInt(y0), clampInt(w), clampInt(h)};
}
