// The exposure solve on tiles cut in code from one wall with known gains (+-35 %),
// offsets and vignetting: the gains come back within 1 %, with the shading given or fitted,
// with offsets, with patches that no other tile agrees with, and with either gauge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "refine/exposure_solve.h"
#include "test_support.h"

using namespace testing_support;

namespace {

constexpr int kTurn = 1000;
const cv::Size kTile(200, 150);
constexpr int kColumns = 8, kRows = 3;     // 125 px and 80 px apart
constexpr double kPi = 3.14159265358979323846;

enum class Falloff { Radial, Separable };

// The test camera's vignetting, not of the solve's exponential form: 1 - 0.3 r^2 (r 1 at
// the corners), or (1 - 0.2 x^2) (1 - 0.12 y^2) (x, y -1 to 1 across the tile).
cv::Mat vignetting(Falloff falloff) {
    cv::Mat s(kTile, CV_32F);
    const double cx = (kTile.width - 1) / 2.0, cy = (kTile.height - 1) / 2.0;
    for (int v = 0; v < kTile.height; ++v)
        for (int u = 0; u < kTile.width; ++u) {
            const double x = (u - cx) / cx, y = (v - cy) / cy;
            s.at<float>(v, u) = static_cast<float>(
                falloff == Falloff::Radial
                    ? 1.0 - 0.3 * (x * x * cx * cx + y * y * cy * cy) / (cx * cx + cy * cy)
                    : (1.0 - 0.2 * x * x) * (1.0 - 0.12 * y * y));
        }
    return s;
}

struct Case {
    const char* name;
    Falloff falloff;
    ShadingModel model;   // Given: the true vignetting is passed in
    bool offsets;         // the tiles carry offsets of 3 to 12 grey levels, solved for
    bool glints;          // some tiles carry bright patches that no other tile sees
    double logGainPriorSigma;
    // How near the fitted falloff comes to the true one (relative), and the offsets to
    // theirs (grey levels); 0 where there is none to compare. A falloff fitted with the
    // offsets is weaker: a common offset trades against it.
    double shadingTolerance, offsetTolerance;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExposureSolve : public ::testing::TestWithParam<Case> {};

TEST_P(ExposureSolve, RecoversTheGainsWithinOnePercent) {
    const Case& c = GetParam();
    const cv::Mat wall = periodicWall({kTurn, 330}, 1, 21, 4.0, 30, 170);
    const cv::Mat shading = vignetting(c.falloff);
    cv::RNG rng(3);
    std::vector<cv::Point2d> places;
    std::vector<double> rolls, gains, offsets;
    std::vector<cv::Mat> tiles;
    for (int col = 0; col < kColumns; ++col)
        for (int row = 0; row < kRows; ++row) {
            places.emplace_back(col * 125.0 + rng.uniform(-3.0, 3.0), 15 + row * 80.0 + rng.uniform(-3.0, 3.0));
            rolls.push_back(rng.uniform(-0.8, 0.8) * kPi / 180);
            gains.push_back(rng.uniform(0.65, 1.35));
            offsets.push_back(c.offsets ? rng.uniform(3.0, 12.0) : 0.0);
            tiles.push_back(cutTile(wall, places.back(), rolls.back(), kTile, gains.back(), offsets.back(), shading));
        }
    if (c.glints)
        for (int i : {2, 9, 16, 22}) {
            cv::Mat patch = tiles[i](cv::Rect(10 + (i % 5) * 30, 40, 40, 40));
            patch += cv::Scalar(45);
        }

    // Every pair of neighbours, the second a turn away where that brings it nearer.
    std::vector<ExposureOverlap> overlaps;
    const int n = static_cast<int>(tiles.size());
    for (int a = 0; a < n; ++a)
        for (int b = a + 1; b < n; ++b) {
            const double turns = std::round((places[a].x - places[b].x) / kTurn);
            const cv::Point2d placeB = places[b] + cv::Point2d(turns * kTurn, 0);
            if (std::fabs(placeB.x - places[a].x) >= kTile.width || std::fabs(placeB.y - places[a].y) >= kTile.height)
                continue;
            cv::Matx23d wallToB;
            cv::invertAffineTransform(tileToWall(placeB, rolls[b], kTile), wallToB);
            const cv::Matx23d aToWall = tileToWall(places[a], rolls[a], kTile);
            const cv::Matx33d a3(aToWall(0, 0), aToWall(0, 1), aToWall(0, 2), aToWall(1, 0), aToWall(1, 1),
                                 aToWall(1, 2), 0, 0, 1);
            const cv::Matx23d aToB = wallToB * a3;
            overlaps.push_back({a, b, sampleOverlap(tiles[a], tiles[b], aToB)});
            EXPECT_FALSE(overlaps.back().samples.empty()) << a << " " << b;
        }
    ASSERT_GE(overlaps.size(), static_cast<size_t>(2 * n));

    ExposureSolveOptions options;
    options.shading = c.model;
    options.solveOffsets = c.offsets;
    options.logGainPriorSigma = c.logGainPriorSigma;
    const ExposureSolution solution =
        solveExposure(n, overlaps, kTile, c.model == ShadingModel::Given ? shading : cv::Mat(), options);
    ASSERT_TRUE(solution.ok) << solution.problem;
    ASSERT_EQ(solution.gains.size(), static_cast<size_t>(n));
    ASSERT_EQ(solution.offsets.size(), static_cast<size_t>(n));

    // The gains up to the one factor the overlaps cannot tell.
    double logRatio = 0, logGain = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(solution.constrained[i]) << i;
        logRatio += std::log(solution.gains[i] / gains[i]) / n;
        logGain += std::log(solution.gains[i]) / n;
    }
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(solution.gains[i] / gains[i] / std::exp(logRatio), 1.0, 0.01) << i;
        if (!c.offsets) {
            EXPECT_EQ(solution.offsets[i], 0.0);
        } else if (c.offsetTolerance > 0) {
            EXPECT_NEAR(solution.offsets[i], offsets[i], c.offsetTolerance) << i;
        }
    }
    if (c.logGainPriorSigma == 0) {
        EXPECT_NEAR(logGain, 0.0, 1e-9);
    }

    // A fitted falloff like the true one over the whole tile.
    if (c.shadingTolerance > 0) {
        ASSERT_EQ(solution.shading.size(), kTile);
        ASSERT_EQ(solution.shadingCoefficients.size(), c.model == ShadingModel::Radial ? 3u : 5u);
        cv::Mat ratio;
        cv::divide(solution.shading, shading, ratio);
        double lowest = 0, highest = 0;
        cv::minMaxLoc(ratio, &lowest, &highest);
        EXPECT_GT(lowest, 1 - c.shadingTolerance);
        EXPECT_LT(highest, 1 + c.shadingTolerance);
    }

    // The overlaps agree to the 8-bit rounding; the glints are the outliers.
    EXPECT_LT(solution.rmsAfter, 0.5);
    EXPECT_LT(solution.rmsAfter, solution.rmsBefore / 10);
    EXPECT_LT(solution.medianAbsAfter, 0.5);
    const int totalSamples = [&] {
        int t = 0;
        for (const ExposureOverlap& o : overlaps) t += static_cast<int>(o.samples.size());
        return t;
    }();
    EXPECT_EQ(solution.samples, totalSamples);
    if (c.glints) {
        EXPECT_GT(solution.outliers, 8);
    }
    EXPECT_LT(solution.outliers, totalSamples / 50 + (c.glints ? 40 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExposureSolve,
    ::testing::Values(Case{"GivenShading", Falloff::Radial, ShadingModel::Given, false, false, 0, 0, 0},
                      Case{"GivenShadingAndOffsets", Falloff::Radial, ShadingModel::Given, true, false, 0, 0, 1.5},
                      Case{"RadialFit", Falloff::Radial, ShadingModel::Radial, false, false, 0, 0.01, 0},
                      Case{"RadialFitAndOffsets", Falloff::Radial, ShadingModel::Radial, true, false, 0, 0.04, 0},
                      Case{"SeparableFit", Falloff::Separable, ShadingModel::Separable, false, false, 0, 0.01, 0},
                      Case{"Glints", Falloff::Radial, ShadingModel::Given, false, true, 0, 0, 0},
                      Case{"PriorTowardsUnitGain", Falloff::Radial, ShadingModel::Given, false, false, 0.3, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// What the solve cannot use gives a problem, not gains and not an exception; tiles that
// do not overlap give no samples.
TEST(ExposureSolve, RefusesWhatItCannotSolve) {
    const std::vector<ExposureSample> samples = {{{10, 10}, {5, 10}, 100, 110, 1}};
    ExposureSolveOptions noNoise;
    noNoise.sampleSigmaLevels = 0;
    struct Bad {
        int snapshots;
        std::vector<ExposureOverlap> overlaps;
        cv::Mat shading;
        ExposureSolveOptions options;
    };
    const std::vector<Bad> cases = {
        {2, {{0, 2, samples}}, {}, {}},                                   // index out of range
        {2, {{1, 1, samples}}, {}, {}},                                   // a snapshot with itself
        {2, {{0, 1, samples}}, cv::Mat(10, 10, CV_32F, cv::Scalar(1)), {}},  // shading size
        {2, {{0, 1, samples}}, cv::Mat(40, 60, CV_32F, cv::Scalar(0)), {}},  // shading 0
        {2, {{0, 1, samples}}, {}, noNoise},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const ExposureSolution s = solveExposure(cases[i].snapshots, cases[i].overlaps, {60, 40},
                                                 cases[i].shading, cases[i].options);
        EXPECT_FALSE(s.ok) << i;
        EXPECT_FALSE(s.problem.empty()) << i;
    }
    const cv::Mat tile(40, 60, CV_8UC1, cv::Scalar(100));
    EXPECT_TRUE(sampleOverlap(tile, tile, cv::Matx23d(1, 0, 100, 0, 1, 0)).empty());
    EXPECT_FALSE(sampleOverlap(tile, tile, cv::Matx23d(1, 0, -20, 0, 1, 0)).empty());
}

}  // namespace
