/*
 * Turns pair offsets and priors into positions by iteratively reweighted least squares. A first
 * solve trusts every pair equally; each later pass turns the last residuals into Cauchy weights,
 * rebuilds the normal equations and solves again. Residuals and weights live in the returned
 * solution and carry state from one pass to the next, so the order of solve, then reweight,
 * matters.
 */
#include "refine/placement_solve.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

namespace unroll {

namespace {

using SparseMatrix = Eigen::SparseMatrix<double>;
using Triplet = Eigen::Triplet<double>;

// The robust scale of every reweighting step: start, start/2, ... down to end, then end
// repeated `finalIterations` times.
std::vector<double> scaleSchedule(const PlacementSolveOptions& options) {
    std::vector<double> scales;
    // The floor keeps the scale positive, so the halving ends and the division by it stays
    // defined. The defaults give 16, 8, 4, 2, 1, 1, 1.
    const double end = std::max(options.robustEndPx, 1e-6);
    for (double s = std::max(options.robustStartPx, end); s > end; s /= 2.0) scales.push_back(s);
    for (int k = 0; k < std::max(options.finalIterations, 1); ++k) scales.push_back(end);
    return scales;
}

}  // namespace

PlacementSolution solvePlacement(const std::vector<cv::Point2d>& priors,
                                 const std::vector<PairConstraint>& constraints,
                                 const PlacementSolveOptions& options) {
    PlacementSolution solution;
    const int n = static_cast<int>(priors.size());
    // If the first solve fails, the caller gets the priors back with ok still false.
    solution.positions = priors;
    solution.residuals.assign(constraints.size(), cv::Point2d(0, 0));
    solution.weights.assign(constraints.size(), 1.0);
    if (n == 0) {
        solution.ok = true;
        return solution;
    }

    const double pairWeight = 1.0 / (options.pairSigmaPx * options.pairSigmaPx);
    // Pairs alone fix only differences of positions; this term on every diagonal entry pins the
    // common shift. By default a pair weighs 4 and a prior 0.0004.
    const double priorWeight = 1.0 / (options.priorSigmaPx * options.priorSigmaPx);
    Eigen::SimplicialLDLT<SparseMatrix> solver;
    bool patternKnown = false;

    // One weighted least-squares solve with the current robust weights, as normal
    // equations N p = r for x and y at once.
    auto solveOnce = [&]() -> bool {
        std::vector<Triplet> entries;
        entries.reserve(static_cast<size_t>(n) + 4 * constraints.size());
        Eigen::MatrixXd rhs(n, 2);
        for (int i = 0; i < n; ++i) {
            entries.emplace_back(i, i, priorWeight);
            rhs(i, 0) = priorWeight * priors[i].x;
            rhs(i, 1) = priorWeight * priors[i].y;
        }
        for (size_t k = 0; k < constraints.size(); ++k) {
            const PairConstraint& c = constraints[k];
            const double w = pairWeight * solution.weights[k];
            // Residual p_b - p_a - offset: rows of +1 at b and -1 at a.
            entries.emplace_back(c.a, c.a, w);
            entries.emplace_back(c.b, c.b, w);
            entries.emplace_back(c.a, c.b, -w);
            entries.emplace_back(c.b, c.a, -w);
            rhs(c.a, 0) -= w * c.offset.x;
            rhs(c.a, 1) -= w * c.offset.y;
            rhs(c.b, 0) += w * c.offset.x;
            rhs(c.b, 1) += w * c.offset.y;
        }
        SparseMatrix normal(n, n);
        // Triplets on the same cell are summed, so snapshots in several pairs and repeated pairs
        // add up.
        normal.setFromTriplets(entries.begin(), entries.end());
        if (!patternKnown) {
            // Reweighting changes values but not which cells are filled, so one symbolic analysis
            // serves every pass.
            solver.analyzePattern(normal);
            patternKnown = true;
        }
        solver.factorize(normal);
        if (solver.info() != Eigen::Success) return false;
        const Eigen::MatrixXd p = solver.solve(rhs);
        // Checked before positions are written, so a failed pass leaves the previous solve's
        // positions and residuals in place.
        if (solver.info() != Eigen::Success || !p.allFinite()) return false;
        for (int i = 0; i < n; ++i) solution.positions[i] = {p(i, 0), p(i, 1)};
        for (size_t k = 0; k < constraints.size(); ++k) {
            const PairConstraint& c = constraints[k];
            solution.residuals[k] =
                solution.positions[c.b] - solution.positions[c.a] - c.offset;
        }
        return true;
    };

    // Plain least squares first, then Cauchy reweighting with a shrinking scale.
    if (!solveOnce()) return solution;
    for (double scale : scaleSchedule(options)) {
        for (size_t k = 0; k < constraints.size(); ++k) {
            const double r = cv::norm(solution.residuals[k]) / scale;
            // A 3 px residual keeps weight 0.97 at scale 16 but 0.1 at scale 1, so outliers fade
            // gradually.
            solution.weights[k] = 1.0 / (1.0 + r * r);
        }
        if (!solveOnce()) return solution;
    }
    solution.ok = true;
    return solution;
}

}  // namespace unroll
