#pragma once
// The global placement: one robust least-squares solve for the top-left corners of all
// snapshots (pixels) from the measured pair offsets, with each snapshot's recorded place
// as a weak prior. Translation only: the pair models of one survey show rotations and
// scale changes far below a pixel over a tile, so they are measured and checked, not
// solved for.
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

struct PairConstraint {
    int a = 0, b = 0;    // snapshot indices
    cv::Point2d offset;  // measured position of b minus position of a, pixels
};

struct PlacementSolveOptions {
    double pairSigmaPx = 0.5;   // trust in one pair offset
    double priorSigmaPx = 50;   // trust in one recorded position
    // Cauchy loss scale: halved from the start to the end value, then held there.
    double robustStartPx = 16.0;
    double robustEndPx = 1.0;
    int finalIterations = 3;
};

struct PlacementSolution {
    bool ok = false;
    std::vector<cv::Point2d> positions;  // per snapshot
    std::vector<cv::Point2d> residuals;  // per constraint: solved offset minus measured
    std::vector<double> weights;         // per constraint: final robust weight in (0, 1]
};

// Solves for the positions given the priors (one per snapshot) and the constraints. The
// x and y systems share one sparse normal matrix, factorised with Eigen's simplicial
// LDL^T at every reweighting step. A snapshot that no constraint touches lands exactly on
// its prior. `ok` is false only when the factorisation fails.
PlacementSolution solvePlacement(const std::vector<cv::Point2d>& priors,
                                 const std::vector<PairConstraint>& constraints,
                                 const PlacementSolveOptions& options = {});

}  // namespace unroll
