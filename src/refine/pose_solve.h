#pragma once
// The global pose solve: one robust least-squares solve for the top-left corner (pixels,
// canvas frame) and the roll (radians) of every snapshot from the measured poses of
// overlapping pairs, each snapshot's recorded position a weak prior and its roll drawn
// weakly toward 0. Beside solvePlacement, which solves for translations alone.
//
// The model. Snapshot i lies at top-left p_i with roll theta_i about its tile centre
// c = (w/2, h/2): the point u of its tile is the canvas point p_i + c + R(theta_i)(u - c),
// with R(t) = [cos t, -sin t; sin t, cos t] in image axes (x right, y down), so a positive
// roll turns the tile clockwise on screen. A pair (a, b) measures where b's tile lies in
// a's: the point u of b's tile is the point R(dRoll)(u - c) + c + offset of a's tile.
// Equating the two canvas points gives the pair's prediction
//     offset = R(-theta_a) (p_b - s - p_a),    dRoll = theta_b - theta_a,
// where s = (turnShiftPx, 0) is the whole turns between b's position and its copy beside a
// (the canvas is periodic in x; the caller picks the copy, so no angle wraps in here). The
// shift is along the canvas, not along a's rolled tile, so it stays out of the measured
// offset (a turn of 2700 px under a roll of 0.8 degrees would be 38 px across). The centre c
// drops out: the tile size only turns residuals into pixels over the tile.
//
// The solve minimises, over all positions and rolls,
//     sum_k rho(r_k^T Sigma_k^-1 r_k) + sum_i |p_i - prior_i|^2 / priorSigmaPx^2
//                                     + sum_i theta_i^2 / rollPriorSigmaRad^2
// with r_k = (predicted offset - measured offset, predicted dRoll - measured dRoll), Sigma_k
// the pair's covariance and rho(m^2) = s^2 log(1 + m^2 / s^2) the Cauchy loss of scale s,
// by iteratively reweighted least squares (weights 1 / (1 + m^2 / s^2)): a
// plain weighted solve first, then the weights of a Cauchy scale halved from robustStart
// down to robustEnd and held there. Each weighting is solved by Gauss-Newton on the sparse
// normal equations of 3 unknowns per snapshot: Eigen's simplicial LDL^T, its pattern
// analysed once, and conjugate gradients preconditioned by the last factorisation, so that
// the matrix is factorised afresh only when the weights have moved far from it. The
// priors fix the gauge.
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

struct PoseConstraint {
    int a = 0, b = 0;          // snapshot indices
    cv::Point2d offset;        // where b's tile lies in a's tile (a's tile axes), pixels
    double dRollRad = 0.0;     // roll of b minus roll of a, radians
    double turnShiftPx = 0.0;  // b's x minus the x of its copy beside a: whole turns, canvas px
    // Covariance of the measurement (offset.x, offset.y, dRollRad): px^2, px*rad and rad^2;
    // symmetric positive definite. By default 0.5 px per axis and 1 mrad (0.057 degrees).
    cv::Matx33d covariance = cv::Matx33d::diag(cv::Vec3d(0.25, 0.25, 1e-6));
};

// The covariance of independent errors with the given sigmas (pixels, pixels, radians).
cv::Matx33d poseCovariance(double sigmaXPx, double sigmaYPx, double sigmaRollRad);

struct PoseSolveOptions {
    double priorSigmaPx = 50.0;      // trust in one recorded position, pixels per axis
    double rollPriorSigmaRad = 0.1;  // pull of each roll toward 0, radians (5.7 degrees)
    // The Cauchy loss acts on each pair's Mahalanobis norm (its residual in units of its
    // own covariance), so the scales are in sigmas: 32 and 2 are 16 px and 1 px for a
    // pair of 0.5 px. With `robust` false the plain weighted solve is the answer.
    bool robust = true;
    double robustStart = 32.0;  // sigmas
    double robustEnd = 2.0;     // sigmas
    int finalIterations = 3;    // reweightings at the end scale
    // Gauss-Newton steps: each weighting before the last takes annealSteps (it only has to
    // bring the residuals close enough to weigh by); the last takes steps until none moves
    // any tile corner by more than stepTolerancePx, at most maxSteps.
    int annealSteps = 1;  // at least 1
    int maxSteps = 30;    // at least 1
    double stepTolerancePx = 1e-6;  // pixels
};

struct PoseSolution {
    // False when the options are not usable (a sigma, scale or tolerance not positive and
    // finite), the factorisation fails or the result is not finite (say, a prior is not).
    bool ok = false;
    bool converged = false;  // the last weighting met stepTolerancePx within maxSteps
    std::vector<cv::Point2d> positions;  // per snapshot: top-left, canvas pixels
    std::vector<double> rollsRad;        // per snapshot: roll, radians
    // Per constraint, at the solution. A malformed constraint (an index out of range or
    // a == b, a value not finite, a covariance not symmetric positive definite) is left
    // out of the solve: its weight is 0 and its other figures are 0.
    std::vector<cv::Vec3d> residuals;  // predicted minus measured: offset x, y (px), dRoll (rad)
    std::vector<double> mahalanobis;   // sqrt(r^T Sigma^-1 r), sigmas
    std::vector<double> mismatchPx;    // largest distance over the tile between where the
                                       // solved and the measured pose put a point of b
    std::vector<double> weights;       // final robust weight in (0, 1]; 1 when not robust
    int steps = 0;                     // Gauss-Newton steps taken
    int factorisations = 0;            // of the normal matrix
};

// How far given poses are from one constraint: predicted minus measured (offset x, y in
// pixels, dRoll in radians), and the largest distance over the tile between where the
// two put a point of b's tile. For constraints the solve left out (outliers) as well.
struct PoseResidual {
    cv::Vec3d residual;
    double mismatchPx = 0.0;
};
std::vector<PoseResidual> poseResiduals(const std::vector<cv::Point2d>& positions,
                                        const std::vector<double>& rollsRad,
                                        const std::vector<PoseConstraint>& constraints,
                                        cv::Size tile);

// Solves for the poses given the recorded positions (one prior per snapshot), the pair
// constraints and the tile size (pixels; it enters mismatchPx and the step tolerance only).
// A snapshot that no constraint touches lands exactly on its prior with roll 0. Throws
// nothing.
PoseSolution solvePoses(const std::vector<cv::Point2d>& priors,
                        const std::vector<PoseConstraint>& constraints, cv::Size tile,
                        const PoseSolveOptions& options = {});

}  // namespace unroll
