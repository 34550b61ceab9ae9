#pragma once
// Registration of one pair of prepared tiles: SIFT features (found once per tile), matched
// only where the offset the recorded positions predict and its bound allow, a ratio test,
// and a partial affine model estimated with RANSAC. The result is the offset of the second tile's
// top-left corner from the first's with the figures that judge it.
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "refine/refine.h"

namespace unroll {

// SIFT keypoints and descriptors of a grey tile, one CV_32F row per keypoint.
ImageFeatures detectTileFeatures(const cv::Mat& tile, const RefineOptions& options);

struct PairRegistration {
    bool accepted = false;
    std::string reason;        // why the pair was dropped, when not accepted
    cv::Point2d offset;        // measured: a point at u in tile b lies at u + offset in tile a
    int candidates = 0;        // matches that passed the ratio test and the bound
    int inliers = 0;           // RANSAC inliers among them
    double inlierRatio = 0.0;  // inliers / candidates
    double rotationDeg = 0.0;  // of the partial affine model, b -> a
    double scale = 1.0;
};

// Registers tile b against tile a, both of size `tile`. `expected` is the offset the
// recorded positions predict and `bound` how far, per axis, the measured offset may lie
// from it (pixels). Only features that can lie in the overlap are matched. May throw
// cv::Exception.
PairRegistration registerPair(const ImageFeatures& a, const ImageFeatures& b, cv::Size tile,
                              cv::Point2d expected, cv::Point2d bound,
                              const RefineOptions& options);

}  // namespace unroll
