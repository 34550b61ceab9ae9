#pragma once
// Feature registration of a tile against the canvas window around its expected place:
// SIFT keypoints, FLANN k-d tree matching with a ratio test, and a partial affine model
// (rotation, uniform scale, translation) estimated with RANSAC.
#include <ostream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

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
// lines and showing the candidate matches in the window "matches".
Registration registerTile(const cv::Mat& roi, const cv::Mat& tile, std::ostream& os,
                          const Display& display, const RegistrationOptions& options = {});
