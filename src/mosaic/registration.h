#pragma once
// Feature registration of a tile against the canvas window around its expected place:
// SIFT keypoints, FLANN k-d tree matching with a ratio test, and a partial affine model
// (rotation, uniform scale, translation) estimated with RANSAC.
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>

#include "display/display.h"

struct RegistrationOptions {
    // SIFT detector.
    int siftFeatures = 0;            // no limit
    int siftOctaveLayers = 3;
    double siftContrastThreshold = 0.04;
    double siftEdgeThreshold = 10;
    double siftSigma = 1.6;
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
};

// How registration makes its library calls. Every choice gives the same keypoints,
// descriptors, matches and model; they differ only in the time they take.
struct RegistrationMethod {
    // One detectAndCompute per image, building its scale space once, instead of detect
    // on the window and the tile followed by compute on both.
    bool oneScaleSpace = false;
    // The window's descriptors are split into this many blocks of rows, searched on
    // OpenCV's worker threads against one index built over the tile's descriptors.
    // 1 makes the single knnMatch call; 0 takes four blocks per worker thread.
    int matchingBlocks = 1;
};

// Wall seconds spent in each stage of one registration, added to what is there.
struct RegistrationTimes {
    double features = 0;    // detection and description of the window (and of the tile
                            // when it was not described beforehand)
    double matching = 0;    // index, nearest-neighbour search, match picture, ratio test
    double estimation = 0;  // point lists and the RANSAC model
    int indexAhead = 0;     // searches made in an index built ahead
};

// The keypoints of an image and one descriptor row per keypoint.
struct ImageFeatures {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
};

cv::Ptr<cv::SIFT> createDetector(const RegistrationOptions& options = {});

// Keypoints and descriptors of `image` from one scale space. They are those of
// detect(image) followed by compute(image, keypoints): the detector describes in the
// pyramid it detected in, whose first octave is the doubled image; when no keypoint
// lies in that octave, compute would start its pyramid at the image's own size, so the
// descriptors are then computed again that way.
ImageFeatures detectAndDescribe(const cv::Ptr<cv::SIFT>& sift, const cv::Mat& image);

// The k-d tree index of a tile's descriptors, built the way the FLANN matcher builds it
// inside knnMatch. Its randomised trees draw on the building thread's cv::theRNG(), so
// an index built on another thread is the matcher's own only when that thread's
// generator started from the state the matching thread's generator has when it comes
// to build one.
struct TileIndex {
    cv::Ptr<cv::flann::Index> index;
    cv::Mat descriptors;     // the rows the index refers to
    uint64_t rngBefore = 0;  // generator state the build started from
    uint64_t rngAfter = 0;   // and the state it left behind
};

// Builds the index of `imgDescriptors` (two rows or more) on this thread, its
// generator first set to `rngState`.
TileIndex buildTileIndex(const cv::Mat& imgDescriptors, uint64_t rngState,
                         const RegistrationOptions& options = {});

// The two nearest tile descriptors of every window descriptor, as the FLANN k-d tree
// matcher's knnMatch(roiDescriptors, imgDescriptors, k = 2) gives them (nothing when
// the window has no descriptor or the tile fewer than two). With one block and no
// index given, that is the call made. Otherwise the index is `ahead` when it was built
// over these descriptors from the state this thread's generator has now (the generator
// is then moved on as the build moved it), or it is built here; and the window's rows
// are searched in blocks on OpenCV's worker threads: each query's search depends only
// on the index and that query.
std::vector<std::vector<cv::DMatch>> nearestTwo(const cv::Mat& roiDescriptors,
                                                const cv::Mat& imgDescriptors,
                                                const RegistrationOptions& options,
                                                int blocks = 1, const TileIndex* ahead = nullptr,
                                                bool* usedAhead = nullptr);

struct Registration {
    bool warp = false;                    // true: warp with affineModel; false: fallback
    cv::Mat affineModel;                  // 2x3 CV_64F, tile -> window; empty if none
    std::vector<cv::DMatch> goodMatches;  // query: window keypoint, train: tile keypoint
};

// The nearest match of every entry whose second distance times `ratio` (in single
// precision) is strictly greater than its nearest distance; entries with fewer than two
// matches fail. Prints "GOOD MATCH DISTANCE d" for each accepted match when os is given.
std::vector<cv::DMatch> ratioTest(const std::vector<std::vector<cv::DMatch>>& knnMatches,
                                  float ratio, std::ostream* os = nullptr);

// A keypoint position rounded to whole pixels (halves to even), as a double point.
cv::Point2d roundedPosition(const cv::Point2f& pt);

// Whether a registration result goes to warped blending.
bool routesToWarp(size_t goodMatches, const cv::Mat& affineModel,
                  const RegistrationOptions& options = {});

// Registers `tile` against `roi` (a view of the canvas; only read), printing its console
// lines and showing the candidate matches in the window "matches". Detection, then
// description, each of the window first, and one knnMatch call.
Registration registerTile(const cv::Mat& roi, const cv::Mat& tile, std::ostream& os,
                          const Display& display, const RegistrationOptions& options = {});

// Work on the tile done before its registration, and a signal for the next tile's.
struct RegistrationAhead {
    // The tile's keypoints and descriptors as detectAndDescribe gives them; may be null.
    const ImageFeatures* tileFeatures = nullptr;
    // Gives an index of tileFeatures' descriptors built ahead (see nearestTwo), waiting
    // for it if need be; may be empty or give null.
    std::function<const TileIndex*()> tileIndex;
    // Called once the library calls that use OpenCV's worker threads heavily are over
    // (after the search and the match picture), so that work for another tile can start.
    std::function<void()> searched;
};

// The same registration made the way `method` says, with the same result and the same
// console lines. `ahead` and `times` may be null; `times` is added to.
Registration registerTile(const cv::Mat& roi, const cv::Mat& tile, std::ostream& os,
                          const Display& display, const RegistrationOptions& options,
                          const RegistrationMethod& method, const RegistrationAhead* ahead,
                          RegistrationTimes* times);
