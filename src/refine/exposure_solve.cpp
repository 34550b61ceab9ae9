/*
 * Finds a gain for each snapshot, and optionally offsets and a smooth shading, so that overlapping
 * snapshots agree on the brightness of the wall they both show. A level is modelled as offset +
 * gain x shading x wall level; in logarithms, gains and shading become sums, and the wall level
 * drops out of the difference between two snapshots. sampleOverlap measures pairs of patch means,
 * and solveExposure fits the unknowns to such pairs by Gauss-Newton steps with weights that shrink
 * for large residuals. Fitted coefficients are turned into a field by shadingField, from the same
 * terms that the fit used.
 */
#include "refine/exposure_solve.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace unroll {

namespace {

using SparseMatrix = Eigen::SparseMatrix<double>;
using Triplet = Eigen::Triplet<double>;

// The largest result of termCount. It sizes the fixed arrays of the solve and of shadingField, so
// a model with more terms must raise it.
constexpr int kMaxTerms = 5;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Must agree with the number of terms that shadingTerms writes for the same model. 0 means that
// the shading adds no unknowns to the solve.
int termCount(ShadingModel model) {
    switch (model) {
        case ShadingModel::Radial: return 3;
        case ShadingModel::Separable: return 5;
        case ShadingModel::Given: break;
    }
    return 0;
}

// The model's terms at tile pixel (u, v) of a tile of `size`.
void shadingTerms(ShadingModel model, double u, double v, cv::Size size, double* terms) {
    // Pixel centres are mapped into -1..1: for a width of 4, u = 0 gives -0.75 and u = 3 gives
    // 0.75. There is no constant term in either model, since a constant factor could not be told
    // from the gains.
    const double x = 2.0 * (u + 0.5) / size.width - 1.0, y = 2.0 * (v + 0.5) / size.height - 1.0;
    const double x2 = x * x, y2 = y * y;
    if (model == ShadingModel::Radial) {
        // The squared sides as weights make r2 follow distance in pixels, scaled to 1 at the
        // tile's corner. On a 400 x 300 tile the middle of the right edge (x2 = 1, y2 = 0) gets
        // 160000 / 250000 = 0.64.
        const double w2 = static_cast<double>(size.width) * size.width;
        const double h2 = static_cast<double>(size.height) * size.height;
        const double r2 = (x2 * w2 + y2 * h2) / (w2 + h2);
        terms[0] = r2;
        terms[1] = r2 * r2;
        terms[2] = r2 * r2 * r2;
    } else if (model == ShadingModel::Separable) {
        // Even powers only, so the field is mirrored about both centre lines, but across and down
        // may fall off differently.
        terms[0] = x2;
        terms[1] = y2;
        terms[2] = x2 * x2;
        terms[3] = y2 * y2;
        terms[4] = x2 * y2;
    }
}

// The field at a tile point, bilinear, clamped to the tile.
double fieldAt(const cv::Mat& field, cv::Point2d p) {
    const double x = std::clamp(p.x, 0.0, field.cols - 1.0), y = std::clamp(p.y, 0.0, field.rows - 1.0);
    // The left column stops at cols - 2 so that a right neighbour exists: with 10 columns, x = 9
    // gives x0 = 8, x1 = 9 and fx = 1. In a field one pixel wide both columns are 0.
    const int x0 = std::min(static_cast<int>(x), field.cols - 2 < 0 ? 0 : field.cols - 2);
    const int y0 = std::min(static_cast<int>(y), field.rows - 2 < 0 ? 0 : field.rows - 2);
    const int x1 = std::min(x0 + 1, field.cols - 1), y1 = std::min(y0 + 1, field.rows - 1);
    const double fx = x - x0, fy = y - y0;
    const double top = (1 - fx) * field.at<float>(y0, x0) + fx * field.at<float>(y0, x1);
    const double bottom = (1 - fx) * field.at<float>(y1, x0) + fx * field.at<float>(y1, x1);
    return (1 - fy) * top + fy * bottom;
}

// One sample as the solve uses it: the log shading where it is given. Where the shading
// is fitted, its terms at a and at b follow in the overlap's own list of terms (2 x the
// model's count per sample), so that a solve without them holds 32 bytes a sample.
struct Prepared {
    float valueA = 0, valueB = 0, weight = 0;
    // False also for a weight that is not positive. Such a sample keeps its place in the list, so
    // that its index still matches the list of terms.
    bool finite = true;
    double logShadingA = 0, logShadingB = 0;
};

// The unknowns: log gains, then offsets, then shading coefficients.
struct Layout {
    // `offsets` and `terms` are the first index of their block, or -1 when that block is not
    // solved for. With 3 snapshots, offsets and the radial model, gains are 0-2, offsets 3-5,
    // coefficients 6-8, and size is 9.
    int n = 0, offsets = -1, terms = -1, termCount = 0, size = 0;
};

// A sample evaluated at the unknowns z.
struct Evaluated {
    // When false, the other fields must not be used; evaluate may have returned before filling
    // them.
    bool usable = false;
    double ya = 0, yb = 0;    // levels less the offsets
    double e = 0;             // log wall level in a less that in b
    double wa = 0, wb = 0;    // wall levels
};

// `terms`: the sample's terms at a, then at b (none when the shading is not fitted).
Evaluated evaluate(const Prepared& s, const double* terms, int a, int b, const Eigen::VectorXd& z,
                   const Layout& l, double minLevel) {
    Evaluated out;
    if (!s.finite) return out;
    out.ya = s.valueA - (l.offsets >= 0 ? z(l.offsets + a) : 0.0);
    out.yb = s.valueB - (l.offsets >= 0 ? z(l.offsets + b) : 0.0);
    // Written as negations so that NaN is refused too. checkInputs has made sure that minLevel is
    // positive, which keeps the logarithms below defined.
    if (!(out.ya >= minLevel) || !(out.yb >= minLevel)) return out;
    double shadeA = s.logShadingA, shadeB = s.logShadingB;
    for (int j = 0; j < l.termCount; ++j) {
        shadeA += z(l.terms + j) * terms[j];
        shadeB += z(l.terms + j) * terms[l.termCount + j];
    }
    // Dividing a level by its shading and gain is a subtraction here. With levels 110 and 100 and
    // no shading or gain, e = ln 1.1 = 0.0953 while wa - wb = 10.
    const double la = std::log(out.ya) - shadeA - z(a), lb = std::log(out.yb) - shadeB - z(b);
    out.e = la - lb;
    out.wa = std::exp(la);
    out.wb = std::exp(lb);
    out.usable = std::isfinite(out.e);
    return out;
}

// Takes a copy because nth_element reorders it. For an even count the other middle value is the
// largest of the lower part: {4, 1, 3, 2} gives v[2] = 3 and 2 below it, hence 2.5. An empty list
// gives NaN.
double median(std::vector<double> v) {
    if (v.empty()) return kNaN;
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    double m = v[mid];
    if (v.size() % 2 == 0) m = 0.5 * (m + *std::max_element(v.begin(), v.begin() + mid));
    return m;
}

// Returns the first problem found, or an empty string. The solve relies on these checks for its
// indices, divisions and logarithms and does not repeat them.
std::string checkInputs(int snapshots, const std::vector<ExposureOverlap>& overlaps, cv::Size tileSize,
                        const cv::Mat& shading, const ExposureSolveOptions& o) {
    if (snapshots < 0) return "a negative number of snapshots";
    for (const ExposureOverlap& overlap : overlaps)
        if (overlap.a < 0 || overlap.b < 0 || overlap.a >= snapshots || overlap.b >= snapshots ||
            overlap.a == overlap.b)
            return "an overlap of snapshots out of range or of one snapshot with itself";
    if (o.shading != ShadingModel::Given && (tileSize.width < 1 || tileSize.height < 1))
        return "a fitted shading without a tile size";
    // An empty field is accepted and stands for no shading: the log shading of the samples then
    // stays 0.
    if (o.shading == ShadingModel::Given && !shading.empty()) {
        if (shading.type() != CV_32FC1 || shading.size() != tileSize)
            return "a shading that is not CV_32FC1 of the tile size";
        double lowest = 0, highest = 0;
        cv::minMaxLoc(shading, &lowest, &highest);
        if (!cv::checkRange(shading) || !(lowest > 0) || !std::isfinite(highest))
            return "a shading that is not positive and finite";
    }
    // The negated comparisons refuse NaN as well. logGainPriorSigma may be 0, which selects the
    // mean gauge. robustStartLevels must be finite because the solve halves it until it reaches
    // the end scale, and infinity would never get there.
    if (!(o.sampleSigmaLevels > 0) || !(o.logGainPriorSigma >= 0) || !(o.offsetPriorSigmaLevels > 0) ||
        !(o.shadingPriorSigma > 0) || !(o.robustEndLevels > 0) || !(o.robustStartLevels >= o.robustEndLevels) ||
        o.plainIterations < 1 || o.finalIterations < 0 || !(o.minLevel > 0) ||
        !std::isfinite(o.robustStartLevels) || !std::isfinite(o.logGainPriorSigma))
        return "options out of range";
    return "";
}

// Goes from checks to layout, prepared samples, a fixed series of Gauss-Newton steps, residual
// statistics, and lastly the gauge. An early return leaves `problem` set, and `ok` is set only at
// the very end.
ExposureSolution solve(int snapshots, const std::vector<ExposureOverlap>& overlaps, cv::Size tileSize,
                       const cv::Mat& shading, const ExposureSolveOptions& options) {
    ExposureSolution solution;
    solution.problem = checkInputs(snapshots, overlaps, tileSize, shading, options);
    if (!solution.problem.empty()) return solution;

    Layout layout;
    layout.n = snapshots;
    layout.size = snapshots;
    if (options.solveOffsets) {
        layout.offsets = layout.size;
        layout.size += snapshots;
    }
    layout.termCount = termCount(options.shading);
    if (layout.termCount > 0) {
        layout.terms = layout.size;
        layout.size += layout.termCount;
    }

    // The samples as the solve reads them.
    const int termsPerSample = 2 * layout.termCount;
    // Both lists are sized here, before the workers start, and each worker fills only the entries
    // of its own overlaps, so no lock is needed.
    std::vector<std::vector<Prepared>> prepared(overlaps.size());
    std::vector<std::vector<double>> terms(overlaps.size());
    // Each overlap's on its own worker: their logarithms are most of the solve.
    cv::parallel_for_(cv::Range(0, static_cast<int>(overlaps.size())), [&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k) {
            prepared[k].reserve(overlaps[k].samples.size());
            terms[k].assign(overlaps[k].samples.size() * termsPerSample, 0.0);
            for (const ExposureSample& s : overlaps[k].samples) {
                // The size of `prepared[k]` before the push is this sample's index, which selects
                // its stretch of terms.
                double* sampleTerms = terms[k].data() + prepared[k].size() * termsPerSample;
                Prepared p;
                p.valueA = s.valueA;
                p.valueB = s.valueB;
                p.weight = s.weight;
                p.finite = std::isfinite(s.valueA) && std::isfinite(s.valueB) && std::isfinite(s.weight) &&
                           s.weight > 0 && std::isfinite(s.pointA.x) && std::isfinite(s.pointA.y) &&
                           std::isfinite(s.pointB.x) && std::isfinite(s.pointB.y);
                // Sample positions do not change between steps, so the logarithms of a given field
                // are taken once here.
                if (p.finite && options.shading == ShadingModel::Given && !shading.empty()) {
                    p.logShadingA = std::log(fieldAt(shading, s.pointA));
                    p.logShadingB = std::log(fieldAt(shading, s.pointB));
                }
                if (p.finite && layout.termCount > 0) {
                    shadingTerms(options.shading, s.pointA.x, s.pointA.y, tileSize, sampleTerms);
                    shadingTerms(options.shading, s.pointB.x, s.pointB.y, tileSize, sampleTerms + layout.termCount);
                }
                prepared[k].push_back(p);
            }
        }
    });

    // Robust scales, one per Gauss-Newton step; infinity for a plain step.
    std::vector<double> scales(options.plainIterations, std::numeric_limits<double>::infinity());
    // For example 3 plain steps, a start of 8, an end of 2 and 2 final steps give infinity three
    // times, then 8, 4, 2, 2. The plain steps bring the gains near first, so that good samples are
    // not taken for outliers merely because exposures differ.
    for (double s = options.robustStartLevels; s > options.robustEndLevels; s /= 2.0) scales.push_back(s);
    // At least one step is made at the end scale, even with finalIterations 0.
    for (int k = 0; k < std::max(options.finalIterations, 1); ++k) scales.push_back(options.robustEndLevels);

    const double sampleWeight = 1.0 / (options.sampleSigmaLevels * options.sampleSigmaLevels);
    const double offsetPrior = 1.0 / (options.offsetPriorSigmaLevels * options.offsetPriorSigmaLevels);
    const double termPrior = 1.0 / (options.shadingPriorSigma * options.shadingPriorSigma);
    const bool meanGauge = options.logGainPriorSigma == 0;
    // All zeros means gains of 1, offsets of 0 and a flat fitted shading.
    Eigen::VectorXd z = Eigen::VectorXd::Zero(layout.size);
    Eigen::SimplicialLDLT<SparseMatrix> solver;
    bool patternKnown = false;
    // Two gains, two offsets and the shading terms are the most unknowns one overlap can touch.
    constexpr int kLocalMax = 4 + kMaxTerms;

    for (double scale : scales) {
        std::vector<Triplet> entries;
        // Room for a full block from each overlap and one prior on the diagonal for each unknown.
        entries.reserve(overlaps.size() * kLocalMax * kLocalMax + layout.size);
        Eigen::VectorXd rhs = Eigen::VectorXd::Zero(layout.size);
        // Gathers what the data alone say about each gain; it serves to scale the weak prior of
        // the mean gauge.
        Eigen::VectorXd gainDiagonal = Eigen::VectorXd::Zero(layout.n);
        // Each overlap's block of the normal equations, side by side; then added up in the
        // overlaps' order, which keeps the sums those of one thread.
        struct Local {
            // Maps rows of the block to positions in z; the first `count` entries are valid.
            int index[kLocalMax];
            int count = 0;
            double block[kLocalMax][kLocalMax] = {};
            double gradient[kLocalMax] = {};
        };
        std::vector<Local> locals(overlaps.size());
        cv::parallel_for_(cv::Range(0, static_cast<int>(overlaps.size())), [&](const cv::Range& range) {
            for (int k = range.start; k < range.end; ++k) {
                const int a = overlaps[k].a, b = overlaps[k].b;
                Local& local = locals[k];
                int& count = local.count;
                // This order of unknowns must be the same as that of the derivatives `j` further
                // down, since both are addressed by one position.
                local.index[count++] = a;
                local.index[count++] = b;
                if (layout.offsets >= 0) {
                    local.index[count++] = layout.offsets + a;
                    local.index[count++] = layout.offsets + b;
                }
                for (int j = 0; j < layout.termCount; ++j) local.index[count++] = layout.terms + j;
                for (size_t i = 0; i < prepared[k].size(); ++i) {
                    const Prepared& s = prepared[k][i];
                    const double* sampleTerms = terms[k].data() + i * termsPerSample;
                    const Evaluated ev = evaluate(s, sampleTerms, a, b, z, layout, options.minLevel);
                    // Judged afresh at the current z: a sample whose level falls below minLevel
                    // after the offset is left out of this step and may return in a later one.
                    if (!ev.usable) continue;
                    const double level = 0.5 * (ev.wa + ev.wb), r = ev.wa - ev.wb;
                    // The weight is 1 for r = 0, one half for r equal to the scale and 0.1 at
                    // three times the scale, so a bad sample fades instead of being cut off.
                    const double robust = std::isinf(scale) ? 1.0 : 1.0 / (1.0 + (r / scale) * (r / scale));
                    // e is a logarithm, and multiplying by the level turns it into grey levels:
                    // for wall levels 110 and 100, 105 x 0.0953 is about 10, their difference.
                    // Without level squared, dark samples would count as much as bright ones for
                    // the same relative error.
                    const double w = s.weight * level * level * robust * sampleWeight;
                    // d e / d unknowns, in the order of `index`.
                    double j[kLocalMax];
                    int c = 0;
                    // One unit more of log gain in a lowers e by 1, and in b raises it by 1. An
                    // offset acts through log(value - offset), hence -1 / ya and 1 / yb.
                    j[c++] = -1.0;
                    j[c++] = 1.0;
                    if (layout.offsets >= 0) {
                        j[c++] = -1.0 / ev.ya;
                        j[c++] = 1.0 / ev.yb;
                    }
                    for (int t = 0; t < layout.termCount; ++t)
                        j[c++] = sampleTerms[layout.termCount + t] - sampleTerms[t];
                    for (int p = 0; p < count; ++p) {
                        // Sums the weighted gradient and the weighted products of derivatives; the
                        // weights are held fixed within the step.
                        local.gradient[p] += w * j[p] * ev.e;
                        for (int q = 0; q < count; ++q) local.block[p][q] += w * j[p] * j[q];
                    }
                }
            }
        });
        for (size_t k = 0; k < overlaps.size(); ++k) {
            const Local& local = locals[k];
            for (int p = 0; p < local.count; ++p) {
                // The gradient is subtracted because the step is to bring e down.
                rhs(local.index[p]) -= local.gradient[p];
                for (int q = 0; q < local.count; ++q)
                    if (local.block[p][q] != 0) entries.emplace_back(local.index[p], local.index[q], local.block[p][q]);
            }
            // The derivatives by the gains are -1 and 1, so these two diagonal entries are simply
            // the sums of the sample weights.
            gainDiagonal(overlaps[k].a) += local.block[0][0];
            gainDiagonal(overlaps[k].b) += local.block[1][1];
        }
        // Priors. The mean-log-gain gauge takes a prior far weaker than the data, so that
        // each group's level is merely held; the gains are centred after the solve.
        const double typical = std::max(1.0, gainDiagonal.sum() / std::max(1, layout.n));
        // Adding one constant to the log gains of a connected group changes no e, so without a
        // prior the matrix would be singular. `typical` is at least 1, which keeps the prior
        // positive even without samples; a snapshot that has none stays at log gain 0.
        const double gainPrior = meanGauge ? 1e-9 * typical
                                           : 1.0 / (options.logGainPriorSigma * options.logGainPriorSigma);
        for (int i = 0; i < layout.n; ++i) {
            entries.emplace_back(i, i, gainPrior);
            // The system is solved for a change of z, so a prior that pulls towards 0 needs the
            // current value on the right-hand side. Leaving this out would only damp each step.
            rhs(i) -= gainPrior * z(i);
        }
        if (layout.offsets >= 0)
            for (int i = 0; i < layout.n; ++i) {
                entries.emplace_back(layout.offsets + i, layout.offsets + i, offsetPrior);
                rhs(layout.offsets + i) -= offsetPrior * z(layout.offsets + i);
            }
        for (int t = 0; t < layout.termCount; ++t) {
            entries.emplace_back(layout.terms + t, layout.terms + t, termPrior);
            rhs(layout.terms + t) -= termPrior * z(layout.terms + t);
        }
        SparseMatrix normal(layout.size, layout.size);
        // Entries at the same position are added together, which joins the overlaps' blocks and
        // the priors.
        normal.setFromTriplets(entries.begin(), entries.end());
        if (!patternKnown) {
            solver.analyzePattern(normal);
            patternKnown = true;
        }
        solver.factorize(normal);
        if (solver.info() != Eigen::Success) {
            solution.problem = "the normal equations could not be factorised";
            return solution;
        }
        const Eigen::VectorXd step = solver.solve(rhs);
        // A factorisation can succeed and still give numbers that are not finite; they must not
        // reach z.
        if (solver.info() != Eigen::Success || !step.allFinite()) {
            solution.problem = "the normal equations could not be solved";
            return solution;
        }
        // The full step is taken, with no test for convergence; the number of steps is the length
        // of `scales`.
        z += step;
    }

    // Groups of snapshots that usable samples connect.
    std::vector<int> parent(layout.n);
    std::iota(parent.begin(), parent.end(), 0);
    // Finds the representative of a group, and shortens the path on the way by pointing each
    // visited entry at its grandparent.
    const auto root = [&parent](int i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    solution.constrained.assign(layout.n, false);
    std::vector<double> allAbs;
    double inlierSquares = 0, beforeSquares = 0;
    int inliers = 0, beforeCount = 0;
    // NaN remains for an overlap that has no usable sample at the solution.
    solution.overlapMedianAbs.assign(overlaps.size(), kNaN);
    // Zero unknowns give the disagreement before the solve; a given shading is still divided out
    // there.
    const Eigen::VectorXd start = Eigen::VectorXd::Zero(layout.size);
    // The residuals before and after, each overlap's on its own worker; then summed in the
    // overlaps' order, sample by sample, as one thread would.
    struct Residuals {
        std::vector<double> before;  // of the samples usable at the start
        std::vector<double> after;   // |r| of those usable at the solution
    };
    std::vector<Residuals> residuals(overlaps.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(overlaps.size())), [&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k) {
            const int a = overlaps[k].a, b = overlaps[k].b;
            Residuals& out = residuals[k];
            for (size_t i = 0; i < prepared[k].size(); ++i) {
                const Prepared& s = prepared[k][i];
                const double* sampleTerms = terms[k].data() + i * termsPerSample;
                const Evaluated before = evaluate(s, sampleTerms, a, b, start, layout, options.minLevel);
                if (before.usable) out.before.push_back(before.wa - before.wb);
                const Evaluated ev = evaluate(s, sampleTerms, a, b, z, layout, options.minLevel);
                if (ev.usable) out.after.push_back(std::fabs(ev.wa - ev.wb));
            }
            if (!out.after.empty()) solution.overlapMedianAbs[k] = median(out.after);
        }
    });
    for (size_t k = 0; k < overlaps.size(); ++k) {
        const int a = overlaps[k].a, b = overlaps[k].b;
        for (const double d : residuals[k].before) {
            beforeSquares += d * d;
            ++beforeCount;
        }
        const std::vector<double>& overlapAbs = residuals[k].after;
        for (const double r : overlapAbs) {
            // Samples beyond the last robust scale are counted as outliers and kept out of the
            // rms, though they still enter the medians.
            if (r <= options.robustEndLevels) {
                inlierSquares += r * r;
                ++inliers;
            } else {
                ++solution.outliers;
            }
        }
        // An overlap without usable samples neither joins its two snapshots into one group nor
        // marks them as constrained.
        if (overlapAbs.empty()) continue;
        solution.constrained[a] = solution.constrained[b] = true;
        parent[root(a)] = root(b);
        allAbs.insert(allAbs.end(), overlapAbs.begin(), overlapAbs.end());
    }
    solution.samples = static_cast<int>(allAbs.size());
    solution.rmsBefore = beforeCount > 0 ? std::sqrt(beforeSquares / beforeCount) : 0.0;
    // Covers inliers at the solution, while rmsBefore covers every sample usable at the start, so
    // the two need not describe the same samples.
    solution.rmsAfter = inliers > 0 ? std::sqrt(inlierSquares / inliers) : 0.0;
    solution.medianAbsAfter = allAbs.empty() ? 0.0 : median(allAbs);

    // The gauge: each group's mean log gain 0 (the wall levels scale the other way, the
    // residuals with them, but they were measured above at the solution's own gauge only
    // to within the tiny prior, which this removes).
    std::vector<double> logGain(z.data(), z.data() + layout.n);
    if (meanGauge) {
        // Log gains 0.3 and 0.1 in one group become 0.1 and -0.1. A snapshot alone in its group
        // loses its own value and gets gain 1; a count is never 0 where it is used, since i itself
        // was counted under that root.
        std::vector<double> groupSum(layout.n, 0.0);
        std::vector<int> groupCount(layout.n, 0);
        for (int i = 0; i < layout.n; ++i) {
            groupSum[root(i)] += logGain[i];
            ++groupCount[root(i)];
        }
        for (int i = 0; i < layout.n; ++i) logGain[i] -= groupSum[root(i)] / groupCount[root(i)];
    }
    solution.gains.resize(layout.n);
    solution.offsets.assign(layout.n, 0.0);
    for (int i = 0; i < layout.n; ++i) {
        solution.gains[i] = std::exp(logGain[i]);
        if (layout.offsets >= 0) solution.offsets[i] = z(layout.offsets + i);
    }
    if (layout.termCount > 0) {
        solution.shadingCoefficients.assign(z.data() + layout.terms, z.data() + layout.terms + layout.termCount);
        solution.shading = shadingField(options.shading, solution.shadingCoefficients, tileSize);
    } else if (!shading.empty()) {
        // A deep copy, so that later changes to the caller's field do not reach the solution.
        solution.shading = shading.clone();
    }
    solution.ok = true;
    return solution;
}

}  // namespace

// Turns OpenCV errors and lack of memory into `problem`. The solution returned then is a new one,
// so no partly filled results get out.
ExposureSolution solveExposure(int snapshots, const std::vector<ExposureOverlap>& overlaps,
                               cv::Size tileSize, const cv::Mat& shading,
                               const ExposureSolveOptions& options) {
    try {
        return solve(snapshots, overlaps, tileSize, shading, options);
    } catch (const cv::Exception& e) {
        ExposureSolution solution;
        solution.problem = std::string("OpenCV: ") + e.what();
        return solution;
    } catch (const std::bad_alloc&) {
        ExposureSolution solution;
        solution.problem = "out of memory";
        return solution;
    }
}

// Exponentiates the sum of terms, so the field is a factor that is 1 where the terms vanish, at
// the tile's centre. Gives an empty matrix for a model without terms, a wrong number of
// coefficients or an empty size.
cv::Mat shadingField(ShadingModel model, const std::vector<double>& coefficients, cv::Size size) {
    const int count = termCount(model);
    if (count == 0 || static_cast<int>(coefficients.size()) != count || size.width < 1 || size.height < 1)
        return cv::Mat();
    cv::Mat field(size, CV_32F);
    double terms[kMaxTerms];
    for (int v = 0; v < size.height; ++v) {
        float* row = field.ptr<float>(v);
        for (int u = 0; u < size.width; ++u) {
            shadingTerms(model, u, v, size, terms);
            double log = 0;
            for (int j = 0; j < count; ++j) log += coefficients[j] * terms[j];
            row[u] = static_cast<float>(std::exp(log));
        }
    }
    return field;
}

// Lays a grid of square patches over a, carries each centre into b with `aToB`, and keeps the pair
// of grey means when both patches fit and are well exposed. Unsuitable input, an OpenCV error or
// lack of memory gives an empty list, the same as no overlap.
std::vector<ExposureSample> sampleOverlap(const cv::Mat& a, const cv::Mat& b, const cv::Matx23d& aToB,
                                          const OverlapSamplingOptions& options) {
    std::vector<ExposureSample> samples;
    const auto usable = [](const cv::Mat& m) { return m.type() == CV_8UC1 || m.type() == CV_8UC3; };
    if (a.empty() || b.empty() || !usable(a) || !usable(b) || options.patch < 1 || options.step < 1 ||
        options.border < 0)
        return samples;
    try {
        cv::Mat greyA = a, greyB = b;
        if (a.channels() == 3) cv::cvtColor(a, greyA, cv::COLOR_BGR2GRAY);
        if (b.channels() == 3) cv::cvtColor(b, greyB, cv::COLOR_BGR2GRAY);
        const int p = options.patch, border = options.border;
        // The centre in coordinates where whole numbers are pixel centres: a patch of 5 starting
        // at x0 has its centre at x0 + 2, one of 4 at x0 + 1.5.
        const double half = (p - 1) / 2.0;
        // The rows of patches side by side, joined in order.
        const int rows = greyA.rows - 2 * border >= p ? (greyA.rows - 2 * border - p) / options.step + 1 : 0;
        // One list for each row lets workers append without a lock and keeps the final order
        // independent of the threads. With 100 rows of pixels, border 4, patch 8 and step 10 there
        // are 84 / 10 + 1 = 9 lists, the last starting at y0 = 84.
        std::vector<std::vector<ExposureSample>> byRow(static_cast<size_t>(rows));
        // Errors are caught inside the workers and noted here. One failed stretch then discards
        // the whole overlap instead of leaving a sample list with gaps.
        std::atomic<bool> failed{false};
        cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
            try {
                cv::Mat patchB;
                for (int row = range.start; row < range.end; ++row) {
                    const int y0 = border + row * options.step;
                    for (int x0 = border; x0 + p <= greyA.cols - border; x0 += options.step) {
                        const cv::Point2d centreA(x0 + half, y0 + half);
                        const cv::Point2d centreB(aToB(0, 0) * centreA.x + aToB(0, 1) * centreA.y + aToB(0, 2),
                                                  aToB(1, 0) * centreA.x + aToB(1, 1) * centreA.y + aToB(1, 2));
                        // The bilinear patch of b reads one pixel past its far corner.
                        if (!(centreB.x - half >= border) || !(centreB.y - half >= border) ||
                            !(centreB.x + half + 1 <= greyB.cols - 1 - border) ||
                            !(centreB.y + half + 1 <= greyB.rows - 1 - border))
                            continue;
                        double lowA = 0, highA = 0, lowB = 0, highB = 0;
                        const cv::Mat patchA = greyA(cv::Rect(x0, y0, p, p));
                        cv::minMaxLoc(patchA, &lowA, &highA);
                        // A single pixel at either limit rejects the patch, since clipped levels
                        // no longer follow the exposure and would bias the mean. Testing a first
                        // saves resampling b for patches that are dropped anyway.
                        if (highA >= options.saturated || lowA <= options.dark) continue;
                        // Taken as floats, so that interpolated levels are not rounded before the
                        // mean.
                        cv::getRectSubPix(greyB, cv::Size(p, p), cv::Point2f(centreB), patchB, CV_32F);
                        cv::minMaxLoc(patchB, &lowB, &highB);
                        if (highB >= options.saturated || lowB <= options.dark) continue;
                        byRow[static_cast<size_t>(row)].push_back(
                            {cv::Point2f(centreA), cv::Point2f(centreB), static_cast<float>(cv::mean(patchA)[0]),
                             static_cast<float>(cv::mean(patchB)[0]), 1.0f});
                    }
                }
            } catch (const cv::Exception&) {
                failed = true;
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        });
        if (failed) return samples;
        // Held until the solve: no more room than the samples take.
        size_t count = 0;
        for (const std::vector<ExposureSample>& row : byRow) count += row.size();
        samples.reserve(count);
        for (const std::vector<ExposureSample>& row : byRow) samples.insert(samples.end(), row.begin(), row.end());
    } catch (const cv::Exception&) {
        samples.clear();
    } catch (const std::bad_alloc&) {
        samples.clear();
    }
    return samples;
}

}  // namespace unroll
