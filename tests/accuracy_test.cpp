// Placement accuracy of the mosaic assembly on synthetic surveys whose true snapshot
// positions are known: where warped tiles land on the canvas relative to their group's
// anchor, and where the edge-template fallback puts a tile of known offset.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mosaic/blending.h"
#include "mosaic/tile_preparation.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The small survey: 4 angles x 3 depths. Snapshots are rendered at the tile size, so the
// tile preparation does not resize them, and the field of view makes both canvas grid
// steps whole numbers: 300 px / 30 deg = 10 px per degree, 225 px / 45 units = 5 px per
// unit. Neighbouring snapshots overlap by two thirds in both directions.
constexpr int kTileW = 300;
constexpr int kTileH = 225;
constexpr double kFovW = 30.0;
constexpr double kFovH = 45.0;
constexpr double kPxPerDeg = kTileW / kFovW;
constexpr double kPxPerUnit = kTileH / kFovH;
constexpr double kStepX = 10.0;
constexpr double kStepY = 15.0;
// Recorded positions are off from the true ones by up to a third of the survey step, so
// grid positions are wrong by up to 33 px across and 25 px down (plus the rounding).
constexpr double kPosErrorX = kStepX / 3.0;
constexpr double kPosErrorY = kStepY / 3.0;

// How far a warped tile may land from its true place relative to the anchor.
constexpr double kPlacementTolerancePx = 2.0;
// A partial affine model of a tile that is only shifted: scale 1, rotation 0. Over the
// tile's half diagonal (188 px) these bounds move a corner by less than 2 px.
constexpr double kScaleTolerance = 0.01;
constexpr double kRotationToleranceDeg = 0.5;

double scaleOf(const cv::Mat& affine) {
    return std::hypot(affine.at<double>(0, 0), affine.at<double>(1, 0));
}

double rotationDegOf(const cv::Mat& affine) {
    return std::atan2(affine.at<double>(1, 0), affine.at<double>(0, 0)) * 180.0 / CV_PI;
}

// Canvas point that the tile pixel `p` is warped to.
cv::Point2d warpedOnCanvas(const TilePlacement& t, cv::Point2d p) {
    const cv::Mat& m = t.affineModel;
    return cv::Point2d(t.window.x, t.window.y) +
           cv::Point2d(m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
                       m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2));
}

TEST(Accuracy, WarpedTilesLandWithinTwoPixelsOfTheirTruePlaceRelativeToTheAnchor) {
    TempDir dir;
    std::ostringstream flags;
    flags << "--width " << kTileW << " --height " << kTileH << " --fov-w " << kFovW
          << " --fov-h " << kFovH << " --step-x " << kStepX << " --step-y " << kStepY
          << " --x-min 100 --x-max 130 --y-min 20 --y-max 50 --pos-error-x " << kPosErrorX
          << " --pos-error-y " << kPosErrorY << " --no-anchor --seed 7";
    ASSERT_TRUE(makeSurvey(dir.path(), flags.str()));
    const std::map<std::string, SurveyTruth> truth = readTruth(dir / "truth.csv");
    ASSERT_EQ(truth.size(), 12u);

    CapturedBase captured;
    PointBase& base = captured.base;
    base.context().display = headlessDisplay();  // no preview pictures are drawn
    base.context().outputDir = dir.path().string();
    std::vector<TilePlacement> placements;
    base.context().tileObserver = [&](const TilePlacement& t) { placements.push_back(t); };
    ASSERT_EQ(base.load(dir.path().string()), 0);
    const MosaicReport report = base.cumdump(kTileW, kTileH);
    ASSERT_TRUE(report.complete()) << report.problem;
    ASSERT_EQ(placements.size(), 12u);
    // One group: one anchor and every further tile registered by its features.
    EXPECT_EQ(report.groups, 1);
    EXPECT_EQ(report.placedImgs, 1);
    EXPECT_EQ(report.rois, 11);

    const TilePlacement* anchor = nullptr;
    cv::Point2d anchorTrue;
    for (const TilePlacement& t : placements) {
        const std::string name = fs::path(t.snapshot).stem().string();
        ASSERT_EQ(truth.count(name), 1u) << t.snapshot;
        const cv::Point2d tileTrue = truth.at(name).truePos;
        if (t.path == TilePlacement::Path::Anchor) {
            ASSERT_EQ(anchor, nullptr) << "second anchor " << name;
            anchor = &t;
            anchorTrue = tileTrue;
            continue;
        }
        ASSERT_NE(anchor, nullptr) << "a further tile before the anchor: " << name;
        ASSERT_EQ(t.path, TilePlacement::Path::Warped) << name;
        ASSERT_EQ(t.affineModel.size(), cv::Size(3, 2)) << name;

        // Snapshots are rendered at the tile scale, so a difference of true positions is
        // a difference of canvas pixels at exactly kPxPerDeg and kPxPerUnit.
        const cv::Point2d trueShift((tileTrue.x - anchorTrue.x) * kPxPerDeg,
                                    (tileTrue.y - anchorTrue.y) * kPxPerUnit);
        const cv::Point2d trueTopLeft = cv::Point2d(anchor->grid) + trueShift;
        const cv::Point2d centre(kTileW / 2.0, kTileH / 2.0);
        const cv::Point2d topLeftError = warpedOnCanvas(t, {0, 0}) - trueTopLeft;
        const cv::Point2d centreError = warpedOnCanvas(t, centre) - (trueTopLeft + centre);
        // The recorded position alone would put it this far off; registration must do better.
        const cv::Point2d gridError = cv::Point2d(t.grid) - trueTopLeft;
        EXPECT_LE(cv::norm(topLeftError), kPlacementTolerancePx)
            << name << ": top-left off by " << topLeftError << " (grid position off by "
            << gridError << ")";
        EXPECT_LE(cv::norm(centreError), kPlacementTolerancePx)
            << name << ": centre off by " << centreError;
        EXPECT_NEAR(scaleOf(t.affineModel), 1.0, kScaleTolerance) << name;
        EXPECT_NEAR(rotationDegOf(t.affineModel), 0.0, kRotationToleranceDeg) << name;
    }
    ASSERT_NE(anchor, nullptr);
}

// The edge-template fallback on edge-rich pairs of the survey wall: a canvas window of
// 3 x 3 tiles that is empty (0) but for the anchor tile at its centre, and each of the 8
// snapshots around the anchor, rendered separately (own sensor noise, vignetting and
// exposure) and prepared as tiles the way the assembly prepares them. The tile must be
// found at its true offset from the anchor: a third of a tile across and down (100 px
// and 75 px), so the diagonal neighbours overlap the anchor by only 4/9 of their area.
TEST(Accuracy, TemplateFallbackFindsNeighbourTilesAtTheirTrueOffsetWithinTwoPixels) {
    TempDir dir;
    std::ostringstream flags;
    flags << "--width " << kTileW << " --height " << kTileH << " --fov-w " << kFovW
          << " --fov-h " << kFovH
          << " --step-x 10 --x-min 100 --x-max 120 --step-y 15 --y-min 20 --y-max 50"
             " --pos-error 0 --no-anchor --seed 5";
    ASSERT_TRUE(makeSurvey(dir.path(), flags.str()));
    const std::map<std::string, SurveyTruth> truth = readTruth(dir / "truth.csv");
    ASSERT_EQ(truth.size(), 9u);
    auto tileOf = [&](const std::string& name) {
        const cv::Mat snapshot = readGrey(dir / (name + ".png"));
        EXPECT_EQ(snapshot.size(), cv::Size(kTileW, kTileH)) << name;
        return prepareTile(snapshot, {kTileW, kTileH});
    };

    // snap_0004 is the middle of the 3 x 3 grid.
    const std::string anchorName = "snap_0004";
    const cv::Point anchorAt(kTileW, kTileH);
    cv::Mat window = cv::Mat::zeros(3 * kTileH, 3 * kTileW, CV_8UC1);
    placeAnchor(window, tileOf(anchorName), anchorAt);
    const cv::Point2d anchorTrue = truth.at(anchorName).truePos;

    int checked = 0;
    for (const auto& [name, place] : truth) {
        if (name == anchorName) continue;
        const cv::Point2d& tileTrue = place.truePos;
        const cv::Point2d trueLoc =
            cv::Point2d(anchorAt) + cv::Point2d((tileTrue.x - anchorTrue.x) * kPxPerDeg,
                                                (tileTrue.y - anchorTrue.y) * kPxPerUnit);
        const TemplateBlend blend = templateBlend(window, tileOf(name));
        EXPECT_LE(cv::norm(cv::Point2d(blend.matchLoc) - trueLoc), kPlacementTolerancePx)
            << name << ": matchLoc " << blend.matchLoc << ", true " << trueLoc;
        ++checked;
    }
    EXPECT_EQ(checked, 8);
}

}  // namespace
