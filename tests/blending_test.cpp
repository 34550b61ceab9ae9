// Feathered blending of a tile into the canvas window: the warped blend and the
// edge-template fallback held against the per-pixel value each one must produce, their
// windows and console lines, and the warped blend inside the assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "mosaic/blending.h"
#include "mosaic/tile_steps.h"
#include "test_support.h"

using namespace testing_support;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------
// Reference blend, in double precision, over the pixels with a defined weight.

// The distance of each set pixel of `mask` to the nearest unset one, as the blends take it.
cv::Mat_<double> distanceMap(const cv::Mat& mask) {
    cv::Mat dist;
    cv::distanceTransform(mask, dist, cv::DIST_L2, 3, CV_32F);
    cv::Mat_<double> out;
    dist.convertTo(out, CV_64F);
    return out;
}

// 255 where `image` is above 1 (0 and 1 are empty), else 0.
cv::Mat_<uchar> contentMask(const cv::Mat_<double>& image) {
    cv::Mat_<uchar> mask(image.size(), 0);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            if (image(y, x) > 1) mask(y, x) = 255;
    return mask;
}

// Linear stretch onto [0, top] by the smallest and largest value over the pixels where
// `defined` is set; an all-equal map gives 0. Other pixels become NaN.
cv::Mat_<double> stretch(const cv::Mat_<double>& m, const cv::Mat_<uchar>& defined, double top) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x)
            if (defined(y, x)) {
                lo = std::min(lo, m(y, x));
                hi = std::max(hi, m(y, x));
            }
    cv::Mat_<double> out(m.size(), kNaN);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x)
            if (defined(y, x)) out(y, x) = hi > lo ? top * (m(y, x) - lo) / (hi - lo) : 0.0;
    return out;
}

struct Expected {
    cv::Mat_<double> value;     // the written grey level before rounding
    cv::Mat_<uchar> weighted;   // pixels with a defined weight (dR + dT > 0)
};

// R: window values, T: tile values in the window frame, tileMask: where the tile counts.
// `roundWeights` rounds A and B to whole numbers and lets unweighted pixels take part in
// the last stretch with V = 0 (template fallback); otherwise they stay out of it (warp).
Expected referenceBlend(const cv::Mat_<double>& R, const cv::Mat_<double>& T,
                        const cv::Mat& tileMask, bool roundWeights) {
    const cv::Mat_<uchar> all(R.size(), 1);
    const cv::Mat_<double> dR = stretch(distanceMap(contentMask(R)), all, 1);
    const cv::Mat_<double> dT = stretch(distanceMap(tileMask), all, 1);
    Expected e;
    e.weighted = cv::Mat_<uchar>(R.size(), 0);
    cv::Mat_<double> a(R.size(), 0.0), b(R.size(), 0.0);
    for (int y = 0; y < R.rows; ++y)
        for (int x = 0; x < R.cols; ++x) {
            const double sum = dR(y, x) + dT(y, x);
            if (sum > 0) {
                e.weighted(y, x) = 1;
                a(y, x) = dR(y, x) / sum;
                b(y, x) = dT(y, x) / sum;
            }
        }
    const cv::Mat_<double> A = stretch(a, e.weighted, 255);
    const cv::Mat_<double> B = stretch(b, e.weighted, 255);
    cv::Mat_<double> V(R.size(), 0.0);
    for (int y = 0; y < R.rows; ++y)
        for (int x = 0; x < R.cols; ++x) {
            if (!e.weighted(y, x)) continue;
            const double wa = roundWeights ? std::nearbyint(A(y, x)) : A(y, x);
            const double wb = roundWeights ? std::nearbyint(B(y, x)) : B(y, x);
            V(y, x) = wa * R(y, x) + wb * T(y, x);
        }
    const cv::Mat_<uchar> stretchOver = roundWeights ? all : e.weighted;
    e.value = stretch(V, stretchOver, 255);
    for (int y = 0; y < R.rows; ++y)
        for (int x = 0; x < R.cols; ++x)
            if (!stretchOver(y, x)) e.value(y, x) = 0;
    return e;
}

// Every pixel within one grey level of the rounded reference, and exactly 0 where no
// weight is defined.
::testing::AssertionResult matchesReference(const cv::Mat& actual, const Expected& e) {
    if (actual.type() != CV_8UC1 || actual.size() != e.value.size())
        return ::testing::AssertionFailure()
               << "got " << cv::typeToString(actual.type()) << " " << actual.size();
    int bad = 0;
    std::ostringstream first;
    for (int y = 0; y < actual.rows; ++y)
        for (int x = 0; x < actual.cols; ++x) {
            const int got = actual.at<uchar>(y, x);
            const double want = std::nearbyint(e.value(y, x));
            const bool ok = e.weighted(y, x) ? std::abs(got - want) <= 1 : got == 0;
            if (!ok && bad++ < 5)
                first << " (" << x << "," << y << "): got " << got << " want " << want
                      << (e.weighted(y, x) ? "" : " (no weight)");
        }
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " pixels differ:" << first.str();
}

// ---------------------------------------------------------------------------------------
// Hand-made windows. The window is a view into a larger canvas whose pixels around it
// are painted too, so that a write through the view would show.

constexpr int kWinW = 60, kWinH = 40;

struct Scene {
    cv::Mat canvas{kWinH + 20, kWinW + 24, CV_8UC1, cv::Scalar(77)};
    cv::Rect window{12, 9, kWinW, kWinH};
    cv::Mat roi() const { return canvas(window); }
};

// Paints window columns [0, paintedTo) with values lo..hi-1 (all above 1) and, unless the
// whole window is painted, leaves values 0 and 1 in and around the painted area.
void paintWindow(cv::Mat roi, int paintedTo, int lo, int hi, int seed) {
    roi.setTo(0);
    if (paintedTo > 0) {
        cv::Mat painted = roi(cv::Rect(0, 0, paintedTo, roi.rows));
        cv::RNG rng(seed);
        rng.fill(painted, cv::RNG::UNIFORM, lo, hi);
    }
    if (paintedTo >= roi.cols) return;
    // Empty pixels of value 1 and 0 inside the painted area and 1s beyond it.
    auto put = [&](int x, int y, uchar v) { roi.at<uchar>(y, x) = v; };
    if (paintedTo > 12) {
        put(3, 3, 1);
        put(4, 3, 0);
        roi(cv::Rect(8, 30, 3, 3)).setTo(1);
    }
    put(56, 2, 1);
    put(58, 38, 1);
    roi(cv::Rect(51, 31, 3, 2)).setTo(1);
}

cv::Mat_<double> asDouble(const cv::Mat& m) {
    cv::Mat_<double> d;
    m.convertTo(d, CV_64F);
    return d;
}

// ---------------------------------------------------------------------------------------
// Warped blend.

constexpr int kWarpTileW = 24, kWarpTileH = 18;

cv::Mat warpTile() {
    cv::Mat tile = noiseImage({kWarpTileW, kWarpTileH}, CV_8UC1, 7);
    // Tile pixels of 0 and 1 do not count as covered.
    tile.at<uchar>(2, 2) = 0;
    tile.at<uchar>(2, 3) = 1;
    tile(cv::Rect(10, 5, 1, 4)).setTo(1);
    tile(cv::Rect(0, 17, 6, 1)).setTo(0);
    return tile;
}

cv::Mat translation(cv::Point shift) {
    return (cv::Mat_<double>(2, 3) << 1, 0, shift.x, 0, 1, shift.y);
}

// The tile moved by a whole-pixel shift into the window frame, 0 elsewhere.
cv::Mat_<double> shiftedTile(const cv::Mat& tile, cv::Point shift) {
    cv::Mat_<double> out(kWinH, kWinW, 0.0);
    asDouble(tile).copyTo(out(cv::Rect(shift, tile.size())));
    return out;
}

struct WarpCase {
    const char* name;
    int paintedTo;    // painted window columns [0, paintedTo)
    cv::Point shift;  // translation of the model: the tile's top-left in the window
};

const WarpCase kWarpCases[] = {
    {"tile across the edge of the painted area", 34, {26, 10}},
    {"tile inside the painted area", 50, {6, 8}},
    {"tile beside the painted area, no overlap", 22, {32, 14}},
    {"identity model: tile at the window's top-left", 30, {0, 0}},
    {"tile at the window's bottom-right edge", 40, {36, 22}},
    // Canvas distances all 0: the canvas weight map is all-equal and stretches to 0, and
    // with it every defined tile weight (all 1): nothing remains.
    {"nothing painted", 0, {20, 12}},
    // No empty canvas pixel: the canvas distances are all equal and stretch to 0.
    {"window fully painted", kWinW, {20, 12}},
};

TEST(WarpBlend, MatchesTheFeatheredBlendFormula) {
    for (const WarpCase& c : kWarpCases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        paintWindow(scene.roi(), c.paintedTo, 2, 256, 11);
        const cv::Mat tile = warpTile();
        const cv::Mat canvasBefore = scene.canvas.clone();
        const cv::Mat tileBefore = tile.clone();
        const cv::Mat model = translation(c.shift);

        std::ostringstream os;
        const cv::Mat result = warpBlendAndTell(scene.roi(), tile, model, Trace(os),
                                                recordingDisplay(std::make_shared<DisplayRecord>()));

        const cv::Mat_<double> R = asDouble(scene.roi());
        const cv::Mat_<double> T = shiftedTile(tile, c.shift);
        const Expected e = referenceBlend(R, T, contentMask(T), false);
        EXPECT_TRUE(matchesReference(result, e));
        EXPECT_TRUE(samePixels(scene.canvas, canvasBefore)) << "the blend wrote into the canvas";
        EXPECT_TRUE(samePixels(tile, tileBefore));
        EXPECT_TRUE(samePixels(model, translation(c.shift)));

        // Pixels of value 0 or 1 that the tile does not reach end as 0.
        for (cv::Point p : {cv::Point(56, 2), cv::Point(58, 38), cv::Point(52, 31)})
            if (T(p) <= 1) {
                EXPECT_EQ(result.at<uchar>(p), 0) << p;
            }
        if (c.paintedTo == 0 || c.paintedTo == kWinW)
            EXPECT_EQ(cv::countNonZero(result), 0);
        else
            EXPECT_GT(cv::countNonZero(result), 0);
    }
}

TEST(WarpBlend, ShowsItsStagesAndPrintsTypesInOrder) {
    Scene scene;
    paintWindow(scene.roi(), 34, 2, 256, 11);
    const cv::Mat tile = warpTile();
    const cv::Point shift(26, 10);
    std::ostringstream os;
    ShowLog log;
    warpBlendAndTell(scene.roi(), tile, translation(shift), Trace(os), log.display(os));

    const std::string types =
        "CV_32FC1ROI TYPE \n"
        "CV_32FC1img TYPE \n";
    const std::string all = types +
                            "CV_32FC1resultWarp type \n"
                            "CV_32FC1roiOverlapAlpha type \n"
                            "AAAAAAAAAAAAA \n";
    EXPECT_EQ(os.str(), all);

    const std::vector<std::string> shown = {"imgSmall", "resultWarp", "roi", "roiMask",
                                            "roiMask+imgWarpedMask", "resultRoi"};
    EXPECT_EQ(log.record->shownWindows(), shown);
    // Only shows: opening and closing windows is not the blend's business.
    for (const DisplayEvent& e : log.record->events) EXPECT_EQ(e.kind, DisplayEvent::Show);
    const std::vector<std::string> printed = {"", "", "", types, types, all};
    EXPECT_EQ(log.printedAtShow, printed);

    // The first pictures are the 8-bit inputs and the warped tile; the masks picture is
    // set wherever either image has content.
    EXPECT_TRUE(samePixels(log.record->lastImage("imgSmall"), tile));
    EXPECT_TRUE(samePixels(log.record->lastImage("roi"), scene.roi()));
    cv::Mat warped;
    shiftedTile(tile, shift).convertTo(warped, CV_8U);
    EXPECT_TRUE(samePixels(log.record->lastImage("resultWarp"), warped));
    const cv::Mat both = contentMask(asDouble(scene.roi())) | contentMask(asDouble(warped));
    EXPECT_TRUE(samePixels(log.record->lastImage("roiMask+imgWarpedMask"), both));
    // The blended window is shown stretched to 0..1, before its stretch to 0..255.
    const cv::Mat shownResult = log.record->lastImage("resultRoi");
    ASSERT_EQ(shownResult.type(), CV_32FC1);
    double lo = 0, hi = 0;
    cv::minMaxLoc(shownResult, &lo, &hi);
    EXPECT_NEAR(lo, 0.0, 1e-6);
    EXPECT_NEAR(hi, 1.0, 1e-6);
}

// ---------------------------------------------------------------------------------------
// Edge-template fallback.

constexpr int kTplTileW = 20, kTplTileH = 14;

enum class TileKind {
    Plain,         // low-contrast background only: no Canny edge can arise from it
    LShape,        // with a bright L shape in columns 2..8
    BrightBorder,  // with a bright right column and bottom row, where its weight is small
};

// A few 0 and 1 pixels on the right; the rest as `kind` says.
cv::Mat templateTile(TileKind kind) {
    cv::Mat tile(kTplTileH, kTplTileW, CV_8UC1);
    cv::RNG rng(5);
    rng.fill(tile, cv::RNG::UNIFORM, 2, 21);
    tile.at<uchar>(3, 14) = 0;
    tile.at<uchar>(3, 15) = 1;
    tile.at<uchar>(10, 16) = 0;
    if (kind == TileKind::LShape) {
        tile(cv::Rect(2, 2, 3, 10)).setTo(230);
        tile(cv::Rect(2, 9, 7, 3)).setTo(230);
    }
    if (kind == TileKind::BrightBorder) {
        tile.col(kTplTileW - 1).setTo(250);
        tile.row(kTplTileH - 1).setTo(250);
    }
    return tile;
}

struct TemplateCase {
    const char* name;
    int paintedTo;      // painted window columns [0, paintedTo), values 2..20
    TileKind tile;
    bool canvasShows;   // the canvas holds the tile's left 11 columns at `expected`
    cv::Point expected; // where the tile must be placed
};

const TemplateCase kTemplateCases[] = {
    {"edges found where the canvas shows the tile", 38, TileKind::LShape, true, {27, 13}},
    {"tile found at the window's bottom-right corner", 50, TileKind::LShape, true,
     {kWinW - kTplTileW, kWinH - kTplTileH}},
    {"no edges in window or tile: top-left corner", 38, TileKind::Plain, false, {0, 0}},
    // A window without edges scores 0 everywhere: top-left. The bright border lies where
    // the tile weight is small, so rounding the weights to whole numbers shows.
    {"window without edges, bright tile border", 38, TileKind::BrightBorder, false, {0, 0}},
    // Every score 0: top-left. Canvas distances all 0 and tile weights all 1: all-equal
    // maps stretch to 0, and the tile leaves no trace.
    {"nothing painted", 0, TileKind::LShape, false, {0, 0}},
    {"window fully painted", kWinW, TileKind::LShape, true, {27, 13}},
};

TEST(TemplateBlend, PlacesByEdgesAndMatchesTheFeatheredBlendFormula) {
    for (const TemplateCase& c : kTemplateCases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        paintWindow(scene.roi(), c.paintedTo, 2, 21, 13);
        const cv::Mat tile = templateTile(c.tile);
        if (c.canvasShows) {
            const cv::Rect part(0, 0, 11, kTplTileH);
            tile(part).copyTo(scene.roi()(part + c.expected));
        }
        const cv::Mat canvasBefore = scene.canvas.clone();
        const cv::Mat tileBefore = tile.clone();

        const TemplateBlend result = templateBlend(scene.roi(), tile);

        ASSERT_EQ(result.matchLoc, c.expected);
        const cv::Rect rect(c.expected, tile.size());
        const cv::Mat_<double> R = asDouble(scene.roi());
        cv::Mat_<double> T(R.size(), 0.0);
        asDouble(tile).copyTo(T(rect));
        cv::Mat tileMask = cv::Mat::zeros(R.size(), CV_8UC1);
        tileMask(rect).setTo(1);
        const Expected e = referenceBlend(R, T, tileMask, true);
        EXPECT_TRUE(matchesReference(result.window, e));
        EXPECT_TRUE(samePixels(scene.canvas, canvasBefore)) << "the blend wrote into the canvas";
        EXPECT_TRUE(samePixels(tile, tileBefore));

        for (cv::Point p : {cv::Point(56, 2), cv::Point(58, 38), cv::Point(52, 31)})
            if (!rect.contains(p)) {
                EXPECT_EQ(result.window.at<uchar>(p), 0) << p;
            }
        if (c.paintedTo == 0 || c.paintedTo == kWinW)
            EXPECT_EQ(cv::countNonZero(result.window), 0);
        else
            EXPECT_GT(cv::countNonZero(result.window), 0);
    }
}

TEST(TemplateBlend, PrintsTheTypesOfTheTileWeightAndTileImage) {
    Scene scene;
    paintWindow(scene.roi(), 38, 2, 21, 13);
    std::ostringstream os;
    templateBlendAndTell(scene.roi(), templateTile(TileKind::LShape), Trace(os));
    EXPECT_EQ(os.str(), "CV_32FC1imgMaskFinal TYPE \nCV_32FC1imgNew TYPE \n");
}

// ---------------------------------------------------------------------------------------
// The warped blend inside the assembly.

// Snapshots are crops of one smoothed random texture at the pixel offsets their
// positions imply: tiles of 150 x 100 over a field of view of 30 x 20 give grid steps of
// exactly 5 pixels per unit in both directions.
class BlendAssembly : public ::testing::Test {
protected:
    static constexpr int kTileW = 150, kTileH = 100, kStep = 5;
    TempDir survey, output;
    CapturedBase cap;
    std::vector<TilePlacement> placements;
    cv::Mat texture;

    void SetUp() override {
        texture = smoothTexture({600, 400}, 2024, 2.0);
        cap.base.context().outputDir = output.path().string();
        cap.base.context().tileObserver = [this](const TilePlacement& p) { placements.push_back(p); };
    }

    void addSnapshot(const std::string& name, double x, double y, bool blank = false) {
        writeSidecar(survey.path(), name, x, y, 30, 20);
        cv::Mat crop = texture(cv::Rect(kStep * static_cast<int>(std::lround(x)),
                                        kStep * static_cast<int>(std::lround(y)), kTileW, kTileH))
                           .clone();
        if (blank) crop.setTo(0);
        cv::imwrite((survey / (name + ".png")).string(), crop);
    }

    MosaicReport run() {
        EXPECT_EQ(cap.base.load(survey.path().string()), 0);
        return cap.base.cumdump(kTileW, kTileH);
    }

    cv::Mat readOutput(const std::string& name) {
        return readImage(output / name);
    }

    static void expectTranslation(const cv::Mat& model, double tx, double ty) {
        ASSERT_EQ(model.size(), cv::Size(3, 2));
        ASSERT_EQ(model.type(), CV_64F);
        EXPECT_NEAR(model.at<double>(0, 0), 1, 0.01);
        EXPECT_NEAR(model.at<double>(1, 1), 1, 0.01);
        EXPECT_NEAR(model.at<double>(0, 1), 0, 0.01);
        EXPECT_NEAR(model.at<double>(1, 0), 0, 0.01);
        EXPECT_NEAR(model.at<double>(0, 2), tx, 1.0);
        EXPECT_NEAR(model.at<double>(1, 2), ty, 1.0);
    }
};

TEST_F(BlendAssembly, WarpedTileRewritesTheWholeCanvasAndThenClosesAllWindows) {
    addSnapshot("a", 10, 10);  // anchor at (50, 50)
    addSnapshot("b", 20, 12);  // expected at (100, 60); its window is (0, 0, 450, 260)
    const MosaicReport report = run();

    EXPECT_TRUE(report.complete()) << report.problem;
    EXPECT_EQ(report.groups, 1);
    EXPECT_EQ(report.placedImgs, 1);
    EXPECT_EQ(report.rois, 1);
    EXPECT_EQ(report.tempMatches, 0);
    EXPECT_EQ(report.skipped, 0);
    ASSERT_EQ(placements.size(), 2u);
    ASSERT_EQ(placements[1].path, TilePlacement::Path::Warped);
    expectTranslation(placements[1].affineModel, 100, 60);

    const std::string out = cap.take();
    EXPECT_NE(out.find("ROIS: 1\n PlacedImgs: 1\n tempMatches: 0\n"), std::string::npos) << out;
    EXPECT_EQ(countLines(out, "ROIS: "), 1);

    // Every window event of the run, in order: the matches picture, the six blend
    // pictures, and one closing of all windows at the end.
    std::vector<std::string> events;
    for (const DisplayEvent& e : cap.record->events) {
        switch (e.kind) {
            case DisplayEvent::NamedWindow: events.push_back("open " + e.window); break;
            case DisplayEvent::Show: events.push_back("show " + e.window); break;
            case DisplayEvent::WaitKey: events.push_back("wait"); break;
            case DisplayEvent::CloseAll: events.push_back("close all"); break;
        }
    }
    const std::vector<std::string> expected = {
        "open matches",      "show matches", "show imgSmall", "show resultWarp",
        "show roi",          "show roiMask", "show roiMask+imgWarpedMask",
        "show resultRoi",    "close all"};
    EXPECT_EQ(events, expected);

    // The last tile was warped: the intermediate canvas is the final one.
    const cv::Mat warped = readOutput("AAAAAAA.png");
    const cv::Mat result = readOutput("result0GIOJSDFI.png");
    ASSERT_FALSE(result.empty());
    EXPECT_TRUE(samePixels(warped, result));
    // The blended window carries the new tile where only it covers (columns 200..249).
    EXPECT_GT(cv::countNonZero(result(cv::Rect(200, 60, 50, 100))), 4000);
}

TEST_F(BlendAssembly, FallbackAfterAWarpLeavesTheIntermediateCanvasAlone) {
    addSnapshot("a", 10, 10);
    addSnapshot("b", 20, 12);
    addSnapshot("c", 30, 12, true);  // blank: no keypoints, so the fallback places it
    std::string afterWarp;
    cap.base.context().tileObserver = [&](const TilePlacement& p) {
        placements.push_back(p);
        if (p.path == TilePlacement::Path::Warped) afterWarp = readFile(output / "AAAAAAA.png");
    };
    const MosaicReport report = run();

    EXPECT_EQ(report.placedImgs, 1);
    EXPECT_EQ(report.rois, 1);
    EXPECT_EQ(report.tempMatches, 1);
    ASSERT_EQ(placements.size(), 3u);
    EXPECT_EQ(placements[1].path, TilePlacement::Path::Warped);
    EXPECT_EQ(placements[2].path, TilePlacement::Path::Template);
    EXPECT_NE(cap.take().find("ROIS: 1\n PlacedImgs: 1\n tempMatches: 1\n"), std::string::npos);

    ASSERT_FALSE(afterWarp.empty()) << "AAAAAAA.png not written by the warped tile";
    EXPECT_EQ(readFile(output / "AAAAAAA.png"), afterWarp);
    EXPECT_FALSE(samePixels(readOutput("AAAAAAA.png"), readOutput("result0GIOJSDFI.png")));

    // Windows are closed once, after the warped blend; the fallback tile opens only
    // "matches" again.
    const auto& ev = cap.record->events;
    ASSERT_GE(ev.size(), 3u);
    int closes = 0;
    for (const DisplayEvent& e : ev) closes += e.kind == DisplayEvent::CloseAll;
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(ev[ev.size() - 3].kind, DisplayEvent::CloseAll);
    EXPECT_EQ(ev[ev.size() - 2].kind, DisplayEvent::NamedWindow);
    EXPECT_EQ(ev[ev.size() - 2].window, "matches");
    EXPECT_EQ(ev.back().kind, DisplayEvent::Show);
    EXPECT_EQ(ev.back().window, "matches");
}

}  // namespace
