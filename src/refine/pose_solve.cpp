#include "refine/pose_solve.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

namespace unroll {

namespace {

using SparseMatrix = Eigen::SparseMatrix<double>;
using Triplet = Eigen::Triplet<double>;
using Matrix36 = Eigen::Matrix<double, 3, 6>;

// A step solves the normal equations with conjugate gradients preconditioned by the last
// factorisation, until the residual (in the factor's norm) is this share of the gradient's:
// loose for the weightings before the last, tighter for the last. When they need more
// than kConjugateGradientSteps the step takes what they reached and the next step
// factorises the normal matrix afresh.
constexpr double kAnnealResidual = 0.1;
constexpr double kFinalResidual = 0.01;
constexpr int kConjugateGradientSteps = 8;

bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }

// The robust scale of every reweighting: start, start/2, ... down to end, then end
// repeated `finalIterations` times.
std::vector<double> scaleSchedule(const PoseSolveOptions& options) {
    std::vector<double> scales;
    const double end = options.robustEnd;
    for (double s = std::max(options.robustStart, end); s > end; s /= 2.0) scales.push_back(s);
    for (int k = 0; k < std::max(options.finalIterations, 1); ++k) scales.push_back(end);
    return scales;
}

Eigen::Matrix2d rotation(double t) {
    Eigen::Matrix2d r;
    r << std::cos(t), -std::sin(t), std::sin(t), std::cos(t);
    return r;
}

// The inverse of a covariance; false when it is not finite, symmetric and positive definite.
bool informationOf(const cv::Matx33d& covariance, Eigen::Matrix3d& information) {
    Eigen::Matrix3d c;
    for (int r = 0; r < 3; ++r)
        for (int q = 0; q < 3; ++q) c(r, q) = covariance(r, q);
    if (!c.allFinite()) return false;
    if (!((c - c.transpose()).cwiseAbs().maxCoeff() <= 1e-9 * c.cwiseAbs().maxCoeff())) return false;
    const Eigen::LDLT<Eigen::Matrix3d> ldlt(c);
    if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().minCoeff() > 0)) return false;
    information = ldlt.solve(Eigen::Matrix3d::Identity());
    information = (0.5 * (information + information.transpose())).eval();
    return information.allFinite();
}

// One usable constraint, and where its four 3 x 3 blocks (a a, a b, b a, b b) lie in the
// values of the normal matrix: the first of three rows, per column of the block.
struct Term {
    int k = 0;  // index into the constraints
    int a = 0, b = 0;
    Eigen::Vector3d measured;
    double turnShift = 0;
    Eigen::Matrix3d information;
    int slots[4][3] = {};
};

// The residual of a term at the poses x (3 per snapshot: x, y, roll) and, when asked, its
// Jacobian with respect to (p_a, theta_a, p_b, theta_b).
Eigen::Vector3d residualOf(const Term& t, const Eigen::VectorXd& x, Matrix36* jacobian) {
    const double thetaA = x(3 * t.a + 2), thetaB = x(3 * t.b + 2);
    const Eigen::Vector2d d =
        x.segment<2>(3 * t.b) - x.segment<2>(3 * t.a) - Eigen::Vector2d(t.turnShift, 0);
    const Eigen::Matrix2d back = rotation(-thetaA);
    const Eigen::Vector2d predicted = back * d;
    Eigen::Vector3d r;
    r.head<2>() = predicted - t.measured.head<2>();
    r(2) = thetaB - thetaA - t.measured(2);
    if (jacobian) {
        Matrix36& j = *jacobian;
        j.setZero();
        j.block<2, 2>(0, 0) = -back;
        // d/dtheta R(-theta) d = -R(-theta) Q d = -Q R(-theta) d, Q the quarter turn.
        j.block<2, 1>(0, 2) = Eigen::Vector2d(predicted.y(), -predicted.x());
        j.block<2, 2>(0, 3) = back;
        j(2, 2) = -1;
        j(2, 5) = 1;
    }
    return r;
}

// The largest distance over a tile between R(dRoll_pred)(u - c) + offset_pred and
// R(dRoll_meas)(u - c) + offset_meas: affine in u, so largest at a corner.
double mismatchOf(const Eigen::Vector3d& r, const Eigen::Vector3d& measured, cv::Size tile) {
    const Eigen::Matrix2d change = rotation(measured(2) + r(2)) - rotation(measured(2));
    double largest = 0;
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2) {
            const Eigen::Vector2d corner(0.5 * sx * tile.width, 0.5 * sy * tile.height);
            largest = std::max(largest, (change * corner + r.head<2>()).norm());
        }
    return largest;
}

// Gauss-Newton over the poses of all snapshots for fixed robust weights of the terms.
class GaussNewton {
public:
    GaussNewton(const std::vector<cv::Point2d>& priors, const std::vector<Term>& terms,
                cv::Size tile, const PoseSolveOptions& options)
        : n_(static_cast<int>(priors.size())), terms_(terms),
          positionWeight_(1.0 / (options.priorSigmaPx * options.priorSigmaPx)),
          rollWeight_(1.0 / (options.rollPriorSigmaRad * options.rollPriorSigmaRad)),
          lever_(std::max(0.5 * std::hypot(tile.width, tile.height), 1.0)) {
        prior_.resize(3 * n_);
        for (int i = 0; i < n_; ++i) prior_.segment<3>(3 * i) = Eigen::Vector3d(priors[i].x, priors[i].y, 0);
        x_ = prior_;
        buildPattern();
        factor_.analyzePattern(normal_);
    }

    const Eigen::VectorXd& poses() const { return x_; }
    int steps() const { return steps_; }
    int factorisations() const { return factorisations_; }

    // At most `maxSteps` steps with the given weights (one per term), until no tile corner
    // moves by more than `tolerancePx`; `converged` tells whether it got there. False when
    // the factorisation fails or a step is not finite.
    bool solve(const std::vector<double>& weights, int maxSteps, double tolerancePx,
               double relativeResidual, bool& converged) {
        converged = false;
        for (int s = 0; s < std::max(maxSteps, 1) && !converged; ++s) {
            assemble(weights);
            Eigen::VectorXd delta(3 * n_);
            Outcome outcome = Outcome::Failed;
            if (factored_ && !refactorNext_) outcome = conjugateGradients(relativeResidual, delta);
            refactorNext_ = outcome == Outcome::Capped;
            if (outcome == Outcome::Failed) {
                factor_.factorize(normal_);
                factored_ = factor_.info() == Eigen::Success;
                if (!factored_) return false;
                ++factorisations_;
                delta = -factor_.solve(gradient_);
                outcome = Outcome::Reached;
            }
            if (!delta.allFinite()) return false;
            x_ += delta;
            ++steps_;
            double moved = 0;
            for (int i = 0; i < n_; ++i)
                moved = std::max(moved, delta.segment<2>(3 * i).norm() + lever_ * std::abs(delta(3 * i + 2)));
            converged = outcome == Outcome::Reached && moved <= tolerancePx;
        }
        return true;
    }

private:
    enum class Outcome { Reached, Capped, Failed };

    // Every diagonal block and the blocks of each term, full 3 x 3, and where each term's
    // blocks lie among the values.
    void buildPattern() {
        std::vector<Triplet> pattern;
        pattern.reserve(9 * (static_cast<size_t>(n_) + 2 * terms_.size()));
        auto block = [&](int i, int j) {
            for (int r = 0; r < 3; ++r)
                for (int q = 0; q < 3; ++q) pattern.emplace_back(3 * i + r, 3 * j + q, 0.0);
        };
        for (int i = 0; i < n_; ++i) block(i, i);
        for (const Term& t : terms_) {
            block(t.a, t.b);
            block(t.b, t.a);
        }
        normal_.resize(3 * n_, 3 * n_);
        normal_.setFromTriplets(pattern.begin(), pattern.end());
        normal_.makeCompressed();
        const int* outer = normal_.outerIndexPtr();
        const int* inner = normal_.innerIndexPtr();
        auto slotOf = [&](int row, int col) {
            return static_cast<int>(std::lower_bound(inner + outer[col], inner + outer[col + 1], row) - inner);
        };
        diagonal_.resize(3 * n_);
        for (int u = 0; u < 3 * n_; ++u) diagonal_[u] = slotOf(u, u);
        for (Term& t : terms_) {
            const int rows[4] = {t.a, t.a, t.b, t.b}, cols[4] = {t.a, t.b, t.a, t.b};
            for (int q = 0; q < 4; ++q)
                for (int c = 0; c < 3; ++c) t.slots[q][c] = slotOf(3 * rows[q], 3 * cols[q] + c);
        }
    }

    // The normal matrix and the gradient of the objective at the current poses.
    void assemble(const std::vector<double>& weights) {
        double* values = normal_.valuePtr();
        std::fill(values, values + normal_.nonZeros(), 0.0);
        gradient_.setZero(3 * n_);
        for (int u = 0; u < 3 * n_; ++u) {
            const double w = u % 3 == 2 ? rollWeight_ : positionWeight_;
            values[diagonal_[u]] += w;
            gradient_(u) += w * (x_(u) - prior_(u));
        }
        Matrix36 j;
        for (size_t q = 0; q < terms_.size(); ++q) {
            const Term& t = terms_[q];
            const Eigen::Vector3d r = residualOf(t, x_, &j);
            const Eigen::Matrix<double, 6, 3> jw = j.transpose() * (weights[q] * t.information);
            const Eigen::Matrix<double, 6, 6> h = jw * j;
            const Eigen::Matrix<double, 6, 1> g = jw * r;
            gradient_.segment<3>(3 * t.a) += g.head<3>();
            gradient_.segment<3>(3 * t.b) += g.tail<3>();
            for (int block = 0; block < 4; ++block) {
                const int r0 = block < 2 ? 0 : 3, c0 = block % 2 == 0 ? 0 : 3;
                for (int c = 0; c < 3; ++c) {
                    double* column = values + t.slots[block][c];
                    for (int row = 0; row < 3; ++row) column[row] += h(r0 + row, c0 + c);
                }
            }
        }
    }

    // normal * delta = -gradient by conjugate gradients preconditioned by the last factor.
    Outcome conjugateGradients(double relativeResidual, Eigen::VectorXd& delta) const {
        delta.setZero();
        Eigen::VectorXd r = -gradient_;
        Eigen::VectorXd z = factor_.solve(r);
        const double start = r.dot(z);
        if (start == 0) return Outcome::Reached;
        if (!(start > 0)) return Outcome::Failed;
        Eigen::VectorXd d = z;
        double rz = start;
        for (int k = 0; k < kConjugateGradientSteps; ++k) {
            const Eigen::VectorXd nd = normal_ * d;
            const double curvature = d.dot(nd);
            if (!(curvature > 0)) return Outcome::Failed;
            const double alpha = rz / curvature;
            delta += alpha * d;
            r -= alpha * nd;
            z = factor_.solve(r);
            const double next = r.dot(z);
            if (!std::isfinite(next)) return Outcome::Failed;
            if (next <= relativeResidual * relativeResidual * start) return Outcome::Reached;
            d = z + (next / rz) * d;
            rz = next;
        }
        return Outcome::Capped;
    }

    int n_;
    std::vector<Term> terms_;
    double positionWeight_, rollWeight_;
    double lever_;  // largest distance a tile point moves under a roll of one radian
    Eigen::VectorXd prior_, x_, gradient_;
    SparseMatrix normal_;
    std::vector<int> diagonal_;
    Eigen::SimplicialLDLT<SparseMatrix> factor_;
    bool factored_ = false, refactorNext_ = false;
    int steps_ = 0, factorisations_ = 0;
};

PoseSolution solve(const std::vector<cv::Point2d>& priors,
                   const std::vector<PoseConstraint>& constraints, cv::Size tile,
                   const PoseSolveOptions& options) {
    PoseSolution solution;
    const int n = static_cast<int>(priors.size());
    const size_t m = constraints.size();
    solution.positions = priors;
    solution.rollsRad.assign(priors.size(), 0.0);
    solution.residuals.assign(m, cv::Vec3d(0, 0, 0));
    solution.mahalanobis.assign(m, 0.0);
    solution.mismatchPx.assign(m, 0.0);
    solution.weights.assign(m, 0.0);
    if (!positiveFinite(options.priorSigmaPx) || !positiveFinite(options.rollPriorSigmaRad) ||
        !positiveFinite(options.stepTolerancePx) ||
        (options.robust && (!positiveFinite(options.robustStart) || !positiveFinite(options.robustEnd))))
        return solution;
    if (n == 0) {
        solution.ok = solution.converged = true;
        return solution;
    }

    std::vector<Term> terms;
    terms.reserve(m);
    for (size_t k = 0; k < m; ++k) {
        const PoseConstraint& c = constraints[k];
        Term t;
        if (c.a < 0 || c.b < 0 || c.a >= n || c.b >= n || c.a == c.b) continue;
        if (!std::isfinite(c.offset.x) || !std::isfinite(c.offset.y) || !std::isfinite(c.dRollRad) ||
            !std::isfinite(c.turnShiftPx))
            continue;
        if (!informationOf(c.covariance, t.information)) continue;
        t.k = static_cast<int>(k);
        t.a = c.a;
        t.b = c.b;
        t.measured = Eigen::Vector3d(c.offset.x, c.offset.y, c.dRollRad);
        t.turnShift = c.turnShiftPx;
        terms.push_back(t);
    }

    GaussNewton gaussNewton(priors, terms, tile, options);
    auto mahalanobisOf = [&](const Term& t) {
        const Eigen::Vector3d r = residualOf(t, gaussNewton.poses(), nullptr);
        return std::sqrt(std::max(0.0, r.dot(t.information * r)));
    };

    // Plain weighted least squares, then the Cauchy weights of a shrinking scale. Every
    // weighting before the last takes `annealSteps` steps: it only has to bring the
    // residuals close enough to weigh by.
    std::vector<double> weights(terms.size(), 1.0);
    const std::vector<double> scales = options.robust ? scaleSchedule(options) : std::vector<double>();
    bool converged = false;
    for (size_t stage = 0; stage <= scales.size(); ++stage) {
        if (stage > 0) {
            for (size_t q = 0; q < terms.size(); ++q) {
                const double z = mahalanobisOf(terms[q]) / scales[stage - 1];
                weights[q] = 1.0 / (1.0 + z * z);
            }
        }
        const bool last = stage == scales.size();
        if (!gaussNewton.solve(weights, last ? options.maxSteps : options.annealSteps,
                               last ? options.stepTolerancePx : 0.0,
                               last ? kFinalResidual : kAnnealResidual, converged))
            return solution;
    }
    const Eigen::VectorXd& x = gaussNewton.poses();
    if (!x.allFinite()) return solution;

    for (int i = 0; i < n; ++i) {
        solution.positions[i] = {x(3 * i), x(3 * i + 1)};
        solution.rollsRad[i] = x(3 * i + 2);
    }
    for (size_t q = 0; q < terms.size(); ++q) {
        const Term& t = terms[q];
        const Eigen::Vector3d r = residualOf(t, x, nullptr);
        solution.residuals[t.k] = cv::Vec3d(r(0), r(1), r(2));
        solution.mahalanobis[t.k] = mahalanobisOf(t);
        solution.mismatchPx[t.k] = mismatchOf(r, t.measured, tile);
        solution.weights[t.k] = weights[q];
    }
    solution.steps = gaussNewton.steps();
    solution.factorisations = gaussNewton.factorisations();
    solution.converged = converged;
    solution.ok = true;
    return solution;
}

}  // namespace

std::vector<PoseResidual> poseResiduals(const std::vector<cv::Point2d>& positions,
                                        const std::vector<double>& rollsRad,
                                        const std::vector<PoseConstraint>& constraints,
                                        cv::Size tile) {
    const int n = static_cast<int>(positions.size());
    Eigen::VectorXd x(3 * n);
    for (int i = 0; i < n; ++i)
        x.segment<3>(3 * i) = Eigen::Vector3d(positions[i].x, positions[i].y,
                                              i < static_cast<int>(rollsRad.size()) ? rollsRad[i] : 0.0);
    std::vector<PoseResidual> out(constraints.size());
    for (size_t k = 0; k < constraints.size(); ++k) {
        const PoseConstraint& c = constraints[k];
        if (c.a < 0 || c.b < 0 || c.a >= n || c.b >= n || c.a == c.b) continue;
        Term t;
        t.a = c.a;
        t.b = c.b;
        t.measured = Eigen::Vector3d(c.offset.x, c.offset.y, c.dRollRad);
        t.turnShift = c.turnShiftPx;
        const Eigen::Vector3d r = residualOf(t, x, nullptr);
        out[k].residual = cv::Vec3d(r(0), r(1), r(2));
        out[k].mismatchPx = mismatchOf(r, t.measured, tile);
    }
    return out;
}

cv::Matx33d poseCovariance(double sigmaXPx, double sigmaYPx, double sigmaRollRad) {
    return cv::Matx33d::diag(
        cv::Vec3d(sigmaXPx * sigmaXPx, sigmaYPx * sigmaYPx, sigmaRollRad * sigmaRollRad));
}

PoseSolution solvePoses(const std::vector<cv::Point2d>& priors,
                        const std::vector<PoseConstraint>& constraints, cv::Size tile,
                        const PoseSolveOptions& options) {
    try {
        return solve(priors, constraints, tile, options);
    } catch (const std::exception&) {
        return PoseSolution();  // out of memory: ok stays false
    }
}

}  // namespace unroll
