// Fuzzes the catalogue queries and the canvas geometry on arbitrary position sets. The
// input is text: the field of view (width, height), the tile size (width, height) and
// then x, y pairs, all numbers as strtod reads them (so "nan", "inf" and "1e308" too).
// The positions go through the sort, the listings, the chart, the neighbour walk of the
// assembly, and the geometry of every tile; each must end normally and keep its promises.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/point_base.h"
#include "mosaic/canvas_geometry.h"
#include "mosaic/conversions.h"
#include "mosaic/tile_preparation.h"

using namespace unroll;

namespace {

constexpr size_t kMostPositions = 512;  // the walk is quadratic in the positions
// Canvases and tiles up to this many bytes are really allocated and painted.
constexpr std::uint64_t kPaintedBytes = std::uint64_t{1} << 16;

// A broken promise ends the run as a crash, naming the promise.
#define check(condition) \
    ((condition) ? (void)0 \
                 : (std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition), \
                    std::abort()))

std::vector<double> numbers(const std::string& text) {
    std::vector<double> values;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end && values.size() < 4 + 2 * kMostPositions) {
        char* next = nullptr;
        const double v = std::strtod(p, &next);
        if (next == p) {
            ++p;  // not a number here: skip one byte
            continue;
        }
        values.push_back(v);
        p = next;
    }
    return values;
}

bool inside(const cv::Rect& r, cv::Size canvas) {
    return r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 &&
           std::int64_t{r.x} + r.width <= canvas.width &&
           std::int64_t{r.y} + r.height <= canvas.height;
}

// The geometry of every position: the anchor's part on the canvas and the window must
// lie on the canvas, and a canvas small enough is painted for real.
void checkGeometry(const GeometryOutcome& outcome, const std::vector<cv::Point2d>& positions,
                   const CanvasLimits& limits) {
    if (!outcome.ok) {
        check(!outcome.problem.empty() && outcome.problem.find('\n') == std::string::npos);
        return;
    }
    const CanvasGeometry& g = outcome.geometry;
    check(g.tileW > 0 && g.tileH > 0);
    check(g.canvasRows > 0 && g.canvasCols > 0);
    check(std::uint64_t(g.canvasRows) * std::uint64_t(g.canvasCols) <= limits.maxCanvasBytes);
    check(g.gridStepX >= 0 && g.gridStepY >= 0);
    const cv::Size canvasSize(g.canvasCols, g.canvasRows);
    const std::uint64_t canvasBytes = std::uint64_t(g.canvasRows) * std::uint64_t(g.canvasCols);
    const std::uint64_t tileBytes = std::uint64_t(g.tileW) * std::uint64_t(g.tileH);
    const bool paint = canvasBytes <= kPaintedBytes && tileBytes <= kPaintedBytes;
    cv::Mat canvas, tile;
    if (paint) {
        canvas = cv::Mat::zeros(g.canvasRows, g.canvasCols, CV_8UC1);
        tile = cv::Mat(g.tileH, g.tileW, CV_8UC1, cv::Scalar(200));
    }
    for (const cv::Point2d& p : positions) {
        const cv::Point grid = gridPosition(g, p);
        const cv::Rect anchor = clipToCanvas({grid.x, grid.y, g.tileW, g.tileH}, canvasSize);
        check(anchor.empty() || inside(anchor, canvasSize));
        if (!anchor.empty()) {
            // The part of the tile that is copied lies inside the tile.
            const std::int64_t sx = std::int64_t{anchor.x} - grid.x;
            const std::int64_t sy = std::int64_t{anchor.y} - grid.y;
            check(sx >= 0 && sy >= 0 && sx + anchor.width <= g.tileW &&
                  sy + anchor.height <= g.tileH);
        }
        const cv::Rect window = roiWindow(g, grid);
        if (window.width > 0 && window.height > 0) check(inside(window, canvasSize));
        if (paint) {
            const cv::Rect written = placeAnchor(canvas, tile, grid);
            check(written == anchor);
            if (window.width > 0 && window.height > 0) canvas(window).setTo(1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<double> v = numbers(std::string(reinterpret_cast<const char*>(data), size));
    if (v.size() < 4) return 0;
    static PointBase* base = [] {
        auto* made = new PointBase;
        made->context().display = headlessDisplay();
        return made;
    }();
    std::ostringstream out;
    base->context().trace.setOutput(out);
    base->points.clear();
    base->neighbours.clear();
    base->paths.clear();
    base->imgWidthDeg = v[0];
    base->imgHeightDeg = v[1];
    const int tileW = conv::saturateToInt(v[2]);
    const int tileH = conv::saturateToInt(v[3]);
    for (size_t i = 4; i + 1 < v.size(); i += 2) {
        const cv::Point2d p(v[i], v[i + 1]);
        base->points.push_back(p);
        base->paths[p] = "/survey/s" + std::to_string(i) + ".json";
    }
    const size_t n = base->points.size();

    // The sort and the listings.
    std::sort(base->points.begin(), base->points.end(), ComparePoints());
    for (size_t i = 1; i < n; ++i)
        check(!ComparePoints()(base->points[i], base->points[i - 1]));
    check(base->paths.size() <= n);
    base->printPoints(0);
    base->printPoints(1);
    if (n > 0) check(!base->getPath(base->points[0].x, base->points[0].y).empty());
    base->showPointImg();

    // Extents, and the geometry they give, with the real limit and with a small one.
    const std::vector<double> extents = base->getEdgeValues();
    check(extents.size() == 4);
    const std::vector<cv::Point2d> positions = base->points;
    for (const CanvasLimits& limits : {CanvasLimits{}, CanvasLimits{kPaintedBytes}}) {
        checkGeometry(computeCanvasGeometry(tileW, tileH, extents, base->imgWidthDeg,
                                            base->imgHeightDeg, limits),
                      positions, limits);
        // Extents straight from the input as well: the geometry is a pure function.
        if (n >= 2)
            checkGeometry(computeCanvasGeometry(tileW, tileH,
                                                {positions[0].x, positions[1].x, positions[0].y,
                                                 positions[1].y},
                                                base->imgWidthDeg, base->imgHeightDeg, limits),
                          positions, limits);
    }

    // The walk of the assembly: seeds from the front, neighbours breadth first. Every
    // position ends in exactly one group or alone, and both lists end empty.
    size_t handled = 0;
    std::vector<cv::Point2d>& pending = base->points;
    std::vector<cv::Point2d>& neighbours = base->neighbours;
    while (!pending.empty()) {
        const cv::Point2d seed = pending.front();
        pending.erase(pending.begin());
        ++handled;
        base->getAdjacents(seed);
        while (!neighbours.empty()) {
            const cv::Point2d p = neighbours.front();
            ++handled;
            base->getAdjacents(p);
            neighbours.erase(neighbours.begin());
        }
    }
    check(handled == n);
    check(base->getEdgeValues() == std::vector<double>({999, 0, 900000, 0}));
    return 0;
}
