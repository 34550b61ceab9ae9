#include "refine/pixel_registration.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <sstream>
#include <type_traits>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core/hal/hal.hpp>
#include <opencv2/imgproc.hpp>

#include "common/console_text.h"

namespace unroll {

// Motions turn by far less than a right angle and shift by less than this (pixels of any
// level): beyond them a map is a diverged estimate, whose points no fixed-point step or int
// can hold.
constexpr double kMaxMapShiftPx = 1e6;

bool usableRowMap(const double (&m)[6]) {
    for (const double v : m)
        if (!std::isfinite(v)) return false;
    return m[0] > 0.1 && m[0] < 2 && std::fabs(m[3]) < 2 && std::fabs(m[1]) < 2 && m[4] > 0.1 &&
           m[4] < 2 && std::fabs(m[2]) < kMaxMapShiftPx && std::fabs(m[5]) < kMaxMapShiftPx;
}

bool mappedRowRun(const double (&m)[6], const cv::Rect& ra, const cv::Rect& rb, int y, int& x0, int& x1) {
    if (!usableRowMap(m) || rb.empty()) return false;
    const double xLow = ra.x, xHigh = ra.br().x - 1, yLow = ra.y, yHigh = ra.br().y - 1;
    const double m0 = m[0], m3 = m[3];
    const double cx = m[1] * y + m[2], cy = m[4] * y + m[5];
    double lo = std::max<double>(rb.x, (xLow - cx) / m0);
    double hi = std::min<double>(rb.br().x - 1, (xHigh - cx) / m0);
    if (m3 > 1e-12) {
        lo = std::max(lo, (yLow - cy) / m3);
        hi = std::min(hi, (yHigh - cy) / m3);
    } else if (m3 < -1e-12) {
        lo = std::max(lo, (yHigh - cy) / m3);
        hi = std::min(hi, (yLow - cy) / m3);
    } else if (cy < yLow || cy > yHigh) {
        return false;
    }
    // Decided while still doubles: a nearly level map puts the bounds of a row outside a's
    // rows far beyond any int. An empty run aside, both lie within b's row.
    lo = std::ceil(lo);
    hi = std::floor(hi);
    if (!(lo <= hi)) return false;
    x0 = static_cast<int>(lo);
    x1 = static_cast<int>(hi);
    return true;
}

namespace {

constexpr double kDegPerRad = 180.0 / CV_PI;
// Smallest valid part of a level, per axis, that the coarse search may run on (pixels).
constexpr int kMinValidPx = 24;
// Samples a cubic B-spline coefficient depends on, each way: the inverse filter's pole to
// that power is below a part in 10^5.
constexpr int kSplineHorizonPx = 9;
// Pixels prepared around the overlap a finer level starts from: more than a level's
// refinement may move it (PixelRegistrationOptions::maxDriftPx by default).
constexpr int kRegionSlackPx = 4;

const char* const kDivergedReason = "the refinement diverged: its motion is no longer a usable number";

using LevelImage = PixelLevel;

int gaussianSide(double sigma) { return 2 * static_cast<int>(std::ceil(3.0 * sigma)) + 1; }

int borderMargin(const PixelRegistrationOptions& o) {
    return static_cast<int>(std::ceil(2.0 * o.outerSigmaPx)) + 1;
}

cv::Rect grown(const cv::Rect& r, int by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

// The pole of the cubic B-spline's inverse filter.
const double kSplinePole = std::sqrt(3.0) - 2.0;

// The recursive filters of the cubic B-spline of Unser, Aldroubi and Eden down every
// column of `image` (CV_32F), mirrored at both ends, in place: a whole row at a time, so
// that the loops run across the columns.
void splineDownColumns(cv::Mat& image) {
    const int cols = image.cols, rows = image.rows;
    const float z = static_cast<float>(kSplinePole);
    const float gain = static_cast<float>((1.0 - kSplinePole) * (1.0 - 1.0 / kSplinePole));
    const float closing = z / (z * z - 1.0f);
    std::vector<float> first(static_cast<size_t>(cols), 0.0f);
    float power = 1.0f;
    for (int k = 0; k < std::min(rows, kSplineHorizonPx); ++k, power *= z) {
        const float* row = image.ptr<float>(k);
        for (int x = 0; x < cols; ++x) first[x] += power * row[x];
    }
    float* top = image.ptr<float>(0);
    for (int x = 0; x < cols; ++x) top[x] = gain * first[x];
    for (int y = 1; y < rows; ++y) {
        float* row = image.ptr<float>(y);
        const float* above = image.ptr<float>(y - 1);
        for (int x = 0; x < cols; ++x) row[x] = gain * row[x] + z * above[x];
    }
    float* bottom = image.ptr<float>(rows - 1);
    const float* aboveBottom = image.ptr<float>(rows - 2);
    for (int x = 0; x < cols; ++x) bottom[x] = closing * (z * aboveBottom[x] + bottom[x]);
    for (int y = rows - 2; y >= 0; --y) {
        float* row = image.ptr<float>(y);
        const float* below = image.ptr<float>(y + 1);
        for (int x = 0; x < cols; ++x) row[x] = z * (below[x] - row[x]);
    }
}

// Cubic B-spline coefficients of `image` (CV_32F), in place: the spline through them
// passes through the samples. The filters run along the rows of the transposed image
// (each step of the recursion waits for the last, so a row at a time is far slower than
// all the columns side by side), then down the columns.
void splineCoefficients(cv::Mat& image, const cv::Mat& scratch) {
    if (image.cols < 2 || image.rows < 2) return;
    // The transposed image in the scratch image's pixels where they suffice.
    cv::Mat across;
    if (scratch.type() == CV_32F && scratch.isContinuous() && scratch.total() >= image.total())
        across = cv::Mat(image.cols, image.rows, CV_32F, scratch.data);
    cv::transpose(image, across);
    splineDownColumns(across);
    cv::transpose(across, image);
    splineDownColumns(image);
}

// The band-pass of `grey` (CV_32F) over `region` (a difference of Gaussians, each filter
// reading the real pixels around the region), and in `power` its square.
void bandPass(const cv::Mat& grey, const cv::Rect& region, const PixelRegistrationOptions& o, cv::Mat& band,
              cv::Mat& power) {
    const int innerSide = gaussianSide(o.innerSigmaPx), outerSide = gaussianSide(o.outerSigmaPx);
    cv::GaussianBlur(grey(region), band, cv::Size(innerSide, innerSide), o.innerSigmaPx, o.innerSigmaPx,
                     cv::BORDER_REFLECT);
    cv::GaussianBlur(grey(region), power, cv::Size(outerSide, outerSide), o.outerSigmaPx, o.outerSigmaPx,
                     cv::BORDER_REFLECT);
    // band -= outer, and its square, in one pass.
    for (int y = 0; y < band.rows; ++y) {
        float* b = band.ptr<float>(y);
        float* p = power.ptr<float>(y);
        for (int x = 0; x < band.cols; ++x) {
            b[x] -= p[x];
            p[x] = b[x] * b[x];
        }
    }
}

// The level images of one pyramid level `grey` (CV_32F) over `region`: the valid
// rectangle is the part of `region` away from the border. Each filter runs on a view of
// its input just large enough for the next filter (a filter on a view reads the real
// pixels around it), so that within the valid rectangle every figure is that of the whole
// level.
LevelImage prepareLevel(const cv::Mat& grey, const cv::Rect& region, bool spline,
                        const PixelRegistrationOptions& o) {
    LevelImage level;
    const cv::Rect whole(0, 0, grey.cols, grey.rows);
    const int m = borderMargin(o), radius = std::max(o.normaliseRadiusPx, 1);
    level.valid = grown(whole, -m) & region;
    if (level.valid.empty()) return level;
    // Bicubic lookups of a point in the valid rectangle read up to two pixels beyond it, as
    // do bilinear lookups of its gradients (central differences of norm); spline
    // coefficients there need the samples kSplineHorizonPx further on.
    const cv::Rect normRegion = grown(level.valid, 2 + (spline ? kSplineHorizonPx : 0)) & whole;
    const cv::Rect bandRegion = grown(normRegion, radius) & whole;
    level.origin = bandRegion.tl();
    const cv::Rect normLocal = normRegion - level.origin;

    // At the tile's own level the spline's image holds the outer blur until the spline is
    // made, and the band is let go once the normalisation is (a search at that level makes
    // it again).
    cv::Mat band, outer;
    if (spline) outer.create(bandRegion.size(), CV_32F);
    bandPass(grey, bandRegion, o, band, outer);
    cv::Mat& power = outer;  // the band's square, from bandPass
    const int side = 2 * radius + 1;
    level.norm.create(bandRegion.size(), CV_32F);
    cv::Mat rms = level.norm(normLocal);
    cv::boxFilter(power(normLocal), rms, -1, cv::Size(side, side), cv::Point(-1, -1), true,
                  cv::BORDER_REFLECT);
    // norm = band / sqrt(rms + flat^2) over the box means in its place, 0 outside its
    // region. A box mean of squares may come out a hair below zero; the floor keeps the
    // root real and above zero.
    const float flat = static_cast<float>(std::max(o.flatGrey * o.flatGrey, 1e-6));
    for (int y = 0; y < level.norm.rows; ++y) {
        float* n = level.norm.ptr<float>(y);
        const int row = y - normLocal.y;
        if (row < 0 || row >= normLocal.height) {
            std::fill(n, n + level.norm.cols, 0.0f);
            continue;
        }
        std::fill(n, n + normLocal.x, 0.0f);
        std::fill(n + normLocal.br().x, n + level.norm.cols, 0.0f);
        const float* b = band.ptr<float>(y) + normLocal.x;
        float* r = n + normLocal.x;
        // The root through the library, whose loop is wide (a root in a loop of ours is
        // not, for the errno a negative argument would set).
        for (int x = 0; x < normLocal.width; ++x) r[x] = std::max(r[x], 0.0f) + flat;
        cv::hal::sqrt32f(r, r, normLocal.width);
        for (int x = 0; x < normLocal.width; ++x) r[x] = b[x] / r[x];
    }
    if (spline) {
        level.spline = outer;
        level.spline.setTo(0.0f);
        cv::Mat splineView = level.spline(normLocal);
        level.norm(normLocal).copyTo(splineView);
        splineCoefficients(splineView, band);
    } else {
        level.band = band;
    }
    return level;
}

// The tile as CV_32F and its pyrDown levels, down to `coarsest`.
std::vector<cv::Mat> greyPyramid(const cv::Mat& tile, int coarsest) {
    std::vector<cv::Mat> levels(1);
    tile.convertTo(levels[0], CV_32F);
    for (int l = 1; l <= coarsest; ++l) {
        cv::Mat smaller;
        cv::pyrDown(levels.back(), smaller);
        levels.push_back(smaller);
    }
    return levels;
}

// The first level whose larger side is at most sidePx, or the coarsest whose valid
// part is still kMinValidPx each way, and no coarser than one where the predicted overlap,
// less both tiles' margins, is kMinValidPx across and down.
int coarseLevelFor(cv::Size tile, cv::Point2d expected, int sidePx, const PixelRegistrationOptions& o) {
    const int m = borderMargin(o);
    const double overlap = std::min(tile.width - std::fabs(expected.x), tile.height - std::fabs(expected.y));
    int level = 0, w = tile.width, h = tile.height;
    while (std::max(w, h) > sidePx) {
        const int nw = (w + 1) / 2, nh = (h + 1) / 2;
        if (std::min(nw, nh) - 2 * m < kMinValidPx) break;
        if (overlap / std::ldexp(1.0, level + 1) - 2 * m < kMinValidPx) break;
        w = nw;
        h = nh;
        ++level;
    }
    return level;
}

// ---- the coarse search ----------------------------------------------------------------

struct CoarseMatch {
    bool found = false;
    bool finerMayTell = false;  // dropped for want of a distinct peak, not of texture or overlap
    std::string reason;
    cv::Point2d shift;  // level pixels: a point u of b lies about at u + shift in a
    double texture = 0, significance = 0, ratio = 0;
};

// Sum of a box [x0, x1) x [y0, y1) from an integral image.
double boxSum(const cv::Mat& integral, int x0, int y0, int x1, int y1) {
    return integral.at<double>(y1, x1) - integral.at<double>(y0, x1) -
           integral.at<double>(y1, x0) + integral.at<double>(y0, x0);
}

double rmsOver(const cv::Mat& image, const cv::Rect& box) {
    if (box.area() <= 0) return 0.0;
    const double norm = cv::norm(image(box), cv::NORM_L2);
    return norm / std::sqrt(static_cast<double>(box.area()));
}

// Scores every integer shift within the search window by the correlation coefficient of
// the normalised images over the overlap that shift gives, times the square root of the
// overlap's pixels: without a match, that score has one spread at every shift, whatever
// the overlap. The sums over the overlap come from one cross-correlation (the part of b
// that some shift of the window lays on a, against a zero-padded a) and integral images.
CoarseMatch coarseSearch(const LevelImage& A, const LevelImage& B, cv::Point2d expected,
                         cv::Point2d bound, const PixelRegistrationOptions& o) {
    CoarseMatch match;
    const cv::Rect ra = A.valid, whole = B.valid;
    const double rx = std::max(bound.x + o.searchMarginPx, o.minSearchRadiusPx);
    const double ry = std::max(bound.y + o.searchMarginPx, o.minSearchRadiusPx);
    // Shifts beyond these leave no overlap at all. Clamped while still doubles, so that a
    // window far off either tile never becomes an int it does not fit.
    const double wx0 = std::max(std::floor(expected.x - rx), static_cast<double>(ra.x - whole.br().x + 1));
    const double wx1 = std::min(std::ceil(expected.x + rx), static_cast<double>(ra.br().x - whole.x - 1));
    const double wy0 = std::max(std::floor(expected.y - ry), static_cast<double>(ra.y - whole.br().y + 1));
    const double wy1 = std::min(std::ceil(expected.y + ry), static_cast<double>(ra.br().y - whole.y - 1));
    if (!(wx0 <= wx1) || !(wy0 <= wy1)) {
        match.reason = "the tiles do not overlap anywhere within the bound";
        return match;
    }
    const int sx0 = static_cast<int>(wx0), sx1 = static_cast<int>(wx1);
    const int sy0 = static_cast<int>(wy0), sy1 = static_cast<int>(wy1);
    // The part of b that some shift of the window lays on a, and the canvas of a under
    // every placement of it.
    const cv::Rect rb = B.valid & cv::Rect(ra.x - sx1, ra.y - sy1, ra.width + sx1 - sx0, ra.height + sy1 - sy0);
    if (rb.empty()) {
        match.reason = "the tiles do not overlap anywhere within the bound";
        return match;
    }
    const cv::Rect canvasRect(rb.x + sx0, rb.y + sy0, rb.width + sx1 - sx0, rb.height + sy1 - sy0);
    cv::Mat canvas = cv::Mat::zeros(canvasRect.size(), CV_32F);
    const cv::Rect under = ra & canvasRect;
    if (!under.empty()) A.norm(under - A.origin).copyTo(canvas(under - canvasRect.tl()));
    cv::Mat products;  // products(j, i): the sum of a b over the overlap at shift (sx0 + i, sy0 + j)
    cv::matchTemplate(canvas, B.norm(rb - B.origin), products, cv::TM_CCORR);
    cv::Mat sumA, squaresA, sumB, squaresB;
    cv::integral(A.norm(ra - A.origin), sumA, squaresA, CV_64F, CV_64F);
    cv::integral(B.norm(rb - B.origin), sumB, squaresB, CV_64F, CV_64F);

    const int cols = sx1 - sx0 + 1, rows = sy1 - sy0 + 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    cv::Mat score(rows, cols, CV_64F, cv::Scalar(nan));
    const double minPixels = std::max(o.minOverlapFraction * ra.area(), static_cast<double>(o.minOverlapPx));
    std::vector<double> scores;
    scores.reserve(static_cast<size_t>(rows) * cols);
    int bestX = -1, bestY = -1;
    double best = -std::numeric_limits<double>::infinity();
    for (int j = 0; j < rows; ++j) {
        const int sy = sy0 + j;
        const int oy0 = std::max(ra.y, rb.y + sy), oy1 = std::min(ra.br().y, rb.br().y + sy);
        for (int i = 0; i < cols; ++i) {
            const int sx = sx0 + i;
            const int ox0 = std::max(ra.x, rb.x + sx), ox1 = std::min(ra.br().x, rb.br().x + sx);
            const double n = static_cast<double>(ox1 - ox0) * (oy1 - oy0);
            if (ox1 <= ox0 || oy1 <= oy0 || n < minPixels) continue;
            const int ax0 = ox0 - ra.x, ax1 = ox1 - ra.x, ay0 = oy0 - ra.y, ay1 = oy1 - ra.y;
            const int bx0 = ox0 - sx - rb.x, bx1 = ox1 - sx - rb.x;
            const int by0 = oy0 - sy - rb.y, by1 = oy1 - sy - rb.y;
            const double sa = boxSum(sumA, ax0, ay0, ax1, ay1);
            const double saa = boxSum(squaresA, ax0, ay0, ax1, ay1);
            const double sb = boxSum(sumB, bx0, by0, bx1, by1);
            const double sbb = boxSum(squaresB, bx0, by0, bx1, by1);
            const double sab = products.at<float>(j, i);
            const double varA = saa - sa * sa / n, varB = sbb - sb * sb / n;
            if (!(varA > 1e-9 * n) || !(varB > 1e-9 * n)) continue;
            const double z = (sab - sa * sb / n) / std::sqrt(varA * varB) * std::sqrt(n);
            score.at<double>(j, i) = z;
            scores.push_back(z);
            if (z > best) {
                best = z;
                bestX = i;
                bestY = j;
            }
        }
    }
    if (bestX < 0) {
        match.reason = "no texture in the overlap";
        return match;
    }

    const cv::Point2d peak(sx0 + bestX, sy0 + bestY);
    {
        // Texture of the overlap at the best shift.
        const int sx = static_cast<int>(peak.x), sy = static_cast<int>(peak.y);
        const cv::Rect inA = cv::Rect(rb.x + sx, rb.y + sy, rb.width, rb.height) & ra;
        match.texture = std::min(rmsOver(A.band, inA - A.origin),
                                 rmsOver(B.band, inA - cv::Point(sx, sy) - B.origin));
    }
    match.shift = peak;

    // The floor of the surface and its robust spread, from the median and the median
    // absolute deviation: the peak itself is a handful of shifts among thousands.
    std::vector<double> sorted = scores;
    const size_t middle = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + middle, sorted.end());
    const double floor = sorted[middle];
    for (double& s : sorted) s = std::fabs(s - floor);
    std::nth_element(sorted.begin(), sorted.begin() + middle, sorted.end());
    const double spread = std::max(1.4826 * sorted[middle], 1e-12);
    double second = -std::numeric_limits<double>::infinity();
    const double exclusion2 = o.peakExclusionPx * o.peakExclusionPx;
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < cols; ++i) {
            const double z = score.at<double>(j, i);
            const double d2 = static_cast<double>((i - bestX) * (i - bestX) + (j - bestY) * (j - bestY));
            if (d2 > exclusion2 && z > second) second = z;  // NaN compares false
        }
    match.significance = (best - floor) / spread;
    match.ratio = (best - floor) / std::max(second - floor, spread);

    std::ostringstream why;
    why.precision(3);
    if (match.texture < o.minTextureGrey) {
        why << "too little texture in the overlap (RMS " << match.texture << " grey levels)";
        match.reason = why.str();
        return match;
    }
    match.finerMayTell = true;
    if (match.significance < o.minPeakSignificance) {
        why << "no distinct match (best " << match.significance << " spreads above the floor)";
        match.reason = why.str();
        return match;
    }
    if (match.ratio < o.minPeakRatio) {
        why << "ambiguous match (best only " << match.ratio << " times the next)";
        match.reason = why.str();
        return match;
    }
    match.finerMayTell = false;
    // A peak on the rim of the scored shifts may be the flank of one beyond them: beyond
    // the searched window, or at an overlap smaller than the smallest scored.
    auto inWindow = [&](int i, int j) { return i >= 0 && j >= 0 && i < cols && j < rows; };
    auto unscored = [&](int i, int j) { return inWindow(i, j) && std::isnan(score.at<double>(j, i)); };
    if (!inWindow(bestX - 1, bestY) || !inWindow(bestX + 1, bestY) || !inWindow(bestX, bestY - 1) ||
        !inWindow(bestX, bestY + 1) || std::fabs(peak.x - expected.x) > bound.x + o.searchMarginPx ||
        std::fabs(peak.y - expected.y) > bound.y + o.searchMarginPx) {
        match.reason = "the best match lies beyond the bound";
        return match;
    }
    if (unscored(bestX - 1, bestY) || unscored(bestX + 1, bestY) || unscored(bestX, bestY - 1) ||
        unscored(bestX, bestY + 1)) {
        match.reason = "the best match lies at the smallest overlap scored";
        match.finerMayTell = true;
        return match;
    }
    // Sub-pixel peak: a parabola through the peak and its neighbours on each axis.
    auto vertex = [](double minus, double centre, double plus) {
        const double curvature = minus - 2 * centre + plus;
        return curvature < 0 ? std::clamp(0.5 * (minus - plus) / curvature, -0.5, 0.5) : 0.0;
    };
    match.shift.x += vertex(score.at<double>(bestY, bestX - 1), best, score.at<double>(bestY, bestX + 1));
    match.shift.y += vertex(score.at<double>(bestY - 1, bestX), best, score.at<double>(bestY + 1, bestX));
    match.found = true;
    return match;
}

// ---- the refinement ----------------------------------------------------------------------

// x' = m[0] x + m[1] y + m[2], y' = m[3] x + m[4] y + m[5].
struct Affine {
    double m[6];
    cv::Point2d operator()(cv::Point2d p) const {
        return {m[0] * p.x + m[1] * p.y + m[2], m[3] * p.x + m[4] * p.y + m[5]};
    }
};

// u -> R(theta) (u - centre) + centre + shift.
Affine motion(double theta, cv::Point2d shift, cv::Point2d centre) {
    const double c = std::cos(theta), s = std::sin(theta);
    return {{c, -s, centre.x + shift.x - (c * centre.x - s * centre.y), s, c,
             centre.y + shift.y - (s * centre.x + c * centre.y)}};
}

Affine compose(const Affine& p, const Affine& q) {  // p after q
    return {{p.m[0] * q.m[0] + p.m[1] * q.m[3], p.m[0] * q.m[1] + p.m[1] * q.m[4],
             p.m[0] * q.m[2] + p.m[1] * q.m[5] + p.m[2], p.m[3] * q.m[0] + p.m[4] * q.m[3],
             p.m[3] * q.m[1] + p.m[4] * q.m[4], p.m[3] * q.m[2] + p.m[4] * q.m[5] + p.m[5]}};
}

Affine inverse(const Affine& p) {
    const double det = p.m[0] * p.m[4] - p.m[1] * p.m[3];
    const double a = p.m[4] / det, b = -p.m[1] / det, c = -p.m[3] / det, d = p.m[0] / det;
    return {{a, b, -(a * p.m[2] + b * p.m[5]), c, d, -(c * p.m[2] + d * p.m[5])}};
}

double angleOf(const Affine& p) { return std::atan2(p.m[3], p.m[0]); }

bool usable(const Affine& p) { return usableRowMap(p.m); }

// The steepest-descent vector of b at pixel (x, y), for a motion increment turning about
// a level's centre u_c, is J = (gx, gy, gy (x - u_c.x) - gx (y - u_c.y)): shift across,
// shift down, rotation in radians. A pass goes over b's valid pixels that the map carries
// into a's valid rectangle, a sampled there (see sampleAt), and sums what the photometric fit
// a ~ gain b + bias and the Gauss-Newton step need. The first pass of a level also sums
// the Hessian and J a, J b and J apart, which give the right-hand side for the pass's own
// fit; the later ones sum J r directly, r = (a - bias) / gain - b with the fit of the pass
// before (the same at convergence), with fewer sums.
struct Sums {
    double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, sx = 0, sy = 0;
    Eigen::Vector3d jr = Eigen::Vector3d::Zero();  // later passes
    Eigen::Vector3d ja = Eigen::Vector3d::Zero(), jb = Eigen::Vector3d::Zero(),
                    j = Eigen::Vector3d::Zero();   // first pass
    Eigen::Matrix3d h = Eigen::Matrix3d::Zero();   // first pass: sum of J J^T
    int minX = std::numeric_limits<int>::max(), minY = minX, maxX = -1, maxY = -1;
};

constexpr double kFixedOne = 4294967296.0;  // 2^32

// Runs are summed a group of kLanes pixels at a time, in GCC's vector extension (lowered to
// whatever vector instructions the target has: one AVX register, or two SSE ones).
// Along a run the map steps a's point by nearly one pixel across and a small fraction of one
// down, so that over most groups a's pixel under lane l is the one under lane 0 plus l: its
// samples are then contiguous loads. Groups where the row or the column step changes, and
// the run's last pixels, are summed one pixel at a time by the same arithmetic.
constexpr int kLanes = 8;
// These helpers live in this file only: how a wider-than-native vector is passed between
// functions of another build does not matter to them.
#pragma GCC diagnostic ignored "-Wpsabi"
// The passes over the pixels are built twice on x86-64, for AVX2 and for the baseline, and
// the loader picks the one the processor runs; everything they call is built into each.
// Neither fuses a multiply with an add, so that both give the same bits.
#if defined(__x86_64__)
#define UNROLL_PIXEL_PASS __attribute__((flatten, target_clones("avx2", "default")))
#else
#define UNROLL_PIXEL_PASS
#endif
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));
using LaneInts = int32_t __attribute__((vector_size(kLanes * sizeof(int32_t))));
using LaneUints = uint32_t __attribute__((vector_size(kLanes * sizeof(uint32_t))));

const Lanes kLaneRamp = {0, 1, 2, 3, 4, 5, 6, 7};
const LaneUints kLaneRampUints = {0, 1, 2, 3, 4, 5, 6, 7};
static_assert(sizeof(kLaneRamp) == kLanes * sizeof(float), "the lane ramp has one value per lane");

// The value at p (F float), or the kLanes values from p on (F Lanes).
template <typename F>
inline F load(const float* p) {
    if constexpr (std::is_same_v<F, float>) {
        return *p;
    } else {
        F v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
}

// A constant of a run as one float and in every lane, made once: a broadcast in the loop
// costs more than the arithmetic it feeds.
struct Splat {
    float one;
    Lanes lanes;
    explicit Splat(float v = 0.0f) : one(v), lanes(Lanes{} + v) {}
    template <typename F>
    const F& as() const {
        if constexpr (std::is_same_v<F, float>)
            return one;
        else
            return lanes;
    }
};

// The fraction of a 32.32 fixed-point coordinate, to 24 bits (exact in a float).
inline float fraction(int64_t p) {
    return static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(p) >> 8)) * (1.0f / 16777216.0f);
}

// The same for the lanes' coordinates, their low 32 bits given.
inline Lanes fractions(const LaneUints& low) {
    return __builtin_convertvector(reinterpret_cast<LaneInts>(low >> 8), Lanes) * (1.0f / 16777216.0f);
}

// Cubic B-spline weights of the four coefficients around a point a fraction t past the
// second.
template <typename F>
inline void splineWeights(F t, F w[4]) {
    const F u = 1.0f - t, t2 = t * t, t3 = t2 * t;
    w[0] = u * u * u * (1.0f / 6.0f);
    w[1] = (3.0f * t3 - 6.0f * t2 + 4.0f) * (1.0f / 6.0f);
    w[2] = (-3.0f * t3 + 3.0f * t2 + 3.0f * t + 1.0f) * (1.0f / 6.0f);
    w[3] = t3 * (1.0f / 6.0f);
}

// a's value at pixel (ix + fx, iy + fy), p0 pointing at (ix, iy) (for lanes: lane l at
// (ix + l + fx[l], iy + fy[l])): bilinear in the samples, or cubic B-spline in the
// coefficients. Linear interpolation (and any four-tap kernel such as Catmull-Rom's)
// shifts the phase of the band's texture by an amount that depends on the fraction, which
// pulls an estimate towards half pixels by a few hundredths of a pixel; the prefiltered
// spline, used where the result is taken, by a twentieth of that.
template <bool Cubic, typename F>
inline F sampleAt(const float* p0, ptrdiff_t step, F fx, F fy) {
    if constexpr (!Cubic) {
        const float* p1 = p0 + step;
        const F a0 = load<F>(p0), a1 = load<F>(p0 + 1), b0 = load<F>(p1), b1 = load<F>(p1 + 1);
        const F top = a0 + fx * (a1 - a0);
        const F bottom = b0 + fx * (b1 - b0);
        return top + fy * (bottom - top);
    } else {
        F wx[4], wy[4];
        splineWeights(fx, wx);
        splineWeights(fy, wy);
        const float* row = p0 - step - 1;
        F value = wy[0] * (wx[0] * load<F>(row) + wx[1] * load<F>(row + 1) + wx[2] * load<F>(row + 2) +
                           wx[3] * load<F>(row + 3));
        for (int j = 1; j < 4; ++j) {
            row += step;
            value += wy[j] * (wx[0] * load<F>(row) + wx[1] * load<F>(row + 1) + wx[2] * load<F>(row + 2) +
                              wx[3] * load<F>(row + 3));
        }
        return value;
    }
}

// One run of a row: its length, and a's point under its first pixel (of a's image, counted
// from its origin) in 32.32 fixed point, stepped exactly along the run; and the first
// pixel's column minus u_c.x.
struct RunGeometry {
    int length = 0;
    int64_t px = 0, py = 0, stepX = 0, stepY = 0;
    float dx = 0;
    LaneUints laneStepsX{}, laneStepsY{};  // l stepX and l stepY in lane l, mod 2^32
    ptrdiff_t aStep = 0;                   // of a's images, in floats
};

RunGeometry runGeometry(const Affine& map, ptrdiff_t aStep) {
    RunGeometry g;
    g.stepX = static_cast<int64_t>(std::llround(map.m[0] * kFixedOne));
    g.stepY = static_cast<int64_t>(std::llround(map.m[3] * kFixedOne));
    g.laneStepsX = kLaneRampUints * static_cast<uint32_t>(g.stepX);
    g.laneStepsY = kLaneRampUints * static_cast<uint32_t>(g.stepY);
    g.aStep = aStep;
    return g;
}

// Calls visit(k, at, fx, fy, dx) for every pixel k of the run: at is the offset in a's
// images of the pixel (ix, iy) under it, fx, fy the fractions beyond and dx the pixel's
// column minus u_c.x; either for one pixel (floats) or for the kLanes pixels from k on
// (Lanes, a's pixel under lane l then at + l).
template <typename Visit>
inline void walkRun(const RunGeometry& g, Visit&& visit) {
    int k = 0;
    auto one = [&](int i) {
        const int64_t px = g.px + i * g.stepX, py = g.py + i * g.stepY;
        visit(i, static_cast<ptrdiff_t>(py >> 32) * g.aStep + static_cast<ptrdiff_t>(px >> 32), fraction(px),
              fraction(py), g.dx + static_cast<float>(i));
    };
    // The lanes' low 32 bits and columns, stepped a group at a time.
    LaneUints lowX = static_cast<uint32_t>(g.px) + g.laneStepsX, lowY = static_cast<uint32_t>(g.py) + g.laneStepsY;
    Lanes dx = g.dx + kLaneRamp;
    const uint32_t groupX = static_cast<uint32_t>(g.stepX) * kLanes, groupY = static_cast<uint32_t>(g.stepY) * kLanes;
    for (; k + kLanes <= g.length; k += kLanes, lowX += groupX, lowY += groupY, dx += static_cast<float>(kLanes)) {
        const int64_t px = g.px + k * g.stepX, py = g.py + k * g.stepY;
        const int64_t ix = px >> 32, iy = py >> 32;
        // The offset of a's pixel from the lane's own changes monotonically along the run:
        // equal at both ends of the group, it is equal throughout.
        if (((px + (kLanes - 1) * g.stepX) >> 32) != ix + kLanes - 1 ||
            ((py + (kLanes - 1) * g.stepY) >> 32) != iy) {
            for (int i = k; i < k + kLanes; ++i) one(i);
            continue;
        }
        visit(k, static_cast<ptrdiff_t>(iy) * g.aStep + static_cast<ptrdiff_t>(ix), fractions(lowX),
              fractions(lowY), dx);
    }
    for (; k < g.length; ++k) one(k);
}

// Single-precision sums over one run of pixels of a row (each lane apart, for Lanes); the
// pass adds them up in double.
template <typename F>
struct RunSumsOf {
    F sa{}, sb{}, saa{}, sbb{}, sab{};
    F r0{}, r1{}, r2{};  // J r
    F ja0{}, ja1{}, ja2{}, jb0{}, jb1{}, jb2{}, j0{}, j1{}, j2{};
    F h00{}, h01{}, h02{}, h11{}, h12{}, h22{};
};
using RunSums = RunSumsOf<float>;

// The sum of the lanes, pairwise.
inline float laneSum(const Lanes& v) {
    static_assert(kLanes == 8, "the pairwise sum takes eight lanes");
    float l[kLanes];
    std::memcpy(l, &v, sizeof l);
    return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// One run of a row of a pass: b's pixels from the run's first, and a's samples (norm, or
// its spline coefficients) from the first element of its images.
struct Run {
    RunGeometry geometry;
    const float* a;
    const float *b, *above, *below;  // b at the run's first pixel, and the pixels over and under it
    Splat dy;                   // the row minus u_c.y
    Splat inverseGain, offset;  // r = a inverseGain - offset - b
};

// Adds a run's pixels to sums of both widths.
template <bool First, bool Cubic>
inline void addRun(const Run& r, RunSumsOf<float>& one, RunSumsOf<Lanes>& lanes) {
    walkRun(r.geometry, [&](int k, ptrdiff_t at, auto fx, auto fy, auto dx) {
        using F = decltype(fx);
        RunSumsOf<F>& s = [&]() -> RunSumsOf<F>& {
            if constexpr (std::is_same_v<F, float>)
                return one;
            else
                return lanes;
        }();
        const F a = sampleAt<Cubic>(r.a + at, r.geometry.aStep, fx, fy);
        const F b = load<F>(r.b + k);
        const F gx = 0.5f * (load<F>(r.b + k + 1) - load<F>(r.b + k - 1));
        const F gy = 0.5f * (load<F>(r.below + k) - load<F>(r.above + k));
        const F q = gy * dx - gx * r.dy.as<F>();
        s.sa += a;
        s.sb += b;
        s.saa += a * a;
        s.sbb += b * b;
        s.sab += a * b;
        if constexpr (First) {
            s.ja0 += gx * a;
            s.ja1 += gy * a;
            s.ja2 += q * a;
            s.jb0 += gx * b;
            s.jb1 += gy * b;
            s.jb2 += q * b;
            s.j0 += gx;
            s.j1 += gy;
            s.j2 += q;
            s.h00 += gx * gx;
            s.h01 += gx * gy;
            s.h02 += gx * q;
            s.h11 += gy * gy;
            s.h12 += gy * q;
            s.h22 += q * q;
        } else {
            const F residual = a * r.inverseGain.as<F>() - r.offset.as<F>() - b;
            s.r0 += gx * residual;
            s.r1 += gy * residual;
            s.r2 += q * residual;
        }
    });
}

// The sums of both widths as one.
template <bool First>
RunSums folded(RunSumsOf<float> one, const RunSumsOf<Lanes>& lanes) {
    one.sa += laneSum(lanes.sa);
    one.sb += laneSum(lanes.sb);
    one.saa += laneSum(lanes.saa);
    one.sbb += laneSum(lanes.sbb);
    one.sab += laneSum(lanes.sab);
    if constexpr (First) {
        one.ja0 += laneSum(lanes.ja0);
        one.ja1 += laneSum(lanes.ja1);
        one.ja2 += laneSum(lanes.ja2);
        one.jb0 += laneSum(lanes.jb0);
        one.jb1 += laneSum(lanes.jb1);
        one.jb2 += laneSum(lanes.jb2);
        one.j0 += laneSum(lanes.j0);
        one.j1 += laneSum(lanes.j1);
        one.j2 += laneSum(lanes.j2);
        one.h00 += laneSum(lanes.h00);
        one.h01 += laneSum(lanes.h01);
        one.h02 += laneSum(lanes.h02);
        one.h11 += laneSum(lanes.h11);
        one.h12 += laneSum(lanes.h12);
        one.h22 += laneSum(lanes.h22);
    } else {
        one.r0 += laneSum(lanes.r0);
        one.r1 += laneSum(lanes.r1);
        one.r2 += laneSum(lanes.r2);
    }
    return one;
}

bool rowRun(const Affine& map, const cv::Rect& ra, const cv::Rect& rb, int y, int& x0, int& x1) {
    return mappedRowRun(map.m, ra, rb, y, x0, x1);
}

// a's point under b's pixel (x, y), of a's image (counted from `origin`), in 32.32 fixed point.
inline void fixedPoint(const Affine& map, int x, int y, cv::Point origin, int64_t& px, int64_t& py) {
    px = std::llround((map.m[0] * x + map.m[1] * y + map.m[2] - origin.x) * kFixedOne);
    py = std::llround((map.m[3] * x + map.m[4] * y + map.m[5] - origin.y) * kFixedOne);
}

// One pass at `map` with J about `centre`, the residual taken with `gain` and `bias` when
// it is not the first. With `blocks`, the J r of every block of blockPx square pixels
// (b's valid rectangle cut from its top-left corner) is kept as well.
template <bool First, bool Cubic>
UNROLL_PIXEL_PASS Sums pass(const LevelImage& A, const LevelImage& B, const Affine& map, cv::Point2d centre,
                            double gain, double bias, int blockPx, std::vector<Eigen::Vector3d>* blocks,
                            int rowStep) {
    Sums total;
    const cv::Rect rb = B.valid;
    if (!usable(map)) return total;
    const int across = blocks ? (rb.width + blockPx - 1) / blockPx : 0;
    if (blocks) {
        const int down = (rb.height + blockPx - 1) / blockPx;
        blocks->assign(static_cast<size_t>(across) * down, Eigen::Vector3d::Zero());
    }
    const cv::Mat& sampled = Cubic ? A.spline : A.norm;
    if (sampled.empty()) return total;
    Run run;
    run.geometry = runGeometry(map, static_cast<ptrdiff_t>(sampled.step1()));
    run.a = sampled.ptr<float>(0);
    run.inverseGain = Splat(static_cast<float>(1.0 / gain));
    run.offset = Splat(static_cast<float>(bias / gain));
    for (int y = rb.y; y < rb.br().y; y += rowStep) {
        // A lookup of a point of the run reads at most two pixels beyond a's valid
        // rectangle, which prepareLevel prepares.
        int x0 = 0, x1 = -1;
        if (!rowRun(map, A.valid, rb, y, x0, x1)) continue;
        const float* bRow = B.norm.ptr<float>(y - B.origin.y);
        const float* aboveRow = B.norm.ptr<float>(y - 1 - B.origin.y);
        const float* belowRow = B.norm.ptr<float>(y + 1 - B.origin.y);
        run.dy = Splat(static_cast<float>(y - centre.y));
        // Rounded once per row, then stepped exactly.
        int64_t rowX = 0, rowY = 0;
        fixedPoint(map, x0, y, A.origin, rowX, rowY);
        RunSumsOf<float> one;
        RunSumsOf<Lanes> lanes;
        for (int start = x0; start <= x1;) {
            int end = x1;
            Eigen::Vector3d* block = nullptr;
            if (blocks) {
                const int column = (start - rb.x) / blockPx;
                end = std::min(x1, rb.x + (column + 1) * blockPx - 1);
                block = &(*blocks)[static_cast<size_t>((y - rb.y) / blockPx) * across + column];
            }
            run.geometry.px = rowX + (start - x0) * run.geometry.stepX;
            run.geometry.py = rowY + (start - x0) * run.geometry.stepY;
            run.b = bRow + (start - B.origin.x);
            run.above = aboveRow + (start - B.origin.x);
            run.below = belowRow + (start - B.origin.x);
            run.geometry.length = end - start + 1;
            run.geometry.dx = static_cast<float>(start - centre.x);
            addRun<First, Cubic>(run, one, lanes);
            if (block) {
                // The block's J r, taken out of the row's sums, which go on with the rest.
                const Eigen::Vector3d jr(one.r0 + laneSum(lanes.r0), one.r1 + laneSum(lanes.r1),
                                         one.r2 + laneSum(lanes.r2));
                *block += jr;
                total.jr += jr;
                one.r0 = one.r1 = one.r2 = 0.0f;
                lanes.r0 = lanes.r1 = lanes.r2 = Lanes{};
            }
            start = end + 1;
        }
        {
            const RunSums s = folded<First>(one, lanes);
            total.sa += s.sa;
            total.sb += s.sb;
            total.saa += s.saa;
            total.sbb += s.sbb;
            total.sab += s.sab;
            if (First) {
                total.ja += Eigen::Vector3d(s.ja0, s.ja1, s.ja2);
                total.jb += Eigen::Vector3d(s.jb0, s.jb1, s.jb2);
                total.j += Eigen::Vector3d(s.j0, s.j1, s.j2);
                total.h(0, 0) += s.h00;
                total.h(0, 1) += s.h01;
                total.h(0, 2) += s.h02;
                total.h(1, 1) += s.h11;
                total.h(1, 2) += s.h12;
                total.h(2, 2) += s.h22;
            } else {
                total.jr += Eigen::Vector3d(s.r0, s.r1, s.r2);  // nothing left where blocks took it
            }
        }
        const double count = x1 - x0 + 1;
        total.n += count;
        total.sx += 0.5 * (x0 + x1) * count;
        total.sy += y * count;
        total.minX = std::min(total.minX, x0);
        total.maxX = std::max(total.maxX, x1);
        total.minY = std::min(total.minY, y);
        total.maxY = std::max(total.maxY, y);
    }
    total.h(1, 0) = total.h(0, 1);
    total.h(2, 0) = total.h(0, 2);
    total.h(2, 1) = total.h(1, 2);
    return total;
}

// What one pass says: the photometric fit, the correlation, and the Gauss-Newton
// right-hand side.
struct PassFit {
    bool ok = false;
    double gain = 1, bias = 0, correlation = 0;
    Eigen::Vector3d gradient = Eigen::Vector3d::Zero();
};

PassFit fitOf(const Sums& s, bool first) {
    PassFit fit;
    if (s.n < 16) return fit;
    const double ma = s.sa / s.n, mb = s.sb / s.n;
    const double va = s.saa / s.n - ma * ma, vb = s.sbb / s.n - mb * mb, cab = s.sab / s.n - ma * mb;
    if (!(va > 1e-12) || !(vb > 1e-12)) return fit;
    fit.correlation = cab / std::sqrt(va * vb);
    fit.gain = cab / vb;
    fit.bias = ma - fit.gain * mb;
    if (!(fit.gain > 1e-3)) return fit;
    fit.gradient = first ? Eigen::Vector3d((s.ja - fit.bias * s.j) / fit.gain - s.jb) : s.jr;
    fit.ok = true;
    return fit;
}

struct LevelResult {
    bool ok = false;
    std::string reason;
    Affine map{};
    cv::Point2d centre;                  // the increments' centre u_c
    Sums sums;                           // of the last pass, at `map`
    Eigen::Matrix3d hessian;             // of the level's first pass
    PassFit fit;                         // of the last pass
    std::vector<Eigen::Vector3d> blocks; // J r per block, last pass, when asked for
    int iterations = 0;
    int rowStep = 1;                     // every pass reads every rowStep-th row of the overlap
};

// Inverse-compositional Gauss-Newton at one level: b's gradients give the steepest-descent
// vectors and the Hessian (summed once: it depends on the map only through the overlap's
// rim), a is sampled where the current map carries b, the gain and bias between them are
// fitted at every pass, and a step that lowers the correlation is halved.
LevelResult refineLevel(const LevelImage& A, const LevelImage& B, const Affine& start,
                        double stop, bool cubic, int blockPx, const PixelRegistrationOptions& o) {
    LevelResult result;
    result.map = start;
    if (!usable(start)) {
        result.reason = kDivergedReason;
        return result;
    }
    // The increments turn about the centre of the overlap the start gives, where they
    // are least coupled to the shift.
    const cv::Point2d corner(B.valid.x, B.valid.y);
    const cv::Point2d shift = start(corner) - corner;
    const cv::Rect overlap = B.valid & (A.valid - cv::Point(cvRound(shift.x), cvRound(shift.y)));
    if (overlap.area() <= 0) {
        result.reason = "the refinement lost the overlap";
        return result;
    }
    const cv::Point2d centre(overlap.x + (overlap.width - 1) / 2.0, overlap.y + (overlap.height - 1) / 2.0);
    result.centre = centre;
    const int rowStep = std::max(1, overlap.area() / std::max(o.refineSamplePx, 1));
    result.rowStep = rowStep;
    const cv::Point2d startDisplacement = start(centre) - centre;
    std::vector<Eigen::Vector3d>* blocks = blockPx > 0 ? &result.blocks : nullptr;

    result.sums = cubic ? pass<true, true>(A, B, result.map, centre, 1.0, 0.0, 0, nullptr, rowStep)
                        : pass<true, false>(A, B, result.map, centre, 1.0, 0.0, 0, nullptr, rowStep);
    ++result.iterations;
    result.hessian = result.sums.h;
    PassFit fit = fitOf(result.sums, true);
    const Eigen::LDLT<Eigen::Matrix3d> solver(result.hessian);
    if (fit.ok && (solver.info() != Eigen::Success || !(result.hessian.determinant() > 0))) {
        result.reason = "no gradient in the overlap";
        return result;
    }
    // RMS lever of the rotation: about sqrt(2 h22 / (h00 + h11)) where the gradients point
    // every way.
    const Eigen::Matrix3d& h = result.hessian;
    const double radius = std::sqrt(2.0 * h(2, 2) / std::max(h(0, 0) + h(1, 1), 1e-12));
    for (int k = 0; fit.ok && k < o.maxIterationsPerLevel; ++k) {
        const Eigen::Vector3d step = solver.solve(fit.gradient);
        // A step that would move the overlap by less than the stop: the estimate has
        // settled where it is, and the last pass, made there, stands (with its blocks; the
        // first pass has none, and the step is then taken once as it is). At that scale a
        // lower correlation is the sums' rounding, not a worse match, so it is not halved.
        const double length = std::hypot(step(0), step(1)) + radius * std::fabs(step(2));
        const bool settled = length < stop;
        if (settled && (k > 0 || !blocks)) break;
        double scale = 2.0;
        Affine next = result.map;
        Sums nextSums;
        PassFit nextFit;
        for (int halving = 0; halving < (settled ? 1 : 4); ++halving) {
            scale *= 0.5;
            const Eigen::Vector3d d = scale * step;
            next = compose(result.map, inverse(motion(d(2), {d(0), d(1)}, centre)));
            if (!usable(next)) continue;
            nextSums = cubic
                           ? pass<false, true>(A, B, next, centre, fit.gain, fit.bias, blockPx, blocks, rowStep)
                           : pass<false, false>(A, B, next, centre, fit.gain, fit.bias, blockPx, blocks, rowStep);
            nextFit = fitOf(nextSums, false);
            ++result.iterations;
            if (nextFit.ok && nextFit.correlation >= fit.correlation - 1e-9) break;
        }
        if (!usable(next)) {
            result.reason = kDivergedReason;
            return result;
        }
        result.map = next;
        result.sums = nextSums;
        fit = nextFit;
        if (!fit.ok) break;
        if (cv::norm((next(centre) - centre) - startDisplacement) > o.maxDriftPx) {
            result.reason = "the refinement drifted away from the coarse match";
            return result;
        }
        if (scale * length < stop) break;  // the step taken moved the overlap by less than the stop
    }
    if (!fit.ok) {
        result.reason = "no correlation in the overlap";
        return result;
    }
    result.fit = fit;
    result.ok = true;
    return result;
}

// How the right-hand side of a pass at `map` moves with the motion's increment about
// `centre`: the sum over the overlap of b's J times the same vector of a's gradients where
// the map carries b's pixel (turned into b's frame), over the gain. Without noise it is
// the Hessian; noise in b's gradients, which a's do not share, adds to the Hessian and
// not to this, so the covariance takes this one.
UNROLL_PIXEL_PASS Eigen::Matrix3d crossHessian(const LevelImage& A, const LevelImage& B, const Affine& map,
                                               cv::Point2d centre, double gain, int rowStep) {
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    const cv::Rect rb = B.valid;
    const Splat c(static_cast<float>(map.m[0])), s(static_cast<float>(map.m[3]));
    if (!usable(map) || A.norm.empty()) return sum;
    RunGeometry geometry = runGeometry(map, static_cast<ptrdiff_t>(A.norm.step1()));
    const float* a0 = A.norm.ptr<float>(0);
    const ptrdiff_t aStep = geometry.aStep;
    for (int y = rb.y; y < rb.br().y; y += rowStep) {
        int x0 = 0, x1 = -1;
        if (!rowRun(map, A.valid, rb, y, x0, x1)) continue;
        const float* bRow = B.norm.ptr<float>(y - B.origin.y) + (x0 - B.origin.x);
        const float* aboveRow = B.norm.ptr<float>(y - 1 - B.origin.y) + (x0 - B.origin.x);
        const float* belowRow = B.norm.ptr<float>(y + 1 - B.origin.y) + (x0 - B.origin.x);
        fixedPoint(map, x0, y, A.origin, geometry.px, geometry.py);
        geometry.length = x1 - x0 + 1;
        const Splat dy(static_cast<float>(y - centre.y));
        geometry.dx = static_cast<float>(x0 - centre.x);
        float one[9] = {};
        Lanes lanes[9] = {};
        walkRun(geometry, [&](int k, ptrdiff_t at, auto fx, auto fy, auto dx) {
            using F = decltype(fx);
            F* sums = [&]() -> F* {
                if constexpr (std::is_same_v<F, float>)
                    return one;
                else
                    return lanes;
            }();
            // a's gradients where the map carries b's pixel: the central differences of
            // norm, interpolated as norm is (bilinear interpolation and the differences commute).
            const F ax = 0.5f * (sampleAt<false>(a0 + at + 1, aStep, fx, fy) -
                                 sampleAt<false>(a0 + at - 1, aStep, fx, fy));
            const F ay = 0.5f * (sampleAt<false>(a0 + at + aStep, aStep, fx, fy) -
                                 sampleAt<false>(a0 + at - aStep, aStep, fx, fy));
            const F ux = c.as<F>() * ax + s.as<F>() * ay, uy = c.as<F>() * ay - s.as<F>() * ax;
            const F bx = 0.5f * (load<F>(bRow + k + 1) - load<F>(bRow + k - 1));
            const F by = 0.5f * (load<F>(belowRow + k) - load<F>(aboveRow + k));
            const F bq = by * dx - bx * dy.as<F>(), uq = uy * dx - ux * dy.as<F>();
            sums[0] += bx * ux;
            sums[1] += bx * uy;
            sums[2] += bx * uq;
            sums[3] += by * ux;
            sums[4] += by * uy;
            sums[5] += by * uq;
            sums[6] += bq * ux;
            sums[7] += bq * uy;
            sums[8] += bq * uq;
        });
        for (int i = 0; i < 9; ++i) sum(i / 3, i % 3) += one[i] + laneSum(lanes[i]);
    }
    return sum / gain;
}

// The motion's increment (shift at u_c, rotation) moves the displacement map(u) - u of a
// point u by R (shift + P (u - u_c) rotation), P a quarter turn: this is that 2 x 3 Jacobian.
Eigen::Matrix<double, 2, 3> displacementJacobian(double theta, cv::Point2d u, cv::Point2d centre) {
    const double c = std::cos(theta), s = std::sin(theta);
    Eigen::Matrix2d turn;
    turn << c, -s, s, c;
    Eigen::Matrix<double, 2, 3> jacobian;
    jacobian.leftCols<2>() = turn;
    jacobian.col(2) = turn * Eigen::Vector2d(-(u.y - centre.y), u.x - centre.x);
    return jacobian;
}

// Where a level's refinement can look when it starts from `map`: the bounding boxes of the
// part of b's inner rectangle (`margin` from the border) that the map carries into a's,
// and of its image in a, each grown by `slack` pixels for the level's own steps.
void overlapRegions(const Affine& map, cv::Size size, int margin, int slack, cv::Rect& inA,
                    cv::Rect& inB) {
    const cv::Rect inner = grown(cv::Rect(0, 0, size.width, size.height), -margin);
    auto boxOf = [&](const Affine& f) {
        double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
        for (const cv::Point2d corner :
             {cv::Point2d(inner.x, inner.y), cv::Point2d(inner.br().x - 1, inner.y),
              cv::Point2d(inner.x, inner.br().y - 1), cv::Point2d(inner.br().x - 1, inner.br().y - 1)}) {
            const cv::Point2d p = f(corner);
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
        const cv::Rect limit = grown(inner, 1);
        if (!(minX <= limit.br().x && maxX >= limit.x && minY <= limit.br().y && maxY >= limit.y))
            return cv::Rect();
        // Within one pixel of the limit, so that the conversions below fit an int.
        minX = std::max(minX, limit.x - 1.0);
        minY = std::max(minY, limit.y - 1.0);
        maxX = std::min(maxX, limit.br().x + 1.0);
        maxY = std::min(maxY, limit.br().y + 1.0);
        const int x0 = static_cast<int>(std::floor(minX)), y0 = static_cast<int>(std::floor(minY));
        return cv::Rect(x0, y0, static_cast<int>(std::ceil(maxX)) - x0 + 1,
                        static_cast<int>(std::ceil(maxY)) - y0 + 1) & limit;
    };
    const cv::Rect a = boxOf(map) & inner, b = boxOf(inverse(map)) & inner;
    inA = a.empty() ? a : grown(a, slack);
    inB = b.empty() ? b : grown(b, slack);
}

PixelPairRegistration dropped(PixelPairRegistration result, const std::string& reason) {
    result.accepted = false;
    result.reason = reason;
    return result;
}

// One level's refinement of a pair, kept for the choice of the level that settles it.
struct LevelOutcome {
    int level = 0;  // 2^level tile pixels per level pixel
    LevelImage A, B;
    LevelResult result;
};

// The pair as one level's refinement finds it: its motion, overlap, correlation and
// uncertainty carried to tile pixels, accepted or dropped by the checks of a real match.
PixelPairRegistration settle(PixelPairRegistration result, const LevelOutcome& outcome,
                             cv::Point2d tileCentre, cv::Point2d expected, cv::Point2d bound,
                             const PixelRegistrationOptions& o) {
    const LevelResult& level = outcome.result;
    const double scale = std::ldexp(1.0, outcome.level);
    const cv::Point2d centre = tileCentre / scale;
    const double theta = angleOf(level.map);
    result.offset = (level.map(centre) - centre) * scale;
    result.rotationDeg = theta * kDegPerRad;
    result.settledLevel = outcome.level;
    const Sums& sums = level.sums;
    const PassFit& fit = level.fit;
    const cv::Point2d u0(sums.sx / sums.n, sums.sy / sums.n);
    result.correlation = fit.correlation;
    result.overlapCentre = u0 * scale;
    result.overlapOffset = (level.map(u0) - u0) * scale;
    // The rows read stand for the overlap's every row.
    result.overlapPixels = static_cast<int>(sums.n * level.rowStep * scale * scale);
    result.overlapSize = cv::Size(static_cast<int>((sums.maxX - sums.minX + 1) * scale),
                                  static_cast<int>((sums.maxY - sums.minY + 1) * scale));

    // Sandwich covariance of the increment: the inverse of the right-hand side's
    // sensitivity on both sides of the scatter of the blocks' pulls, corrected for the three
    // fitted parameters; then carried to the offset (b's centre) and angle in degrees, and
    // to the overlap's offset, in tile pixels.
    const Eigen::Matrix3d& hessian = level.hessian;
    const Eigen::Matrix3d sensitivity =
        crossHessian(outcome.A, outcome.B, level.map, level.centre, fit.gain, level.rowStep);
    const Eigen::Matrix3d shared = 0.5 * (sensitivity + sensitivity.transpose());
    const bool sharedGradient = Eigen::LLT<Eigen::Matrix3d>(shared).info() == Eigen::Success;
    result.covariance = cv::Matx33d::zeros();
    result.overlapCovariance = cv::Matx22d::zeros();
    result.sigma = cv::Vec3d();
    result.overlapSigma = cv::Point2d();
    if (sharedGradient) {
        Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
        double blocks = 0;
        for (const Eigen::Vector3d& pull : level.blocks) {
            if (pull.isZero(0)) continue;  // a block outside the overlap
            scatter += pull * pull.transpose();
            ++blocks;
        }
        const Eigen::Matrix3d inv = sensitivity.inverse();
        const Eigen::Matrix3d increment =
            inv * scatter * inv.transpose() * (blocks > 3 ? blocks / (blocks - 3) : 1.0);
        Eigen::Matrix3d carry = Eigen::Matrix3d::Zero();
        carry.topRows<2>() = scale * displacementJacobian(theta, centre, level.centre);
        carry(2, 2) = kDegPerRad;
        const Eigen::Matrix3d covariance = carry * increment * carry.transpose();
        const Eigen::Matrix<double, 2, 3> atOverlap = scale * displacementJacobian(theta, u0, level.centre);
        const Eigen::Matrix2d overlapCovariance = atOverlap * increment * atOverlap.transpose();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) result.covariance(i, j) = covariance(i, j);
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) result.overlapCovariance(i, j) = overlapCovariance(i, j);
        result.sigma = {std::sqrt(covariance(0, 0)), std::sqrt(covariance(1, 1)),
                        std::sqrt(covariance(2, 2))};
        result.overlapSigma = {std::sqrt(overlapCovariance(0, 0)), std::sqrt(overlapCovariance(1, 1))};
    }

    std::ostringstream why;
    why.precision(3);
    if (result.correlation < o.minCorrelation) {
        why << "weak correlation after refinement (" << result.correlation << ")";
        return dropped(result, why.str());
    }
    if (std::fabs(result.rotationDeg) > o.maxRotationDeg) {
        why << "implausible rotation (" << result.rotationDeg << " deg)";
        return dropped(result, why.str());
    }
    const cv::Point2d deviation = result.offset - expected;
    if (std::fabs(deviation.x) > bound.x || std::fabs(deviation.y) > bound.y) {
        why << "offset " << deviation.x << ", " << deviation.y
            << " px from the recorded one, beyond the bound";
        return dropped(result, why.str());
    }
    const Eigen::Vector2d eigen =
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(hessian.topLeftCorner<2, 2>()).eigenvalues();
    if (!(eigen(0) > o.minHessianRatio * eigen(1)) || !(hessian.determinant() > 0))
        return dropped(result, "the texture fixes the offset in one direction only");
    if (!sharedGradient) return dropped(result, "the tiles share no gradient that moves with the motion");
    if (!(result.overlapSigma.x <= o.maxSigmaPx) || !(result.overlapSigma.y <= o.maxSigmaPx)) {
        why << "uncertain offset (sigma " << result.overlapSigma.x << ", " << result.overlapSigma.y
            << " px)";
        return dropped(result, why.str());
    }
    result.accepted = true;
    result.reason.clear();
    return result;
}

// A prepared level seen over `region` only: the figures are those of the whole level.
LevelImage over(const LevelImage& level, const cv::Rect& region) {
    LevelImage view = level;
    view.valid &= region;
    return view;
}

// Level `level` of a prepared tile as the coarse search takes it: with its band, made
// again at the tile's own level (as preparePixels made it) where it was not kept.
LevelImage searchLevel(const PreparedPixels& prepared, int level, const PixelRegistrationOptions& o) {
    LevelImage image = prepared.levels[level];
    if (image.band.empty() && !image.norm.empty()) {
        cv::Mat power;
        bandPass(greyPyramid(prepared.grey, 0).front(), cv::Rect(image.origin, image.norm.size()), o, image.band,
                 power);
    }
    return image;
}

PreparedPixels prepareChecked(const cv::Mat& grey, const PixelRegistrationOptions& o) {
    PreparedPixels prepared;
    prepared.size = grey.size();
    prepared.grey = grey;
    if (grey.empty() || grey.type() != CV_8UC1) {
        prepared.problem = "the tiles are not grey 8-bit images of one size";
        return prepared;
    }
    if (std::min(grey.cols, grey.rows) - 2 * borderMargin(o) < kMinValidPx) {
        prepared.problem = "the tiles are too small to register";
        return prepared;
    }
    // Down to the coarsest level any pair's search may start at: the one of the largest
    // overlap.
    const std::vector<cv::Mat> levels = greyPyramid(grey, coarseLevelFor(grey.size(), {0, 0}, o.coarseSidePx, o));
    for (size_t l = 0; l < levels.size(); ++l)
        prepared.levels.push_back(prepareLevel(levels[l], cv::Rect(0, 0, levels[l].cols, levels[l].rows),
                                               l == 0, o));
    return prepared;
}

PixelPairRegistration registerChecked(const PreparedPixels& a, const PreparedPixels& b,
                                      cv::Point2d expected, cv::Point2d bound,
                                      const PixelRegistrationOptions& o) {
    PixelPairRegistration result;
    result.offset = expected;
    if (!a.problem.empty()) return dropped(result, a.problem);
    if (!b.problem.empty()) return dropped(result, b.problem);
    if (a.levels.empty() || b.levels.empty() || a.size != b.size)
        return dropped(result, "the tiles are not grey 8-bit images of one size");
    if (!std::isfinite(expected.x) || !std::isfinite(expected.y) || !(bound.x >= 0) ||
        !(bound.y >= 0) || !std::isfinite(bound.x) || !std::isfinite(bound.y))
        return dropped(result, "the predicted offset or its bound is not a finite number");
    const int margin = borderMargin(o);
    const cv::Size size = a.size;

    // The coarse search, one level finer at a time while it finds no match and the level is
    // coarser than the retry level, or finds no distinct match and the bound allows
    // overlaps too thin for its level to judge (less than kMinValidPx after both tiles'
    // margins): a thin true overlap may then be what it missed.
    int coarse = std::min({coarseLevelFor(size, expected, o.coarseSidePx, o),
                           static_cast<int>(a.levels.size()) - 1, static_cast<int>(b.levels.size()) - 1});
    const int retryLevel = coarseLevelFor(size, expected, o.retrySidePx, o);
    const double thinnest = std::min(size.width - std::fabs(expected.x) - bound.x,
                                     size.height - std::fabs(expected.y) - bound.y);
    LevelImage levelA, levelB;
    CoarseMatch match;
    for (;; --coarse) {
        levelA = searchLevel(a, coarse, o);
        levelB = searchLevel(b, coarse, o);
        const double scale = std::ldexp(1.0, coarse);
        match = coarseSearch(levelA, levelB, expected / scale, bound / scale, o);
        match.shift *= scale;
        const bool thin = thinnest / scale - 2 * margin < kMinValidPx;
        if (match.found || coarse == 0) break;
        if (coarse <= retryLevel && !(match.finerMayTell && thin)) break;
    }
    result.coarseLevel = coarse;
    result.textureGrey = match.texture;
    result.peakSignificance = match.significance;
    result.peakRatio = match.ratio;
    if (!match.found) {
        if (match.significance > 0) result.offset = match.shift;
        return dropped(result, match.reason);
    }
    result.offset = match.shift;

    // From the coarse level down: the motion about b's centre carried to each finer level
    // (shift doubled, angle kept), where only the overlap it predicts is prepared. Every
    // level's outcome is kept: where the finest cannot settle the pair (faint texture under
    // noise: the correlation of the tiles' own pixels stays low), a coarser one, whose
    // pixels average the noise down, may.
    const cv::Point2d tileCentre((size.width - 1) / 2.0, (size.height - 1) / 2.0);
    double theta = 0.0;
    cv::Point2d shift = match.shift / std::ldexp(1.0, coarse);
    std::vector<LevelOutcome> outcomes;
    std::string lost;
    for (int l = coarse; l >= 0; --l) {
        const cv::Point2d centre = tileCentre / std::ldexp(1.0, l);
        const Affine start = motion(theta, shift, centre);
        if (l < coarse) {
            cv::Rect inA, inB;
            overlapRegions(start, a.levels[l].norm.size(), margin, kRegionSlackPx, inA, inB);
            levelA = over(a.levels[l], inA);
            levelB = over(b.levels[l], inB);
            if (levelA.valid.empty() || levelB.valid.empty()) {
                lost = "the refinement lost the overlap";
                break;
            }
        }
        LevelResult level = refineLevel(levelA, levelB, start, l == 0 ? o.stopStepPx : o.coarseStopStepPx,
                                        l == 0, l == 0 ? std::max(o.covarianceBlockPx, 2) : 0, o);
        result.iterations += level.iterations;
        if (!level.ok) {
            lost = level.reason;
            break;
        }
        theta = angleOf(level.map);
        shift = level.map(centre) - centre;
        outcomes.push_back({l, levelA, levelB, std::move(level)});
        if (l > 0) shift *= 2.0;
    }
    if (outcomes.empty()) return dropped(result, lost);

    // The finest level settles the pair when it can; otherwise the finest coarser one that
    // does, refined there once more to the final stop and with the blocks for its
    // uncertainty. The reason given is the finest level's.
    PixelPairRegistration finest = result;
    if (outcomes.back().level == 0) {
        finest = settle(result, outcomes.back(), tileCentre, expected, bound, o);
        if (finest.accepted) return finest;
    } else {
        finest = dropped(result, lost);
        const LevelOutcome& last = outcomes.back();
        const double scale = std::ldexp(1.0, last.level);
        finest.offset = (last.result.map(tileCentre / scale) - tileCentre / scale) * scale;
        finest.rotationDeg = angleOf(last.result.map) * kDegPerRad;
    }
    for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it) {
        if (it->level == 0 || it->level > o.maxFallbackLevel) continue;
        LevelOutcome again = *it;
        again.result = refineLevel(it->A, it->B, it->result.map, o.stopStepPx, false,
                                   std::max(o.covarianceBlockPx >> it->level, o.minFallbackBlockPx), o);
        finest.iterations += again.result.iterations;
        if (!again.result.ok) continue;
        PixelPairRegistration coarser = settle(finest, again, tileCentre, expected, bound, o);
        if (coarser.accepted) return coarser;
    }
    return finest;
}

}  // namespace

PreparedPixels preparePixels(const cv::Mat& grey, const PixelRegistrationOptions& options) {
    PreparedPixels failed;
    failed.size = grey.size();
    try {
        return prepareChecked(grey, options);
    } catch (const cv::Exception& error) {
        failed.problem = "registration failed: " + oneLine(error.what());
    } catch (const std::bad_alloc&) {
        failed.problem = "registration failed: out of memory";
    } catch (const std::exception& error) {
        failed.problem = "registration failed: " + oneLine(error.what());
    }
    return failed;
}

PixelPairRegistration registerPixels(const PreparedPixels& a, const PreparedPixels& b,
                                     cv::Point2d expected, cv::Point2d bound,
                                     const PixelRegistrationOptions& options) {
    PixelPairRegistration failed;
    failed.offset = expected;
    try {
        return registerChecked(a, b, expected, bound, options);
    } catch (const cv::Exception& error) {
        return dropped(failed, "registration failed: " + oneLine(error.what()));
    } catch (const std::bad_alloc&) {
        return dropped(failed, "registration failed: out of memory");
    } catch (const std::exception& error) {
        return dropped(failed, "registration failed: " + oneLine(error.what()));
    }
}

PixelPairRegistration registerPixels(const cv::Mat& a, const cv::Mat& b, cv::Point2d expected,
                                     cv::Point2d bound, const PixelRegistrationOptions& options) {
    if (a.size() != b.size()) {
        PixelPairRegistration result;
        result.offset = expected;
        return dropped(result, "the tiles are not grey 8-bit images of one size");
    }
    return registerPixels(preparePixels(a, options), preparePixels(b, options), expected, bound, options);
}

}  // namespace unroll
