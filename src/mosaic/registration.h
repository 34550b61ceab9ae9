#pragma once
// Feature registration of a tile against the canvas window around its expected place:
// SIFT keypoints, FLANN k-d tree matching with a ratio test, and a partial affine model
// (rotation, uniform scale, translation) estimated with RANSAC. Pure functions: they
// print nothing and show nothing; the assembly tells of what they found.
//
// The k-d trees are randomised, and OpenCV draws their randomness (and the colours of
// the match picture) from the calling thread's cv::theRNG(). Here that generator's state
// is a value handed in and handed back: each call sets it on the thread that does the
// work, and puts back what the thread had.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>

#include "mosaic/features.h"

namespace unroll {

struct RegistrationOptions {
    SiftOptions sift;
    // FLANN k-d tree matcher.
    int flannTrees = 4;
    int flannChecks = 32;
    float flannEps = 0.0f;
    bool flannSorted = true;
    // Ratio test: nearest distance must be below ratio x second distance (strict).
    float ratio = 0.4f;
    // RANSAC partial affine estimate, tile -> window pixels.
    double ransacThreshold = 3.0;    // pixels
    size_t ransacMaxIters = 2000;
    double ransacConfidence = 0.99;
    size_t refineIters = 10;
    // Fewest good matches for which a model is estimated.
    size_t minGoodMatches = 3;
    // The generator state the first tile's trees are drawn from: that of a fresh thread's
    // cv::theRNG(), so that a run gives what the same run gives first in a new process.
    uint64_t generatorSeed = 0xffffffffu;
};

// The k-d tree index of a tile's descriptors, built the way the FLANN matcher builds it
// inside knnMatch, from a given generator state.
struct TileIndex {
    cv::Ptr<cv::flann::Index> index;
    cv::Mat descriptors;     // the rows the index refers to
    uint64_t rngBefore = 0;  // generator state the build started from
    uint64_t rngAfter = 0;   // and the state it left behind
};

// Builds the index of `imgDescriptors` (two rows or more) on this thread from the
// generator state `rngState`.
TileIndex buildTileIndex(const cv::Mat& imgDescriptors, uint64_t rngState,
                         const RegistrationOptions& options);

// The two nearest tile descriptors of every window descriptor, as the FLANN k-d tree
// matcher's knnMatch(roiDescriptors, imgDescriptors, k = 2) gives them when its
// thread's generator is at `rngState` (nothing when the window has no descriptor or the
// tile fewer than two). The index is `ahead` when it was built over these descriptors
// from `rngState`, or it is built here; the window's rows are searched in blocks on
// OpenCV's worker threads: each query's search depends only on the index and the query.
struct NearestTwo {
    std::vector<std::vector<cv::DMatch>> matches;
    uint64_t rngAfter = 0;   // the generator state after the index build
    bool usedAhead = false;  // the index handed in was used
};
NearestTwo nearestTwo(const cv::Mat& roiDescriptors, const cv::Mat& imgDescriptors,
                      uint64_t rngState, const RegistrationOptions& options,
                      const TileIndex* ahead = nullptr);

// The nearest match of every entry whose second distance times `ratio` (in single
// precision) is strictly greater than its nearest distance; entries with fewer than two
// matches fail.
std::vector<cv::DMatch> ratioTest(const std::vector<std::vector<cv::DMatch>>& knnMatches,
                                  float ratio);

// A keypoint position rounded to whole pixels (halves to even), as a double point.
cv::Point2d roundedPosition(const cv::Point2f& pt);

// Whether a registration result goes to warped blending.
bool routesToWarp(size_t goodMatches, const cv::Mat& affineModel,
                  const RegistrationOptions& options);

// The window described and searched against the tile's features.
struct WindowMatches {
    ImageFeatures roi;
    NearestTwo nearest;
};
WindowMatches matchWindow(const cv::Mat& roi, const ImageFeatures& tile, uint64_t rngState,
                          const RegistrationOptions& options, const TileIndex* ahead = nullptr);

struct Registration {
    bool warp = false;                    // true: warp with affineModel; false: fallback
    cv::Mat affineModel;                  // 2x3 CV_64F, tile -> window; empty if none
    std::vector<cv::DMatch> goodMatches;  // query: window keypoint, train: tile keypoint
};

// The ratio test on the matches, and the model from the rounded keypoint positions of
// the good ones when there are enough.
Registration estimateRegistration(const WindowMatches& window, const ImageFeatures& tile,
                                  const RegistrationOptions& options);

// The picture of the window's and the tile's keypoints and candidate matches, drawn in
// the colours the generator at `rngState` gives; the state is moved on as the drawing
// moved it.
cv::Mat matchesPicture(const cv::Mat& roi, const ImageFeatures& roiFeatures, const cv::Mat& tile,
                       const ImageFeatures& tileFeatures,
                       const std::vector<std::vector<cv::DMatch>>& knnMatches, uint64_t& rngState);

}  // namespace unroll
