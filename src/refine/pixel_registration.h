#pragma once
// Registration of one pair of grey tiles on their pixels, without features. Every offset
// the bound allows around the predicted one is scored at a coarse pyramid level on
// band-passed, locally normalised images (blind to gain, gamma and vignetting); the best
// is refined level by level down to the tiles' own pixels, in translation and rotation, by
// Gauss-Newton on the overlap (tile a sampled through cubic B-splines at the last level,
// which keeps the texture's phase); and the result carries the figures that tell a real
// match from weak or repeating texture, and its uncertainty.
//
// The motion of a pair. Pixel (column x, row y) of a tile is the point (x, y), the centre
// of that pixel. With c the centre of tile b, ((cols - 1) / 2, (rows - 1) / 2), a point u of
// tile b lies at
//
//     R(theta) (u - c) + c + offset,    R(theta) = [cos theta  -sin theta]
//                                                  [sin theta   cos theta]
//
// in tile a's pixel frame: b turned by theta about its own centre, then shifted by offset.
// With x to the right and y down, a positive theta turns b clockwise on the screen. Without
// rotation, offset is the place of b's top-left corner in a, as in registerPair.
#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

struct PixelRegistrationOptions {
    // Band-pass of every pyramid level: a difference of Gaussians of these widths (level
    // pixels). The inner one takes out pixel noise, the outer one shading and vignetting.
    double innerSigmaPx = 1.0;
    double outerSigmaPx = 3.0;
    // Local normalisation: the band-pass divided by its RMS over a square window of this
    // half-width (level pixels), so that gain, gamma and vignetting, which scale the local
    // contrast slowly, drop out.
    int normaliseRadiusPx = 8;
    // Grey levels added in quadrature to that local RMS: a flat area stays flat instead of
    // having its noise raised to the contrast of texture.
    double flatGrey = 0.5;

    // The coarse search runs at the first pyramid level (tile pixels per level pixel: a
    // power of two) whose larger side is at most coarseSidePx, or a finer one where the
    // predicted overlap would be too narrow there. It runs again one level finer while it
    // finds no match and that level's larger side is still above retrySidePx (texture too
    // fine for the coarser level to see, a peak it cannot tell), and while it finds no
    // distinct match and the bound allows overlaps too narrow for its level.
    int coarseSidePx = 128;
    int retrySidePx = 256;
    // Offsets searched, per axis around the predicted one (level pixels): the bound and
    // this margin beyond it, so that a best match beyond the bound is seen as such, and at
    // least the minimum radius, so that the surface has a floor to judge the peak by.
    double searchMarginPx = 3.0;
    double minSearchRadiusPx = 10.0;
    // Offsets whose overlap covers less than this share of a tile's valid part, or fewer
    // than this many level pixels, are not scored: the score's spread holds for overlaps
    // of many independent samples.
    double minOverlapFraction = 0.01;
    int minOverlapPx = 256;

    // A real match: RMS band-pass of the overlap (grey levels, coarse level, the weaker
    // tile) at least this; the coarse peak at least this many robust spreads above the
    // median of the scored offsets; and at least this many times as far above it as the
    // best score further than `peakExclusionPx` (level pixels) from the peak.
    double minTextureGrey = 0.3;
    double minPeakSignificance = 8.0;
    double minPeakRatio = 1.5;
    double peakExclusionPx = 6.0;

    // Gauss-Newton refinement, at each level from the coarse one down to the tiles' own
    // pixels: at most this many iterations per level; a level is done when the last step
    // moved the overlap by less than its stop (level pixels, rotation taken at the RMS
    // radius of the overlap). At the coarse and intermediate levels the estimate only has
    // to be good enough for the next one.
    int maxIterationsPerLevel = 20;
    double stopStepPx = 0.002;
    double coarseStopStepPx = 0.05;
    // An overlap of more level pixels than this is read every k-th row, k its pixels over
    // this rounded down, so that a pass reads this many to twice as many: tens of thousands
    // already fix the motion to a few thousandths of a pixel, and the uncertainty is that of
    // the rows read.
    int refineSamplePx = 80000;
    // A level's refinement may move the overlap this far from where the level began
    // (level pixels) before the match is taken as lost.
    double maxDriftPx = 2.5;

    // An accepted pair: correlation of the normalised tiles over the final overlap at least
    // this, rotation at most this (degrees), and the standard deviation of the overlap's
    // offset at most this (pixels) on both axes.
    double minCorrelation = 0.2;
    double maxRotationDeg = 3.0;
    double maxSigmaPx = 1.0;
    // The smallest eigenvalue of the translation block of the Gauss-Newton Hessian over the
    // largest: below this the texture fixes the offset in one direction only.
    double minHessianRatio = 0.02;

    // Where the tiles' own pixels cannot settle a pair (faint texture under noise), the
    // finest coarser level that can does, up to this level; its uncertainty is taken on
    // blocks of covarianceBlockPx / 2^level level pixels, at least minFallbackBlockPx.
    int maxFallbackLevel = 2;
    int minFallbackBlockPx = 8;

    // Residuals of neighbouring pixels are correlated through the band-pass; the uncertainty
    // treats square blocks of this side (tile pixels) as independent instead.
    int covarianceBlockPx = 16;
};

struct PixelPairRegistration {
    bool accepted = false;
    std::string reason;  // why the pair was dropped, when not accepted

    // The motion (see above). Meaningful only when accepted; a dropped pair keeps the estimate
    // reached before it was dropped (the predicted offset when there is none), for the record.
    cv::Point2d offset;        // pixels
    double rotationDeg = 0.0;  // theta

    // The overlap compared at the end: its centroid in tile b, and that point's place in a
    // minus its place in b. The rotation does not move it, which makes it the offset a
    // translation-only placement wants.
    cv::Point2d overlapCentre;  // pixels, tile b
    cv::Point2d overlapOffset;  // pixels
    int overlapPixels = 0;      // tile-b pixels compared
    cv::Size overlapSize;       // their bounding box, pixels

    // Confidence.
    double textureGrey = 0.0;       // RMS band-pass over the overlap, weaker tile, coarse level
    double peakSignificance = 0.0;  // coarse peak above the median score, in robust spreads
    double peakRatio = 0.0;         // coarse peak over the best score away from it, both above the median
    double correlation = 0.0;       // of the normalised tiles over the final overlap, -1..1

    // Uncertainty: a sandwich estimate, the residuals' pull on the motion summed per block
    // of the overlap and scattered through the inverse of how that pull moves with the
    // motion (b's gradients against a's: noise that only one tile has does not count as
    // information). Covariance of (offset.x px, offset.y px, theta deg), its standard
    // deviations, and the covariance and standard deviations of overlapOffset (px, px).
    cv::Matx33d covariance = cv::Matx33d::zeros();
    cv::Vec3d sigma;
    cv::Matx22d overlapCovariance = cv::Matx22d::zeros();
    cv::Point2d overlapSigma;

    int coarseLevel = 0;  // pyramid level the search ended at: 2^level tile pixels per level pixel
    int settledLevel = 0; // pyramid level whose refinement gives the result
    int iterations = 0;   // passes over the overlap (Gauss-Newton steps, halved ones too), every level
};

// One pyramid level of a tile, ready to be compared. Level pixel x lies at tile pixel
// x * 2^level (pyrDown centres a level pixel on an even pixel of the level below).
struct PixelLevel {
    cv::Point origin;  // level pixel of the images' first element
    cv::Mat band;      // CV_32F difference of Gaussians, grey levels (not kept at the tile's own level)
    cv::Mat norm;      // CV_32F band over its local RMS: about unit contrast wherever there is texture
    cv::Mat spline;    // CV_32F cubic B-spline coefficients of norm (the tile's own pixels only)
    cv::Rect valid;    // level pixels two outer sigmas or more from the border
    std::array<const cv::Mat*, 3> images() const { return {&band, &norm, &spline}; }
};

// A tile prepared once for every pair it is in: its pyramid down to the coarsest level a
// search may start at, each level band-passed and normalised (about 11 bytes per tile
// pixel; gradients are taken from norm where needed). A value: copies share the images,
// which are never written again.
struct PreparedPixels {
    cv::Size size;                   // the tile's
    cv::Mat grey;                    // the tile itself (shared), for its own level's band
    std::vector<PixelLevel> levels;  // level l: 2^l tile pixels per level pixel
    std::string problem;             // why the tile cannot be registered; levels then empty
};

// Whether the map x' = m[0] x + m[1] y + m[2], y' = m[3] x + m[4] y + m[5] is one the
// registration can follow: finite, turning by far less than a right angle, its shift
// within reach of an int. A diverged estimate is not.
bool usableRowMap(const double (&m)[6]);

// The run [x0, x1] of row y of rectangle rb whose points that map carries into rectangle
// ra; false when there is none or the map is not usable (x0 and x1 are then left alone).
// Such maps keep every row one run.
bool mappedRowRun(const double (&m)[6], const cv::Rect& ra, const cv::Rect& rb, int y, int& x0, int& x1);

// Prepares a grey tile (CV_8UC1) for registerPixels. Never throws: a tile that cannot be
// used, or a library error, gives a value with its problem, whose every pair is dropped
// with that reason.
PreparedPixels preparePixels(const cv::Mat& grey, const PixelRegistrationOptions& options = {});

// About what a prepared tile holds per tile pixel beside the tile itself: two float images
// at the tile's own level and two at each coarser one, whose pixels add up to a third of
// the tile's.
inline constexpr double kPreparedPixelsBytesPerPixel = 11.0;

// Registers tile b against tile a, both prepared with `options`, of one size. `expected` is
// the offset the recorded positions predict and `bound` how far, per axis, the true offset
// may lie from it (pixels); a pair whose measured offset lies further is dropped, as is one
// without a distinct match. A pure function of its arguments (safe to call for many pairs
// at once). Never throws: a tile that cannot be used or a library error is a dropped pair
// with its reason.
PixelPairRegistration registerPixels(const PreparedPixels& a, const PreparedPixels& b,
                                     cv::Point2d expected, cv::Point2d bound,
                                     const PixelRegistrationOptions& options = {});

// The same from the tiles themselves (CV_8UC1 of one size), each prepared for this pair only.
PixelPairRegistration registerPixels(const cv::Mat& a, const cv::Mat& b, cv::Point2d expected,
                                     cv::Point2d bound,
                                     const PixelRegistrationOptions& options = {});

}  // namespace unroll
