#include "mosaic/canvas_geometry.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "catalogue/catalogue.h"
#include "mosaic/conversions.h"

namespace unroll {

namespace {
constexpr int kWindowTiles = 3;  // the ROI window spans 3 x 3 tiles

// The grey square outline drawn on the fresh canvas.
struct CanvasMark {
    cv::Point from{3, 3};
    cv::Point to{15, 15};
    cv::Scalar colour{128, 128, 0, 0};
    int thickness = 2;
    int lineType = 2;
    int shift = 0;
};
}  // namespace

cv::Mat freshCanvas(const CanvasGeometry& g) {
    cv::Mat canvas = cv::Mat::zeros(g.canvasRows, g.canvasCols, CV_8UC1);
    const CanvasMark mark;
    cv::rectangle(canvas, mark.from, mark.to, mark.colour, mark.thickness, mark.lineType,
                  mark.shift);
    return canvas;
}

cv::Point extentSpans(const CanvasGeometry& g) {
    return {conv::saturateToInt(static_cast<double>(conv::roundHalfAway(g.maxX)) -
                                conv::roundHalfAway(g.minX)),
            conv::saturateToInt(static_cast<double>(conv::roundHalfAway(g.maxY)) -
                                conv::roundHalfAway(g.minY))};
}

std::string fieldOfViewRefusal(double imgWidthDeg, double imgHeightDeg) {
    std::ostringstream why;
    why << "field of view " << imgWidthDeg << " x " << imgHeightDeg
        << " cannot size a canvas: width and height must both be above 0";
    return why.str();
}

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
        out.problem = fieldOfViewRefusal(imgWidthDeg, imgHeightDeg);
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
    // The catalogue keeps the sign of a reduced angle; the canvas starts at 0 degrees.
    const double x = p.x < 0 ? p.x + kFullTurnDeg : p.x;
    return {conv::saturatingProduct(conv::roundHalfAway(x), g.gridStepX),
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

}  // namespace unroll
