// The pose solve on rings of snapshots whose true positions and rolls are known: pair
// measurements are made from the truth by mapping a tile point through the canvas, priors
// are noisy, and one more snapshot has no pairs at all.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "refine/pose_solve.h"

using namespace unroll;

namespace {

// 24 snapshots 100 px apart around a turn of 2400 px, tiles of 300 x 225 px: each overlaps
// the next two on the ring, the pairs across 0/2400 included.
constexpr int kRing = 24;
constexpr double kTurnPx = 2400.0;
const cv::Size kTile(300, 225);
constexpr double kDeg = CV_PI / 180.0;

struct Pose {
    cv::Point2d p;
    double roll = 0;  // radians
};

cv::Point2d rotated(double t, cv::Point2d v) {
    return {std::cos(t) * v.x - std::sin(t) * v.y, std::sin(t) * v.x + std::cos(t) * v.y};
}

// The pair (a, b) as the model defines it: the canvas point of a tile point u of b (its
// copy beside a, `turnShift` to the left), read back in a's tile, is
// R(dRoll)(u - c) + c + offset.
PoseConstraint measured(const std::vector<Pose>& truth, int a, int b, double turnShift) {
    const cv::Point2d c(kTile.width / 2.0, kTile.height / 2.0), u(17, 203);
    const cv::Point2d canvas = truth[b].p - cv::Point2d(turnShift, 0) + c + rotated(truth[b].roll, u - c);
    const cv::Point2d inA = c + rotated(-truth[a].roll, canvas - truth[a].p - c);
    PoseConstraint pair;
    pair.a = a;
    pair.b = b;
    pair.dRollRad = truth[b].roll - truth[a].roll;
    pair.offset = inA - c - rotated(pair.dRollRad, u - c);
    pair.turnShiftPx = turnShift;
    pair.covariance = poseCovariance(0.5, 0.5, 0.02 * kDeg);
    return pair;
}

struct Ring {
    std::vector<Pose> truth;
    std::vector<cv::Point2d> priors;  // kRing noisy ones, then the unpaired snapshot's
    std::vector<PoseConstraint> pairs;
};

Ring makeRing() {
    Ring ring;
    cv::RNG rng(11);
    for (int i = 0; i < kRing; ++i) {
        ring.truth.push_back({{i * kTurnPx / kRing + rng.uniform(-6.0, 6.0), 300 + rng.uniform(-8.0, 8.0)},
                              rng.uniform(-0.8, 0.8) * kDeg});
        ring.priors.push_back(ring.truth.back().p +
                              cv::Point2d(rng.uniform(-10.0, 10.0), rng.uniform(-10.0, 10.0)));
    }
    ring.priors.push_back({5000, 5000});
    for (int i = 0; i < kRing; ++i)
        for (int step = 1; step <= 2; ++step) {
            const int j = (i + step) % kRing;
            ring.pairs.push_back(measured(ring.truth, i, j, j < i ? -kTurnPx : 0.0));
        }
    return ring;
}

// Largest position error after removing the mean offset, and largest roll error, over the ring.
struct RingErrors {
    double positionPx = 0;
    double rollDeg = 0;
};

RingErrors ringErrors(const PoseSolution& solution, const std::vector<Pose>& truth) {
    cv::Point2d shift(0, 0);
    for (int i = 0; i < kRing; ++i) shift += (solution.positions[i] - truth[i].p) / kRing;
    RingErrors errors;
    for (int i = 0; i < kRing; ++i) {
        errors.positionPx = std::max(errors.positionPx, cv::norm(solution.positions[i] - truth[i].p - shift));
        errors.rollDeg = std::max(errors.rollDeg, std::abs(solution.rollsRad[i] - truth[i].roll) / kDeg);
    }
    return errors;
}

// A false pair: the truth of (a, b) off by `error` (pixels) and `rollErrorDeg`.
struct FalsePair {
    int a, b;
    cv::Point2d error;
    double rollErrorDeg;
};

struct RingCase {
    std::string name;
    std::vector<FalsePair> falsePairs;
    double positionTolerancePx;
    double rollToleranceDeg;
};

TEST(PoseSolve, RingRecoversPositionsAndRollsRefusesFalsePairsAndLeavesTheUnpairedAtItsPrior) {
    const std::vector<RingCase> cases = {
        {"exact pairs", {}, 0.01, 0.001},
        {"three false pairs",
         {{3, 9, {40, -25}, 1.5}, {10, 11, {-30, 35}, 0.0}, {22, 0, {25, 30}, -2.0}},
         0.02, 0.001},
    };
    for (const RingCase& test : cases) {
        SCOPED_TRACE(test.name);
        const Ring ring = makeRing();
        std::vector<PoseConstraint> pairs = ring.pairs;
        for (const FalsePair& f : test.falsePairs) {
            PoseConstraint pair = measured(ring.truth, f.a, f.b, f.b < f.a ? -kTurnPx : 0.0);
            pair.offset += f.error;
            pair.dRollRad += f.rollErrorDeg * kDeg;
            pairs.push_back(pair);
        }

        const PoseSolution solution = solvePoses(ring.priors, pairs, kTile);
        ASSERT_TRUE(solution.ok);
        EXPECT_TRUE(solution.converged);
        ASSERT_EQ(solution.positions.size(), ring.priors.size());
        ASSERT_EQ(solution.rollsRad.size(), ring.priors.size());
        ASSERT_EQ(solution.weights.size(), pairs.size());
        ASSERT_EQ(solution.residuals.size(), pairs.size());
        const RingErrors errors = ringErrors(solution, ring.truth);
        EXPECT_LE(errors.positionPx, test.positionTolerancePx);
        EXPECT_LE(errors.rollDeg, test.rollToleranceDeg);

        for (size_t k = 0; k < pairs.size(); ++k) {
            if (k < ring.pairs.size()) {
                EXPECT_GT(solution.weights[k], 0.9) << k;
                EXPECT_LT(solution.mismatchPx[k], 0.1) << k;
            } else {
                EXPECT_LT(solution.weights[k], 0.01) << k;
                EXPECT_GT(solution.mahalanobis[k], 40.0) << k;
                EXPECT_GT(solution.mismatchPx[k], 20.0) << k;
            }
        }
        EXPECT_EQ(solution.positions[kRing], ring.priors[kRing]);
        EXPECT_EQ(solution.rollsRad[kRing], 0.0);
    }
}

// One wrong pair beside the exact ones, plain weighted least squares: it moves the ring
// as far as its covariance lets it.
TEST(PoseSolve, APairMovesTheResultOnlyAlongWhatItsCovarianceTrusts) {
    const cv::Vec3d along(5 / std::sqrt(2.0), 5 / std::sqrt(2.0), 0), across(along[0], -along[1], 0);
    // Loose along (1, 1), 0.5 px across it, 0.02 degrees in roll.
    const cv::Matx22d axes(1 / std::sqrt(2.0), 1 / std::sqrt(2.0), 1 / std::sqrt(2.0), -1 / std::sqrt(2.0));
    const cv::Matx22d xy = axes * cv::Matx22d::diag(cv::Vec2d(100.0 * 100.0, 0.25)) * axes.t();
    const cv::Matx33d slanted(xy(0, 0), xy(0, 1), 0, xy(1, 0), xy(1, 1), 0, 0, 0, std::pow(0.02 * kDeg, 2));
    struct Case {
        std::string name;
        cv::Matx33d covariance;
        cv::Vec3d error;  // pixels, pixels, degrees
        bool moves;
    };
    const std::vector<Case> cases = {
        {"loose, off in all three", poseCovariance(100, 100, 10 * kDeg), {6, -4, 0.5}, false},
        {"as tight as the others, off in all three", poseCovariance(0.5, 0.5, 0.02 * kDeg), {6, -4, 0.5}, true},
        {"slanted, off along its loose axis", slanted, along, false},
        {"slanted, off across its loose axis", slanted, across, true},
    };
    const Ring ring = makeRing();
    PoseSolveOptions plain;
    plain.robust = false;
    const PoseSolution without = solvePoses(ring.priors, ring.pairs, kTile, plain);
    ASSERT_TRUE(without.ok);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<PoseConstraint> pairs = ring.pairs;
        PoseConstraint wrong = measured(ring.truth, 5, 6, 0.0);
        wrong.offset += cv::Point2d(test.error[0], test.error[1]);
        wrong.dRollRad += test.error[2] * kDeg;
        wrong.covariance = test.covariance;
        pairs.push_back(wrong);
        const PoseSolution with = solvePoses(ring.priors, pairs, kTile, plain);
        ASSERT_TRUE(with.ok);
        double movedPx = 0, movedDeg = 0;
        for (int i = 0; i < kRing; ++i) {
            movedPx = std::max(movedPx, cv::norm(with.positions[i] - without.positions[i]));
            movedDeg = std::max(movedDeg, std::abs(with.rollsRad[i] - without.rollsRad[i]) / kDeg);
        }
        if (test.moves) {
            EXPECT_GT(movedPx, 0.3);
        } else {
            EXPECT_LT(movedPx, 0.01);
            EXPECT_LT(movedDeg, 0.001);
        }
    }
}

// Malformed constraints are left out with weight 0; unusable options give no solution.
TEST(PoseSolve, MalformedConstraintsAreLeftOutAndUnusableOptionsRefused) {
    const Ring ring = makeRing();
    const PoseSolution clean = solvePoses(ring.priors, ring.pairs, kTile);
    ASSERT_TRUE(clean.ok);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int n = static_cast<int>(ring.priors.size());
    std::vector<PoseConstraint> malformed(6, ring.pairs[0]);
    malformed[0].b = n;
    malformed[1].a = -1;
    malformed[2].b = malformed[2].a;
    malformed[3].offset.x = nan;
    malformed[4].covariance = poseCovariance(0.5, 0.5, 0.01) - cv::Matx33d::diag(cv::Vec3d(0, 1, 0));
    malformed[5].covariance(0, 1) = 0.2;  // not symmetric
    for (size_t m = 0; m < malformed.size(); ++m) {
        SCOPED_TRACE(m);
        std::vector<PoseConstraint> pairs = ring.pairs;
        pairs.push_back(malformed[m]);
        const PoseSolution solution = solvePoses(ring.priors, pairs, kTile);
        ASSERT_TRUE(solution.ok);
        EXPECT_EQ(solution.weights.back(), 0.0);
        EXPECT_EQ(solution.positions, clean.positions);
        EXPECT_EQ(solution.rollsRad, clean.rollsRad);
    }
    PoseSolveOptions unusable;
    unusable.priorSigmaPx = 0;
    EXPECT_FALSE(solvePoses(ring.priors, ring.pairs, kTile, unusable).ok);
}

}  // namespace
