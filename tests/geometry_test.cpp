// Canvas geometry: tile size, canvas size, grid positions, ROI windows, the number
// conversions they rest on, the refusals, and the clipped anchor copy.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "mosaic/canvas_geometry.h"
#include "mosaic/conversions.h"
#include "mosaic/tile_preparation.h"

using namespace unroll;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Arguments 150 and 100, field of view 72 x 40, extents 0, 330, 0, 200.
CanvasGeometry workedExample() {
    const GeometryOutcome outcome = computeCanvasGeometry(150, 100, {0, 330, 0, 200}, 72, 40);
    EXPECT_TRUE(outcome.ok) << outcome.problem;
    return outcome.geometry;
}

TEST(GeometryConversions, RoundingsAndTruncationDiffer) {
    struct Case {
        double v;
        int halfEven, halfAway, truncated;
    };
    const Case cases[] = {
        {206.5, 206, 207, 206}, {207.5, 208, 208, 207}, {0.5, 0, 1, 0},
        {-0.5, 0, -1, 0},       {2.5, 2, 3, 2},         {-2.5, -2, -3, -2},
        {6.05, 6, 6, 6},        {-0.7, -1, -1, 0},      {-6.9, -7, -7, -6},
        {0.49999999999999994, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(conv::roundHalfEven(c.v), c.halfEven) << c.v;
        EXPECT_EQ(conv::roundHalfAway(c.v), c.halfAway) << c.v;
        EXPECT_EQ(conv::truncateToInt(c.v), c.truncated) << c.v;
    }
}

TEST(GeometryConversions, OutOfRangeSaturatesAndNaNGivesZero) {
    struct Case {
        double v;
        int expected;
    };
    const Case cases[] = {
        {1e20, INT_MAX}, {-1e20, INT_MIN}, {kInf, INT_MAX}, {-kInf, INT_MIN},
        {2147483647.4, INT_MAX}, {-2147483648.4, INT_MIN}, {kNaN, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(conv::roundHalfEven(c.v), c.expected) << "roundHalfEven " << c.v;
        EXPECT_EQ(conv::roundHalfAway(c.v), c.expected) << "roundHalfAway " << c.v;
        EXPECT_EQ(conv::truncateToInt(c.v), c.expected) << "truncateToInt " << c.v;
    }
    EXPECT_EQ(conv::saturatingProduct(INT_MAX, 2), INT_MAX);
    EXPECT_EQ(conv::saturatingProduct(INT_MIN, 3), INT_MIN);
    EXPECT_EQ(conv::saturatingProduct(-46341, 46341), INT_MIN);  // -2147488281
    EXPECT_EQ(conv::saturatingProduct(207, 2), 414);
}

TEST(GeometryWorkedExample, SizesAndSteps) {
    const CanvasGeometry g = workedExample();
    EXPECT_EQ(g.tileW, 150);
    EXPECT_EQ(g.tileH, 100);
    EXPECT_EQ(g.minX, 0);
    EXPECT_EQ(g.maxX, 330);
    EXPECT_EQ(g.minY, 0);
    EXPECT_EQ(g.maxY, 200);
    EXPECT_EQ(g.gridStepX, 2);    // trunc(2.083...)
    EXPECT_EQ(g.gridStepY, 2);    // trunc(2.5)
    EXPECT_EQ(g.canvasRows, 700); // trunc(2.5 * 200) + 200: the unrounded ratio
    EXPECT_EQ(g.canvasCols, 900); // trunc(150 * 5) + 150
}

TEST(GeometryWorkedExample, GridPositionsAnchorsAndWindows) {
    const CanvasGeometry g = workedExample();
    const cv::Size canvas(g.canvasCols, g.canvasRows);
    struct Case {
        cv::Point2d position;
        cv::Point grid;
        cv::Rect window;
    };
    const Case cases[] = {
        {{0, 0}, {0, 0}, {0, 0, 450, 300}},           // moved in on both sides
        {{40, 0}, {80, 0}, {0, 0, 450, 300}},
        {{12.5, 0.5}, {26, 2}, {0, 0, 450, 300}},     // halves away from zero
        {{144, 100}, {288, 200}, {138, 100, 450, 300}},
        {{206.5, 150}, {414, 300}, {264, 200, 450, 300}},
        {{300, 190}, {600, 380}, {450, 280, 450, 300}},  // ends exactly at the right edge
        {{330, 200}, {660, 400}, {510, 300, 390, 300}},  // cut at the right edge
        {{359.5, 200}, {720, 400}, {570, 300, 330, 300}},
    };
    for (const Case& c : cases) {
        const cv::Point grid = gridPosition(g, c.position);
        EXPECT_EQ(grid, c.grid) << c.position;
        const cv::Rect anchor(grid.x, grid.y, g.tileW, g.tileH);
        // Every anchor of the example lies wholly on the canvas.
        EXPECT_EQ(clipToCanvas(anchor, canvas), anchor) << c.position;
        const cv::Rect window = roiWindow(g, grid);
        EXPECT_EQ(window, c.window) << c.position;
        EXPECT_EQ(window & anchor, anchor) << "window holds the anchor, " << c.position;
    }
    // At y = 200 the tile's top row is 400 (truncated step), its bottom row 499, while
    // the canvas has 700 rows: the rows below stay empty.
    EXPECT_EQ(gridPosition(g, {330, 200}).y + g.tileH, 500);
    EXPECT_LT(gridPosition(g, {330, 200}).y + g.tileH, g.canvasRows);
}

TEST(GeometryWindow, EdgesOutsideTheExample) {
    const CanvasGeometry g = workedExample();
    struct Case {
        cv::Point grid;
        cv::Rect window;
    };
    const Case cases[] = {
        {{-80, -20}, {0, 0, 450, 300}},       // negative positions: moved in, not cut
        {{2000, 0}, {1850, 0, -950, 300}},    // beyond the right edge: no width left
        {{0, 900}, {0, 800, 450, -100}},      // beyond the bottom edge: no height left
        {{INT_MAX, INT_MAX}, {INT_MAX - 150, INT_MAX - 100, 900 - (INT_MAX - 150),
                              700 - (INT_MAX - 100)}},  // no overflow near the int limit
    };
    for (const Case& c : cases) EXPECT_EQ(roiWindow(g, c.grid), c.window) << c.grid;
}

TEST(GeometryTileSize, ReducedOnlyWhenWidthIsAbove1000) {
    struct Case {
        cv::Size argument, expected;
    };
    const Case cases[] = {
        {{770, 605}, {770, 605}},
        {{1000, 605}, {1000, 605}},    // not strictly above
        {{1000, 5000}, {1000, 5000}},  // the height is not tested
        {{770, 2000}, {770, 2000}},
        {{1540, 605}, {616, 242}},
        {{1001, 605}, {400, 242}},     // 400.4 truncated
        {{1001, 1}, {400, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reducedTileSize(c.argument.width, c.argument.height), c.expected)
            << c.argument;
    }
    // The reduced size is the one the canvas is built from.
    const GeometryOutcome reduced = computeCanvasGeometry(1540, 605, {0, 330, 0, 0}, 72, 40);
    ASSERT_TRUE(reduced.ok) << reduced.problem;
    EXPECT_EQ(reduced.geometry.tileW, 616);
    EXPECT_EQ(reduced.geometry.tileH, 242);
    EXPECT_EQ(reduced.geometry.canvasCols, 616 * 5 + 616);
    EXPECT_EQ(reduced.geometry.canvasRows, 2 * 242);  // only y = 0: two tile heights
    EXPECT_EQ(reduced.geometry.gridStepX, 8);         // trunc(616 / 72)
    EXPECT_EQ(reduced.geometry.gridStepY, 6);         // trunc(242 / 40)
}

TEST(GeometryRefusals, NoUsableCanvas) {
    struct Case {
        const char* what;
        int tileW, tileH;
        double maxY, fovW, fovH;
        const char* problemStart;
    };
    const Case cases[] = {
        {"width 0", 150, 100, 200, 0, 40, "field of view "},
        {"height 0", 150, 100, 200, 72, 0, "field of view "},
        {"negative width", 150, 100, 200, -72, 40, "field of view "},
        {"negative height", 150, 100, 200, 72, -1e-9, "field of view "},
        {"NaN width", 150, 100, 200, kNaN, 40, "field of view "},
        {"NaN height", 150, 100, 200, 72, kNaN, "field of view "},
        {"tile width 0", 0, 100, 200, 72, 40, "tile size "},
        {"tile height 0", 150, 0, 200, 72, 40, "tile size "},
        {"negative tile", -150, 100, 200, 72, 40, "tile size "},
        {"height reduced to 0", 1001, 1, 200, 72, 40, "tile size "},
        {"y = 1e12", 150, 100, 1e12, 72, 40, "canvas of "},
        {"infinite y", 150, 100, kInf, 72, 40, "canvas of "},
        {"width 1e-300", 150, 100, 200, 1e-300, 40, "canvas of "},
        {"width 1e-310: 360 / w is infinite", 150, 100, 200, 1e-310, 40, "canvas of "},
        {"height 1e-300", 150, 100, 200, 72, 1e-300, "canvas of "},
        {"rows within int, bytes above 4 GiB", 150, 100, 2e6, 72, 40, "canvas of "},
    };
    for (const Case& c : cases) {
        const GeometryOutcome outcome =
            computeCanvasGeometry(c.tileW, c.tileH, {0, 330, 0, c.maxY}, c.fovW, c.fovH);
        EXPECT_FALSE(outcome.ok) << c.what;
        EXPECT_EQ(outcome.problem.rfind(c.problemStart, 0), 0u)
            << c.what << ": " << outcome.problem;
        EXPECT_EQ(outcome.problem.find('\n'), std::string::npos) << c.what;
    }
}

TEST(GeometryRefusals, ByteLimitIsInclusive) {
    // The worked example needs 700 x 900 = 630000 bytes.
    CanvasLimits limits;
    limits.maxCanvasBytes = 630000;
    EXPECT_TRUE(computeCanvasGeometry(150, 100, {0, 330, 0, 200}, 72, 40, limits).ok);
    limits.maxCanvasBytes = 629999;
    EXPECT_FALSE(computeCanvasGeometry(150, 100, {0, 330, 0, 200}, 72, 40, limits).ok);
    // The default limit is 4 GiB: with 900 columns, y up to about 1908794 fits.
    const double fits = (4294967296.0 / 900 - 200) / 2.5;
    EXPECT_TRUE(computeCanvasGeometry(150, 100, {0, 330, 0, std::floor(fits) - 1}, 72, 40).ok);
    EXPECT_FALSE(computeCanvasGeometry(150, 100, {0, 330, 0, std::ceil(fits) + 1}, 72, 40).ok);
}

TEST(GeometryAnchor, TurnRoundingTo360LeavesTheCanvasOneColumnShort) {
    // 156 * (360 / 39) comes out a hair below 1440, so the canvas is 1439 + 156 wide
    // while x = 360 (and 359.5) is placed at column 360 * 4 = 1440.
    const GeometryOutcome outcome = computeCanvasGeometry(156, 100, {0, 360, 0, 0}, 39, 40);
    ASSERT_TRUE(outcome.ok) << outcome.problem;
    const CanvasGeometry& g = outcome.geometry;
    EXPECT_EQ(g.gridStepX, 4);
    EXPECT_EQ(g.canvasCols, 1595);
    const cv::Size canvasSize(g.canvasCols, g.canvasRows);
    for (const cv::Point2d p : {cv::Point2d(360, 0), cv::Point2d(359.5, 0)}) {
        const cv::Point grid = gridPosition(g, p);
        EXPECT_EQ(grid, cv::Point(1440, 0)) << p;
        EXPECT_EQ(clipToCanvas({grid.x, grid.y, g.tileW, g.tileH}, canvasSize),
                  cv::Rect(1440, 0, 155, 100))
            << p;
    }

    cv::Mat canvas(g.canvasRows, g.canvasCols, CV_8UC1, cv::Scalar(0));
    cv::Mat tile(g.tileH, g.tileW, CV_8UC1);
    cv::randu(tile, 1, 256);
    EXPECT_EQ(placeAnchor(canvas, tile, {1440, 0}), cv::Rect(1440, 0, 155, 100));
    EXPECT_EQ(cv::norm(canvas(cv::Rect(1440, 0, 155, 100)), tile(cv::Rect(0, 0, 155, 100)),
                       cv::NORM_INF),
              0);
    EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(0, 0, 1440, 200))), 0);
    EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(1440, 100, 155, 100))), 0);
}

TEST(GeometryAnchor, ClipToCanvas) {
    const cv::Size canvas(10, 8);
    struct Case {
        cv::Rect rect, clipped;
    };
    const Case cases[] = {
        {{2, 1, 5, 4}, {2, 1, 5, 4}},      // inside
        {{-3, -2, 5, 4}, {0, 0, 2, 2}},    // over the top-left corner
        {{7, 6, 5, 4}, {7, 6, 3, 2}},      // over the bottom-right corner
        {{-2, 2, 14, 3}, {0, 2, 10, 3}},   // wider than the canvas
        {{-5, 0, 5, 4}, {}},               // ends where the canvas starts
        {{10, 0, 5, 4}, {}},               // starts where the canvas ends
        {{0, 8, 5, 4}, {}},                // below
        {{-100, -100, 5, 4}, {}},
        {{INT_MAX - 1, 0, 10, 4}, {}},     // no overflow of the far edge
        {{0, INT_MAX - 1, 5, 10}, {}},
        {{INT_MIN, 0, INT_MAX, 4}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(clipToCanvas(c.rect, canvas), c.clipped) << c.rect;
}

TEST(GeometryAnchor, PlaceAnchorCopiesOnlyThePartOnTheCanvas) {
    cv::Mat tile(4, 5, CV_8UC1);
    for (int r = 0; r < tile.rows; ++r)
        for (int c = 0; c < tile.cols; ++c) tile.at<uchar>(r, c) = static_cast<uchar>(10 * r + c + 1);

    struct Case {
        cv::Point at;
        cv::Rect written;  // on the canvas
        cv::Point from;    // top-left of the copied part within the tile
    };
    const Case cases[] = {
        {{2, 1}, {2, 1, 5, 4}, {0, 0}},
        {{-3, -2}, {0, 0, 2, 2}, {3, 2}},
        {{7, 6}, {7, 6, 3, 2}, {0, 0}},
        {{-5, 0}, {}, {}},
        {{0, 8}, {}, {}},
    };
    for (const Case& c : cases) {
        cv::Mat canvas(8, 10, CV_8UC1, cv::Scalar(7));
        const cv::Rect written = placeAnchor(canvas, tile, c.at);
        EXPECT_EQ(written, c.written) << c.at;
        cv::Mat expected(8, 10, CV_8UC1, cv::Scalar(7));
        if (!c.written.empty())
            tile(cv::Rect(c.from, c.written.size())).copyTo(expected(c.written));
        EXPECT_EQ(cv::norm(canvas, expected, cv::NORM_INF), 0) << c.at;
    }
}

}  // namespace
