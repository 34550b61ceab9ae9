// The pose solve alone on made-up cylinders of 10,000 snapshots: tiles of 300 x 225 px,
// 100 px apart around the turn, depths 150 px apart, rolls within +-0.8 degrees, priors off
// by up to 10 px, exact pairs and 2% false ones (20 to 60 px off in any direction). Each
// snapshot is paired with its neighbour on the ring and the one below it (about 4 pairs
// touch a snapshot), or with the two below it diagonally as well (about 8). Prints one
// line per layout: the shortest of three solves, the steps and factorisations, the errors
// against the truth after removing the mean offset, and the weights.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>

#include "refine/pose_solve.h"

using namespace unroll;

namespace {

constexpr double kStepPx = 100.0;
constexpr double kDepthPx = 150.0;
const cv::Size kTile(300, 225);
constexpr double kDeg = CV_PI / 180.0;

cv::Point2d rotated(double t, cv::Point2d v) {
    return {std::cos(t) * v.x - std::sin(t) * v.y, std::sin(t) * v.x + std::cos(t) * v.y};
}

struct Survey {
    std::vector<cv::Point2d> truePos, priors;
    std::vector<double> trueRolls;
    std::vector<PoseConstraint> pairs;
    std::vector<bool> falsePair;
};

Survey makeSurvey(int perTurn, int depths, bool diagonals) {
    Survey s;
    cv::RNG rng(7);
    const double turnPx = perTurn * kStepPx;
    for (int d = 0; d < depths; ++d)
        for (int k = 0; k < perTurn; ++k) {
            s.truePos.push_back({k * kStepPx + rng.uniform(-6.0, 6.0), d * kDepthPx + rng.uniform(-8.0, 8.0)});
            s.trueRolls.push_back(rng.uniform(-0.8, 0.8) * kDeg);
            s.priors.push_back(s.truePos.back() + cv::Point2d(rng.uniform(-10.0, 10.0), rng.uniform(-10.0, 10.0)));
        }
    // The model's pair: a tile point of b's copy beside a, through the canvas into a's tile.
    const cv::Point2d c(kTile.width / 2.0, kTile.height / 2.0), u(40, 30);
    auto pair = [&](int a, int b, double turnShift) {
        const cv::Point2d canvas =
            s.truePos[b] - cv::Point2d(turnShift, 0) + c + rotated(s.trueRolls[b], u - c);
        const cv::Point2d inA = c + rotated(-s.trueRolls[a], canvas - s.truePos[a] - c);
        PoseConstraint p;
        p.a = a;
        p.b = b;
        p.dRollRad = s.trueRolls[b] - s.trueRolls[a];
        p.offset = inA - c - rotated(p.dRollRad, u - c);
        p.turnShiftPx = turnShift;
        p.covariance = poseCovariance(0.5, 0.5, 0.02 * kDeg);
        const bool wrong = rng.uniform(0.0, 1.0) < 0.02;
        if (wrong) {
            const double length = rng.uniform(20.0, 60.0), direction = rng.uniform(0.0, 2 * CV_PI);
            p.offset += length * cv::Point2d(std::cos(direction), std::sin(direction));
        }
        s.pairs.push_back(p);
        s.falsePair.push_back(wrong);
    };
    for (int d = 0; d < depths; ++d)
        for (int k = 0; k < perTurn; ++k) {
            const int i = d * perTurn + k;
            const int right = (k + 1) % perTurn, left = (k + perTurn - 1) % perTurn;
            pair(i, d * perTurn + right, right < k ? -turnPx : 0.0);
            if (d + 1 == depths) continue;
            pair(i, (d + 1) * perTurn + k, 0.0);
            if (!diagonals) continue;
            pair(i, (d + 1) * perTurn + right, right < k ? -turnPx : 0.0);
            pair(i, (d + 1) * perTurn + left, left > k ? turnPx : 0.0);
        }
    return s;
}

void run(int perTurn, int depths, bool diagonals) {
    const Survey s = makeSurvey(perTurn, depths, diagonals);
    PoseSolution solution;
    double seconds = 1e30;
    for (int repeat = 0; repeat < 3; ++repeat) {
        const auto start = std::chrono::steady_clock::now();
        solution = solvePoses(s.priors, s.pairs, kTile);
        seconds = std::min(seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const size_t n = s.priors.size();
    cv::Point2d shift(0, 0);
    for (size_t i = 0; i < n; ++i) shift += (solution.positions[i] - s.truePos[i]) / static_cast<double>(n);
    std::vector<double> errors;
    double rollDeg = 0;
    for (size_t i = 0; i < n; ++i) {
        errors.push_back(cv::norm(solution.positions[i] - s.truePos[i] - shift));
        rollDeg = std::max(rollDeg, std::abs(solution.rollsRad[i] - s.trueRolls[i]) / kDeg);
    }
    std::sort(errors.begin(), errors.end());
    const long offByAPixel = std::count_if(errors.begin(), errors.end(), [](double e) { return e > 1.0; });
    int falseCount = 0;
    double falseWeight = 0, trueWeight = 1;
    for (size_t k = 0; k < s.pairs.size(); ++k) {
        if (s.falsePair[k]) {
            falseWeight = std::max(falseWeight, solution.weights[k]);
            ++falseCount;
        } else {
            trueWeight = std::min(trueWeight, solution.weights[k]);
        }
    }
    std::printf("layout=%dx%d%s snapshots=%zu pairs=%zu false=%d ok=%d converged=%d seconds=%.3f "
                "steps=%d factorisations=%d position_error_px_p99=%.4f max=%.4f off_by_1px=%ld "
                "max_roll_error_deg=%.5f min_true_weight=%.3f max_false_weight=%.4f\n",
                depths, perTurn, diagonals ? "+diagonals" : "", n, s.pairs.size(), falseCount,
                solution.ok ? 1 : 0, solution.converged ? 1 : 0, seconds, solution.steps,
                solution.factorisations, errors[n * 99 / 100], errors.back(), offByAPixel, rollDeg,
                trueWeight, falseWeight);
}

}  // namespace

int main() {
    run(100, 100, false);
    run(100, 100, true);
    run(30, 334, false);
    run(30, 334, true);
    return 0;
}
