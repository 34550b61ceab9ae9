#include "refine/pair_registration.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/hal/hal.hpp>

namespace unroll {

namespace {

// Indices of the keypoints that, moved by `shift`, can fall on a tile of `tile` size
// widened by `margin` on every side.
std::vector<int> inShiftedTile(const ImageFeatures& features, cv::Point2d shift, cv::Size tile,
                               cv::Point2d margin) {
    std::vector<int> indices;
    for (size_t k = 0; k < features.keypoints.size(); ++k) {
        const cv::Point2d p = cv::Point2d(features.keypoints[k].pt) + shift;
        if (p.x >= -margin.x && p.x <= tile.width + margin.x && p.y >= -margin.y &&
            p.y <= tile.height + margin.y)
            indices.push_back(static_cast<int>(k));
    }
    return indices;
}

// The keypoints of one tile bucketed in a grid, so that those within a box around a
// point are found without visiting the others.
class KeypointGrid {
public:
    KeypointGrid(const ImageFeatures& features, const std::vector<int>& indices, cv::Point2d cell)
        : features_(features), cell_(cell) {
        for (int k : indices) {
            const cv::Point2f p = features.keypoints[k].pt;
            cells_[key(cellOf(p.x, cell_.x), cellOf(p.y, cell_.y))].push_back(k);
        }
    }

    // Calls visit(k) for every keypoint k within `half` of `centre` on both axes.
    template <typename Visit>
    void forEachNear(cv::Point2d centre, cv::Point2d half, Visit visit) const {
        const int c0 = cellOf(centre.x - half.x, cell_.x), c1 = cellOf(centre.x + half.x, cell_.x);
        const int r0 = cellOf(centre.y - half.y, cell_.y), r1 = cellOf(centre.y + half.y, cell_.y);
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) {
                const auto found = cells_.find(key(c, r));
                if (found == cells_.end()) continue;
                for (int k : found->second) {
                    const cv::Point2f p = features_.keypoints[k].pt;
                    if (std::fabs(p.x - centre.x) <= half.x && std::fabs(p.y - centre.y) <= half.y)
                        visit(k);
                }
            }
    }

private:
    static int cellOf(double v, double size) { return static_cast<int>(std::floor(v / size)); }
    // Row in the high 32 bits, column in the low ones; shifted unsigned, so negative
    // cells need no special case.
    static unsigned long long key(int c, int r) {
        return (static_cast<unsigned long long>(static_cast<unsigned int>(r)) << 32) |
               static_cast<unsigned int>(c);
    }
    const ImageFeatures& features_;
    cv::Point2d cell_;
    std::unordered_map<unsigned long long, std::vector<int>> cells_;
};

struct Correspondences {
    std::vector<cv::Point2f> inB, inA;
};

// For every feature of b that can lie on a: the two nearest descriptors among the
// features of a that lie within the bound of its predicted place, kept when the nearest
// passes the ratio test. Searching only where the recorded positions allow both saves
// most of the descriptor comparisons and keeps far-off look-alikes out of the test.
Correspondences gatedMatches(const ImageFeatures& a, const ImageFeatures& b,
                             const std::vector<int>& fromA, const std::vector<int>& fromB,
                             cv::Point2d expected, cv::Point2d bound, float ratio) {
    Correspondences found;
    const KeypointGrid grid(a, fromA, {std::max(bound.x, 8.0), std::max(bound.y, 8.0)});
    const int length = b.descriptors.cols;
    for (int kb : fromB) {
        const cv::Point2f pb = b.keypoints[kb].pt;
        const float* db = b.descriptors.ptr<float>(kb);
        float best = std::numeric_limits<float>::max(), second = best;
        int bestIndex = -1;
        grid.forEachNear(cv::Point2d(pb) + expected, bound, [&](int ka) {
            const float d = cv::hal::normL2Sqr_(db, a.descriptors.ptr<float>(ka), length);
            if (d < best) {
                second = best;
                best = d;
                bestIndex = ka;
            } else if (d < second) {
                second = d;
            }
        });
        // Squared distances: the ratio is squared too.
        if (bestIndex < 0 || second == std::numeric_limits<float>::max() ||
            !(best < ratio * ratio * second))
            continue;
        found.inB.push_back(pb);
        found.inA.push_back(a.keypoints[bestIndex].pt);
    }
    return found;
}

PairRegistration dropped(PairRegistration result, const std::string& reason) {
    result.accepted = false;
    result.reason = reason;
    return result;
}

}  // namespace

ImageFeatures detectTileFeatures(const cv::Mat& tile, const RefineOptions& options) {
    cv::Ptr<cv::SIFT> sift = createDetector(options.sift);
    ImageFeatures features;
    sift->detectAndCompute(tile, cv::noArray(), features.keypoints, features.descriptors);
    if (features.descriptors.type() != CV_32F && !features.descriptors.empty())
        features.descriptors.convertTo(features.descriptors, CV_32F);
    return features;
}

PairRegistration registerPair(const ImageFeatures& a, const ImageFeatures& b, cv::Size tile,
                              cv::Point2d expected, cv::Point2d bound,
                              const RefineOptions& options) {
    PairRegistration result;
    result.offset = expected;
    const size_t minInliers = static_cast<size_t>(std::max(options.minInliers, 3));

    // Features of b that can lie on a, and features of a that can lie on b.
    const std::vector<int> fromB = inShiftedTile(b, expected, tile, bound);
    const std::vector<int> fromA = inShiftedTile(a, -expected, tile, bound);
    if (fromB.size() < minInliers || fromA.size() < 2) {
        std::ostringstream why;
        why << "too few features in the overlap (" << fromA.size() << " and " << fromB.size()
            << ")";
        return dropped(result, why.str());
    }
    const Correspondences matches =
        gatedMatches(a, b, fromA, fromB, expected, bound, options.ratio);
    const std::vector<cv::Point2f>& pointsB = matches.inB;
    const std::vector<cv::Point2f>& pointsA = matches.inA;
    result.candidates = static_cast<int>(pointsB.size());
    if (pointsB.size() < minInliers) {
        std::ostringstream why;
        why << "too few matches (" << pointsB.size() << ")";
        return dropped(result, why.str());
    }

    std::vector<uchar> inlierMask;
    const cv::Mat model = cv::estimateAffinePartial2D(
        pointsB, pointsA, inlierMask, cv::RANSAC, options.ransacThreshold,
        options.ransacMaxIters, options.ransacConfidence, 10);
    if (model.empty()) return dropped(result, "no model fits the matches");
    result.scale = std::hypot(model.at<double>(0, 0), model.at<double>(1, 0));
    result.rotationDeg =
        std::atan2(model.at<double>(1, 0), model.at<double>(0, 0)) * 180.0 / CV_PI;

    // The offset is the mean displacement of the inliers: for a least-squares model it is
    // the model's translation at the inliers' centroid, the middle of the overlap.
    cv::Point2d sum(0, 0);
    int inliers = 0;
    for (size_t k = 0; k < inlierMask.size(); ++k) {
        if (!inlierMask[k]) continue;
        sum += cv::Point2d(pointsA[k] - pointsB[k]);
        ++inliers;
    }
    result.inliers = inliers;
    result.inlierRatio = static_cast<double>(inliers) / static_cast<double>(pointsB.size());
    if (inliers > 0) result.offset = sum / inliers;

    std::ostringstream why;
    why.precision(3);
    if (static_cast<size_t>(inliers) < minInliers) {
        why << "too few inliers (" << inliers << " of " << pointsB.size() << ")";
        return dropped(result, why.str());
    }
    if (result.inlierRatio < options.minInlierRatio) {
        why << "inlier share too low (" << inliers << " of " << pointsB.size() << ")";
        return dropped(result, why.str());
    }
    if (std::fabs(result.rotationDeg) > options.maxRotationDeg ||
        std::fabs(result.scale - 1.0) > options.maxScaleChange) {
        why << "implausible model (rotation " << result.rotationDeg << " deg, scale "
            << result.scale << ")";
        return dropped(result, why.str());
    }
    const cv::Point2d deviation = result.offset - expected;
    if (std::fabs(deviation.x) > bound.x || std::fabs(deviation.y) > bound.y) {
        why << "offset " << deviation.x << ", " << deviation.y
            << " px from the recorded one, beyond the bound";
        return dropped(result, why.str());
    }
    result.accepted = true;
    return result;
}

}  // namespace unroll
