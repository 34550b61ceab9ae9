#pragma once
// The exposure of every snapshot from the overlaps, in one global robust least-squares
// solve. A tile pixel u of snapshot i that images the wall level W reads
//     t = g_i * s(u) * W + o_i,
// g_i the snapshot's gain, o_i its offset (grey levels), s the shading that all tiles
// share (vignetting and the like, 1 at the tile's centre). Two snapshots that image the
// same wall point (or patch) give one sample, and the solve asks the wall levels
// (t - o) / (g s) of both to agree: Gauss-Newton on the log gains (and the offsets, and
// the shading's coefficients when it is fitted), residuals weighted to grey levels of the
// wall, with a Cauchy loss whose scale shrinks step by step so that patches that do not
// agree (a glint, a moving object, a bad match) lose their say.
//
// The gains are fixed up to one factor per group of snapshots that overlaps connect; that
// factor is either the mean log gain 0 of the group or a prior pulling each gain towards 1.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

// One wall point, or one small patch of the wall, seen in two snapshots. A run keeps
// every pair's samples until the solve, so they are floats: a patch mean of 8-bit pixels
// is a multiple of 1/256 (exact), a point within a tile is kept to a few 1e-5 pixels.
struct ExposureSample {
    cv::Point2f pointA, pointB;    // tile pixel coordinates in a and in b (patch centres)
    float valueA = 0, valueB = 0;  // grey levels read there (patch means), shading kept
    float weight = 1;              // relative trust, 1 for one standard patch
};

struct ExposureOverlap {
    int a = 0, b = 0;  // snapshot indices, a != b
    std::vector<ExposureSample> samples;
};

// Where the shading s(u) comes from. x, y run from -1 to 1 across the tile (pixel
// centres at 2 (u + 0.5) / w - 1), r^2 = (x^2 w^2 + y^2 h^2) / (w^2 + h^2), 1 at corners.
enum class ShadingModel {
    Given,      // the field passed in; flat 1 when it is empty
    Radial,     // fitted: log s = c1 r^2 + c2 r^4 + c3 r^6
    Separable,  // fitted: log s = c1 x^2 + c2 y^2 + c3 x^4 + c4 y^4 + c5 x^2 y^2
};

struct ExposureSolveOptions {
    // An offset per snapshot besides its gain. Offsets are told from gains by the levels
    // the overlaps span and from one another through the shading; with a fitted shading
    // too, an offset shared by all snapshots trades against the falloff, so that the gains
    // hold but the offsets and the falloff are weakly determined: give the shading when
    // the offsets themselves matter.
    bool solveOffsets = false;
    ShadingModel shading = ShadingModel::Given;
    double sampleSigmaLevels = 1.0;        // noise of one sample, grey levels of the wall
    // 0: each group's mean log gain is 0. Above 0: a prior log g ~ N(0, sigma^2) (natural
    // log units) on every gain instead, e.g. 0.3 for gains within about +-35 %.
    double logGainPriorSigma = 0;
    double offsetPriorSigmaLevels = 8;     // prior on each offset towards 0, grey levels
    double shadingPriorSigma = 1;          // prior on each fitted coefficient towards 0
    // Cauchy loss on the sample residuals (grey levels of the wall): halved from the start
    // to the end value, then held there for `finalIterations` steps.
    double robustStartLevels = 16;
    double robustEndLevels = 2;
    int plainIterations = 4;               // Gauss-Newton steps before the loss is robust
    int finalIterations = 3;
    // A sample whose level less the offset falls below this in either tile (grey levels)
    // is passed over in that step: the model's logarithm needs light.
    double minLevel = 2;
};

struct ExposureSolution {
    bool ok = false;
    std::string problem;            // why not, when !ok

    std::vector<double> gains;      // per snapshot, > 0; 1 for one no sample touches
    std::vector<double> offsets;    // per snapshot, grey levels; 0 unless solved for
    std::vector<bool> constrained;  // per snapshot: some usable sample touches it
    cv::Mat shading;                // CV_32FC1 of the tile size: the given or fitted field;
                                    // empty for a flat one
    std::vector<double> shadingCoefficients;  // c1, c2, ... of a fitted model

    // Residual of a sample: the wall level (t - o) / (g s) in a less that in b, grey levels.
    double rmsBefore = 0;        // at unit gains, zero offsets, the given (else flat) shading
    double rmsAfter = 0;         // at the solution, over the inliers
    double medianAbsAfter = 0;   // at the solution, over all usable samples
    int samples = 0;             // usable samples at the solution
    int outliers = 0;            // of those, residual beyond the final robust scale
    std::vector<double> overlapMedianAbs;  // per overlap: median |residual| after; NaN
                                           // without usable samples
};

// Solves for `snapshots` gains (and offsets, and shading) from `overlaps`; `tileSize` is
// the size of the tiles the samples were read from, `shading` the given field
// (ShadingModel::Given; CV_32FC1 of tileSize, positive, or empty). Returns !ok with a
// problem for indices out of range, a shading of another size or type, options out of
// range, and when the normal equations cannot be factorised. Throws nothing.
ExposureSolution solveExposure(int snapshots, const std::vector<ExposureOverlap>& overlaps,
                               cv::Size tileSize, const cv::Mat& shading,
                               const ExposureSolveOptions& options = {});

struct OverlapSamplingOptions {
    int patch = 16;              // side of a square patch, pixels
    int step = 16;               // spacing of the patches' grid over tile a, pixels
    int border = 2;              // pixels kept clear of each tile's edges
    double saturated = 250;      // a patch reaching this level in either tile is passed over
    double dark = 3;             // likewise one reaching down to this level
};

// Samples of the overlap of tiles `a` and `b` (CV_8UC1 or CV_8UC3, colour taken as grey):
// the means of square patches on a grid over a, each paired with the mean of the patch of
// b of the same size around the mapped centre (bilinear). `aToB` maps a's pixel
// coordinates to b's (from the two poses, the turn taken into account). Patches that do
// not lie wholly inside both tiles are passed over; no samples for tiles that do not
// overlap, are of other types, or when OpenCV cannot allocate a patch.
std::vector<ExposureSample> sampleOverlap(const cv::Mat& a, const cv::Mat& b, const cv::Matx23d& aToB,
                                          const OverlapSamplingOptions& options = {});

// The shading field of a fitted model with `coefficients`, CV_32FC1 of `size`; empty for
// ShadingModel::Given or coefficients of the wrong count.
cv::Mat shadingField(ShadingModel model, const std::vector<double>& coefficients, cv::Size size);

}  // namespace unroll
