// Feature registration: the ratio test in single precision, the rounding of keypoint
// positions, the choice between warping and the fallback, and the registration of a tile
// against a window that holds it at a known offset.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "mosaic/registration.h"
#include "mosaic/tile_steps.h"
#include "test_support.h"

using namespace unroll;
using testing_support::samePixels;
using testing_support::ShowLog;
using testing_support::smoothTexture;

namespace {

// Hand-made match lists and small synthetic images go through the registration functions, with
// exact comparison where a value is copied or rounded and a tolerance where a model is estimated.
// The function below builds the match list of one query keypoint, and a vector of such lists is
// what ratioTest takes. The tile tests run registerAndTell as a whole, giving the trace and the
// recording display the same stream, so the order of printed text and shown windows can be checked
// as well as the result.
std::vector<cv::DMatch> entry(std::vector<float> distances, int query = 0) {
    std::vector<cv::DMatch> matches;
    // Train indices start at ten times the query, so query 3 gets 30, 31 and so on. With at most
    // ten distances per list, no index occurs in two lists, and a match taken from the wrong list
    // or rank is noticed.
    for (size_t i = 0; i < distances.size(); ++i)
        matches.emplace_back(query, static_cast<int>(10 * query + i), distances[i]);
    return matches;
}

TEST(RatioTest, AcceptsOnlyWhenTheSingleFloatProductIsStrictlyGreater) {
    // 300 x 0.4f is 120.0000018 exactly but 120 in single precision: a product formed
    // in double would let 120 pass.
    ASSERT_EQ(300.0f * 0.4f, 120.0f);
    // These two assertions hold up the 120 and 300 case below: if both products came out equal, it
    // could not tell float from double.
    ASSERT_GT(300.0 * static_cast<double>(0.4f), 120.0);
    // Rounds to 100, while the exact product is about 100.0000015, so this boundary also separates
    // the two precisions.
    const float boundary = 250.0f * 0.4f;
    struct Case {
        const char* name;
        std::vector<float> distances;
        bool accepted;
    };
    // nextafter gives the neighbouring float, so those rows sit one step from equality. Two zero
    // distances fail because 0 is not below 0.4 x 0.
    const Case cases[] = {
        {"equal to 0.4 x second", {0.4f, 1.0f}, false},
        {"a hair below 0.4 x second", {std::nextafter(0.4f, 0.0f), 1.0f}, true},
        {"equal at larger distances", {boundary, 250.0f}, false},
        {"a hair below at larger distances", {std::nextafter(boundary, 0.0f), 250.0f}, true},
        {"equal in float, below in double", {120.0f, 300.0f}, false},
        {"a hair above", {std::nextafter(0.4f, 1.0f), 1.0f}, false},
        {"well below", {10.0f, 200.0f}, true},
        {"both zero", {0.0f, 0.0f}, false},
        {"one match only", {0.0f}, false},
        {"no match", {}, false},
    };
    for (const Case& c : cases) {
        const std::vector<cv::DMatch> good = ratioTest({entry(c.distances, 3)}, 0.4f);
        EXPECT_EQ(good.size(), c.accepted ? 1u : 0u) << c.name;
    }
}

TEST(RatioTest, KeepsEntryOrderAndTheTracePrintsEveryAcceptedDistance) {
    // Against 0.4 x second: 123.46 is below 160, 50 is above 40, 12.5 is below 16 and 0 is below
    // 0.2.
    const std::vector<std::vector<cv::DMatch>> knn = {
        entry({123.456789f, 400.0f}, 0),  // accepted
        entry({50.0f, 100.0f}, 1),        // rejected
        entry({0.1f}, 2),                 // one match: rejected
        entry({12.5f, 40.0f}, 3),         // accepted
        entry({}, 4),
        entry({0.0f, 0.5f}, 5),           // accepted
    };
    std::ostringstream os;
    const std::vector<cv::DMatch> good = ratioTest(knn, 0.4f);
    for (const cv::DMatch& m : good) Trace(os).goodMatch(m.distance);
    // Has to stop the test on a mismatch, because the loop indexes the three-element expectedQuery
    // by position in good.
    ASSERT_EQ(good.size(), 3u);
    const int expectedQuery[] = {0, 3, 5};
    for (size_t i = 0; i < good.size(); ++i) {
        // The accepted match is the first of its list, unchanged: query 3 must give train index
        // 30, not 31.
        const cv::DMatch& nearest = knn[expectedQuery[i]][0];
        EXPECT_EQ(good[i].queryIdx, nearest.queryIdx);
        EXPECT_EQ(good[i].trainIdx, nearest.trainIdx);
        EXPECT_EQ(good[i].distance, nearest.distance);
    }
    // The stream's default six significant digits shorten 123.456789 to 123.457.
    EXPECT_EQ(os.str(),
              "GOOD MATCH DISTANCE 123.457\n"
              "GOOD MATCH DISTANCE 12.5\n"
              "GOOD MATCH DISTANCE 0\n");
}

TEST(RegistrationPoints, PositionsRoundHalvesToEven) {
    struct Case {
        cv::Point2f pt;
        cv::Point2d rounded;
    };
    // Rounding halves away from zero would give 11 for 10.5 and 3 for 2.5. The last row and the
    // 3.49 pair are not ties and go to the nearest integer.
    const Case cases[] = {
        {{10.5f, 11.5f}, {10, 12}}, {{0.5f, -0.5f}, {0, 0}},      {{-1.5f, 2.5f}, {-2, 2}},
        {{3.49f, 3.51f}, {3, 4}},   {{199.75f, 0.25f}, {200, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(roundedPosition(c.pt), c.rounded) << c.pt;
}

TEST(RegistrationRouting, WarpsWithThreeGoodMatchesAndAModel) {
    const cv::Mat model = (cv::Mat_<double>(2, 3) << 1, 0, 5, 0, 1, 7);
    struct Case {
        size_t goodMatches;
        bool withModel;
        bool warp;
    };
    // An empty matrix stands for no model. {2, true} and {3, true} pin the threshold under default
    // options; {3, false} shows that enough matches alone do not suffice.
    const Case cases[] = {
        {0, false, false}, {2, true, false}, {2, false, false},
        {3, true, true},   {3, false, false}, {40, true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(routesToWarp(c.goodMatches, c.withModel ? model : cv::Mat(), RegistrationOptions{}), c.warp)
            << c.goodMatches << " matches, model " << c.withModel;
}

// The blur of the random textures below: many SIFT blobs.
constexpr double kTextureSigma = 1.5;

// Text due before the window is shown; kMatchesLine comes after it. The spaces before the newlines
// are part of the comparison.
constexpr char kHead[] = " SIZE \nCV_8UC1 \n";
constexpr char kMatchesLine[] = "TU BY MALI BYT MATCHE \n";

TEST(RegistrationOfATile, CropAtAKnownOffsetGivesThatTranslation) {
    // The window is a view into a larger canvas; the tile is its crop at (60, 40).
    const cv::Mat canvas = smoothTexture({260, 190}, 99, kTextureSigma);
    // Rows of this view keep the canvas's spacing of 260 columns, so code that took its pixels as
    // continuous would fail here.
    const cv::Mat roi = canvas(cv::Rect(30, 20, 200, 150));
    const cv::Point offset(60, 40);
    const cv::Mat tile = roi(cv::Rect(offset, cv::Size(90, 70))).clone();
    // Covers the margins around the window too, so a write outside the view is also caught.
    const cv::Mat canvasBefore = canvas.clone();

    std::ostringstream os;
    ShowLog log;
    const Registration reg = registerAndTell(roi, tile, Trace(os), log.display(os));

    ASSERT_GE(reg.goodMatches.size(), 3u);
    EXPECT_TRUE(reg.warp);
    const cv::Mat& m = reg.affineModel;
    ASSERT_EQ(m.size(), cv::Size(3, 2));
    // at<double> does not convert, so the type must be settled before the elements are read.
    ASSERT_EQ(m.type(), CV_64F);
    // The first column of a rotation with scale s is (s cos, s sin): its length is the scale and
    // its direction the angle.
    const double scale = std::hypot(m.at<double>(0, 0), m.at<double>(1, 0));
    const double angle = std::atan2(m.at<double>(1, 0), m.at<double>(0, 0));
    EXPECT_NEAR(scale, 1.0, 0.005);
    EXPECT_NEAR(angle, 0.0, 0.005);
    // Tile pixel (0, 0) lies at (60, 40) in the window; the inverse would give about -60 and -40,
    // and canvas coordinates 90 and 60.
    EXPECT_NEAR(m.at<double>(0, 2), offset.x, 0.5);  // tile -> window, not the reverse
    EXPECT_NEAR(m.at<double>(1, 2), offset.y, 0.5);
    EXPECT_TRUE(samePixels(canvas, canvasBefore));

    std::ostringstream expected;
    expected << kHead << kMatchesLine;
    // The number of matches and their distances depend on the detector, so the expected lines come
    // from the result: one per match, in the same order.
    for (const cv::DMatch& g : reg.goodMatches)
        expected << "GOOD MATCH DISTANCE " << g.distance << "\n";
    EXPECT_EQ(os.str(), expected.str());

    // "matches" is opened, then shown once the first lines are out and before the rest.
    ASSERT_EQ(log.record->events.size(), 2u);
    EXPECT_EQ(log.record->events[0].kind, DisplayEvent::NamedWindow);
    EXPECT_EQ(log.record->events[0].window, "matches");
    EXPECT_EQ(log.record->events[1].kind, DisplayEvent::Show);
    EXPECT_EQ(log.record->events[1].window, "matches");
    EXPECT_EQ(log.printedAtShow, std::vector<std::string>{kHead});
    // Window on the left, tile on the right.
    EXPECT_EQ(log.record->lastImage("matches").size(),
              cv::Size(roi.cols + tile.cols, roi.rows));
}

TEST(RegistrationOfATile, NoKeypointsMeansNoMatchesAndTheFallback) {
    struct Case {
        const char* name;
        cv::Mat roi, tile;
    };
    const cv::Mat textured = smoothTexture({120, 90}, 3, kTextureSigma);
    // A constant image yields no keypoints. Each side is blank in turn, so matching meets an empty
    // set from the window and from the tile.
    const Case cases[] = {
        {"blank window", cv::Mat::zeros(90, 120, CV_8UC1), textured(cv::Rect(20, 20, 60, 40)).clone()},
        {"blank tile", textured, cv::Mat::zeros(40, 60, CV_8UC1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream os;
        ShowLog log;
        const Registration reg = registerAndTell(c.roi, c.tile, Trace(os), log.display(os));
        EXPECT_TRUE(reg.goodMatches.empty());
        EXPECT_TRUE(reg.affineModel.empty());
        EXPECT_FALSE(reg.warp);
        // Both fixed lines are still printed, with no distance line after them.
        EXPECT_EQ(os.str(), std::string(kHead) + kMatchesLine);
        EXPECT_EQ(log.record->shownWindows(), std::vector<std::string>{"matches"});
        EXPECT_EQ(log.record->lastImage("matches").size(),
                  cv::Size(c.roi.cols + c.tile.cols, c.roi.rows));
    }
}

}  // namespace
