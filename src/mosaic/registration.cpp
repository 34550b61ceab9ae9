/*
 * Finds where a tile lies inside a canvas window. matchWindow describes the window and looks up
 * the two nearest tile descriptors for each of its own; estimateRegistration then filters those
 * pairs, fits a model to the survivors and decides between warping and the fallback. The random
 * state travels as a value: it goes into the index build or the drawing and comes back changed, so
 * results depend on the order in which a caller chains these states. An index built earlier is
 * taken only if it started from the same state.
 */
#include "mosaic/registration.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>

namespace unroll {

namespace {
constexpr int kNearest = 2;
constexpr int kBlocksPerThread = 4;  // small blocks even out the threads' loads

// Sets this thread's generator to a state for the length of one scope, then puts back
// the state it had.
class GeneratorAt {
public:
    explicit GeneratorAt(uint64_t state) : rng_(cv::theRNG()), saved_(rng_.state) {
        rng_.state = state;
    }
    ~GeneratorAt() { rng_.state = saved_; }
    GeneratorAt(const GeneratorAt&) = delete;
    GeneratorAt& operator=(const GeneratorAt&) = delete;
    uint64_t now() const { return rng_.state; }

private:
    // A reference to the constructing thread's generator, so the object must be destroyed on that
    // thread. Declared before saved_, which is initialised through it.
    cv::RNG& rng_;
    uint64_t saved_;
};
}  // namespace

std::vector<cv::DMatch> ratioTest(const std::vector<std::vector<cv::DMatch>>& knnMatches,
                                  float ratio) {
    std::vector<cv::DMatch> good;
    for (const std::vector<cv::DMatch>& entry : knnMatches) {
        if (entry.size() < 2) continue;
        // float x float stays in single precision.
        const float bound = entry[1].distance * ratio;
        // With ratio 0.4 and a second distance of 100 the bound is 40: a nearest distance of 39
        // passes, 40 fails. Two distances of zero fail as well, since 0 > 0 is false.
        if (bound > entry[0].distance) good.push_back(entry[0]);
    }
    return good;
}

cv::Point2d roundedPosition(const cv::Point2f& pt) {
    // 2.5 becomes 2 and 3.5 becomes 4.
    return {static_cast<double>(cvRound(pt.x)), static_cast<double>(cvRound(pt.y))};
}

bool routesToWarp(size_t goodMatches, const cv::Mat& affineModel,
                  const RegistrationOptions& options) {
    // The model is tested too, because the estimate can come back empty even with enough matches.
    return goodMatches >= options.minGoodMatches && !affineModel.empty();
}

TileIndex buildTileIndex(const cv::Mat& imgDescriptors, uint64_t rngState,
                         const RegistrationOptions& options) {
    TileIndex built;
    // Shares the rows instead of copying them, which lets nearestTwo recognise them later by their
    // address.
    built.descriptors = imgDescriptors;
    built.rngBefore = rngState;
    GeneratorAt generator(rngState);
    // The matcher indexes its own copy of the train rows; the values are the same.
    built.index = cv::makePtr<cv::flann::Index>(imgDescriptors,
                                                cv::flann::KDTreeIndexParams(options.flannTrees));
    // Read while the guard is still in scope; afterwards the thread has its old state back.
    built.rngAfter = generator.now();
    return built;
}

NearestTwo nearestTwo(const cv::Mat& roiDescriptors, const cv::Mat& imgDescriptors,
                      uint64_t rngState, const RegistrationOptions& options,
                      const TileIndex* ahead) {
    NearestTwo result;
    // The early return below builds no index, so the state goes back unchanged.
    result.rngAfter = rngState;
    // Two train descriptors at least, or no entry could hold two matches.
    if (roiDescriptors.empty() || imgDescriptors.rows < kNearest) return result;
    cv::Ptr<cv::flann::Index> index;
    // Address, size and starting state must all agree, as another state would give other trees.
    // Contents are not compared, so the rows must stay unaltered after the build.
    if (ahead != nullptr && ahead->index && ahead->descriptors.data == imgDescriptors.data &&
        ahead->descriptors.size() == imgDescriptors.size() && ahead->rngBefore == rngState) {
        index = ahead->index;
        result.rngAfter = ahead->rngAfter;
        result.usedAhead = true;
    } else {
        TileIndex built = buildTileIndex(imgDescriptors, rngState, options);
        index = built.index;
        result.rngAfter = built.rngAfter;
    }
    const cv::flann::SearchParams search(options.flannChecks, options.flannEps,
                                         options.flannSorted);
    const int rows = roiDescriptors.rows;
    // With 8 threads, 100 rows give 32 blocks, while 10 rows give 10, so no block is empty.
    const int blocks =
        std::max(1, std::min(kBlocksPerThread * std::max(1, cv::getNumThreads()), rows));
    std::vector<std::vector<cv::DMatch>>& knnMatches = result.matches;
    // Sized before the blocks start: each writes only the entries of its own rows, so no lock is
    // needed.
    knnMatches.resize(static_cast<size_t>(rows));
    auto searchBlock = [&](int b) {
        // Ten rows in 4 blocks split at 0, 2, 5, 7 and 10, without gap or overlap. The product is
        // taken in 64 bits so that it cannot overflow an int.
        const int first = static_cast<int>(static_cast<long long>(rows) * b / blocks);
        const int end = static_cast<int>(static_cast<long long>(rows) * (b + 1) / blocks);
        cv::Mat indices(end - first, kNearest, CV_32SC1);
        cv::Mat dists(end - first, kNearest, CV_32FC1);
        index->knnSearch(roiDescriptors.rowRange(first, end), indices, dists, kNearest, search);
        // As the matcher turns them into matches: squared L2 distances, their roots kept.
        for (int r = 0; r < indices.rows; ++r) {
            std::vector<cv::DMatch>& entry = knnMatches[static_cast<size_t>(first + r)];
            for (int j = 0; j < kNearest; ++j) {
                const int trainIdx = indices.at<int>(r, j);
                // A negative index adds no match; the entry is then short and ratioTest drops it.
                if (trainIdx >= 0)
                    entry.emplace_back(first + r, trainIdx, 0, std::sqrt(dists.at<float>(r, j)));
            }
        }
    };
    if (blocks == 1) {
        searchBlock(0);
    } else {
        cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
            for (int b = range.start; b < range.end; ++b) searchBlock(b);
        }, blocks);
    }
    return result;
}

WindowMatches matchWindow(const cv::Mat& roi, const ImageFeatures& tile, uint64_t rngState,
                          const RegistrationOptions& options, const TileIndex* ahead) {
    WindowMatches window;
    window.roi = detectAndDescribe(createDetector(options.sift), roi);
    window.nearest = nearestTwo(window.roi.descriptors, tile.descriptors, rngState, options, ahead);
    return window;
}

Registration estimateRegistration(const WindowMatches& window, const ImageFeatures& tile,
                                  const RegistrationOptions& options) {
    Registration result;
    result.goodMatches = ratioTest(window.nearest.matches, options.ratio);
    std::vector<cv::Point2d> imgPoints, roiPoints;
    imgPoints.reserve(result.goodMatches.size());
    roiPoints.reserve(result.goodMatches.size());
    for (const cv::DMatch& m : result.goodMatches) {
        // Both lists grow together, so equal positions in them form one pair of corresponding
        // points.
        imgPoints.push_back(roundedPosition(tile.keypoints[m.trainIdx].pt));
        roiPoints.push_back(roundedPosition(window.roi.keypoints[m.queryIdx].pt));
    }
    // Below the minimum the model stays empty, and routesToWarp then chooses the fallback.
    if (result.goodMatches.size() >= options.minGoodMatches) {
        result.affineModel = cv::estimateAffinePartial2D(
            cv::Mat(imgPoints), cv::Mat(roiPoints), cv::noArray(), cv::RANSAC,
            options.ransacThreshold, options.ransacMaxIters, options.ransacConfidence,
            options.refineIters);
    }
    result.warp = routesToWarp(result.goodMatches.size(), result.affineModel, options);
    return result;
}

cv::Mat matchesPicture(const cv::Mat& roi, const ImageFeatures& roiFeatures, const cv::Mat& tile,
                       const ImageFeatures& tileFeatures,
                       const std::vector<std::vector<cv::DMatch>>& knnMatches, uint64_t& rngState) {
    GeneratorAt generator(rngState);
    cv::Mat picture;
    cv::drawMatches(roi, roiFeatures.keypoints, tile, tileFeatures.keypoints, knnMatches, picture,
                    cv::Scalar::all(-1), cv::Scalar::all(-1), std::vector<std::vector<char>>(),
                    cv::DrawMatchesFlags::DEFAULT);
    // Hands the state after drawing back to the caller, before the guard restores the thread's
    // own.
    rngState = generator.now();
    return picture;
}

}  // namespace unroll
