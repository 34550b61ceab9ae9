#include "mosaic/registration.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/flann.hpp>

namespace {
constexpr char kMatchesWindow[] = "matches";
constexpr int kNearest = 2;
constexpr int kBlocksPerThread = 4;  // small blocks even out the threads' loads

// Seconds since the previous lap (or since construction), added to `into`.
class Lap {
public:
    void to(double* into) {
        const auto now = std::chrono::steady_clock::now();
        if (into != nullptr) *into += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The octave a keypoint was found in, as SIFT packs it into its low byte; -1 is the
// doubled image.
int keypointOctave(const cv::KeyPoint& kp) { return static_cast<signed char>(kp.octave & 255); }

cv::FlannBasedMatcher makeMatcher(const RegistrationOptions& options) {
    return cv::FlannBasedMatcher(
        cv::makePtr<cv::flann::KDTreeIndexParams>(options.flannTrees),
        cv::makePtr<cv::flann::SearchParams>(options.flannChecks, options.flannEps,
                                             options.flannSorted));
}

}  // namespace

std::vector<cv::DMatch> ratioTest(const std::vector<std::vector<cv::DMatch>>& knnMatches,
                                  float ratio, std::ostream* os) {
    std::vector<cv::DMatch> good;
    for (const std::vector<cv::DMatch>& entry : knnMatches) {
        if (entry.size() < 2) continue;
        // float x float stays in single precision.
        const float bound = entry[1].distance * ratio;
        if (bound > entry[0].distance) {
            good.push_back(entry[0]);
            if (os != nullptr) *os << "GOOD MATCH DISTANCE " << entry[0].distance << std::endl;
        }
    }
    return good;
}

cv::Point2d roundedPosition(const cv::Point2f& pt) {
    return {static_cast<double>(cvRound(pt.x)), static_cast<double>(cvRound(pt.y))};
}

bool routesToWarp(size_t goodMatches, const cv::Mat& affineModel,
                  const RegistrationOptions& options) {
    return goodMatches >= options.minGoodMatches && !affineModel.empty();
}

cv::Ptr<cv::SIFT> createDetector(const RegistrationOptions& options) {
    return cv::SIFT::create(options.siftFeatures, options.siftOctaveLayers,
                            options.siftContrastThreshold, options.siftEdgeThreshold,
                            options.siftSigma);
}

ImageFeatures detectAndDescribe(const cv::Ptr<cv::SIFT>& sift, const cv::Mat& image) {
    ImageFeatures f;
    sift->detectAndCompute(image, cv::noArray(), f.keypoints, f.descriptors, false);
    int firstOctave = 0;
    for (const cv::KeyPoint& kp : f.keypoints) firstOctave = std::min(firstOctave, keypointOctave(kp));
    // Described from given keypoints, the pyramid starts at the lowest octave among them
    // (at most 0); only when that is the doubled image is it the detection's pyramid.
    if (!f.keypoints.empty() && firstOctave != -1) sift->compute(image, f.keypoints, f.descriptors);
    return f;
}

TileIndex buildTileIndex(const cv::Mat& imgDescriptors, uint64_t rngState,
                         const RegistrationOptions& options) {
    TileIndex built;
    built.descriptors = imgDescriptors;
    cv::RNG& rng = cv::theRNG();
    rng.state = rngState;
    built.rngBefore = rngState;
    // The matcher indexes its own copy of the train rows; the values are the same.
    built.index = cv::makePtr<cv::flann::Index>(imgDescriptors,
                                                cv::flann::KDTreeIndexParams(options.flannTrees));
    built.rngAfter = rng.state;
    return built;
}

std::vector<std::vector<cv::DMatch>> nearestTwo(const cv::Mat& roiDescriptors,
                                                const cv::Mat& imgDescriptors,
                                                const RegistrationOptions& options, int blocks,
                                                const TileIndex* ahead, bool* usedAhead) {
    if (usedAhead != nullptr) *usedAhead = false;
    std::vector<std::vector<cv::DMatch>> knnMatches;
    // Two train descriptors at least, or no entry could hold two matches.
    if (roiDescriptors.empty() || imgDescriptors.rows < kNearest) return knnMatches;
    if (blocks == 0) blocks = kBlocksPerThread * std::max(1, cv::getNumThreads());
    blocks = std::max(1, std::min(blocks, roiDescriptors.rows));
    if (blocks == 1 && ahead == nullptr) {
        // The index is built over the tile's descriptors and queried with the window's.
        cv::FlannBasedMatcher matcher = makeMatcher(options);
        matcher.knnMatch(roiDescriptors, imgDescriptors, knnMatches, kNearest, cv::noArray(),
                         false);
        return knnMatches;
    }
    cv::RNG& rng = cv::theRNG();
    cv::Ptr<cv::flann::Index> index;
    if (ahead != nullptr && ahead->index && ahead->descriptors.data == imgDescriptors.data &&
        ahead->descriptors.size() == imgDescriptors.size() && rng.state == ahead->rngBefore) {
        index = ahead->index;
        rng.state = ahead->rngAfter;
        if (usedAhead != nullptr) *usedAhead = true;
    } else {
        index = buildTileIndex(imgDescriptors, rng.state, options).index;
    }
    const cv::flann::SearchParams search(options.flannChecks, options.flannEps,
                                         options.flannSorted);
    const int rows = roiDescriptors.rows;
    knnMatches.resize(static_cast<size_t>(rows));
    auto searchBlock = [&](int b) {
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
    return knnMatches;
}

Registration registerTile(const cv::Mat& roi, const cv::Mat& tile, std::ostream& os,
                          const Display& display, const RegistrationOptions& options) {
    return registerTile(roi, tile, os, display, options, RegistrationMethod{}, nullptr, nullptr);
}

Registration registerTile(const cv::Mat& roi, const cv::Mat& tile, std::ostream& os,
                          const Display& display, const RegistrationOptions& options,
                          const RegistrationMethod& method, const RegistrationAhead* ahead,
                          RegistrationTimes* times) {
    const ImageFeatures* tileFeatures = ahead != nullptr ? ahead->tileFeatures : nullptr;
    Lap lap;
    Registration result;
    cv::Ptr<cv::SIFT> sift = createDetector(options);
    ImageFeatures roiFeatures;
    ImageFeatures ownTileFeatures;
    if (method.oneScaleSpace || tileFeatures != nullptr) {
        // Detection and description depend on nothing but each image, so their order
        // and the place of the console line between them do not change them.
        roiFeatures = detectAndDescribe(sift, roi);
        if (tileFeatures == nullptr) {
            ownTileFeatures = detectAndDescribe(sift, tile);
            tileFeatures = &ownTileFeatures;
        }
        os << " SIZE \n" << cv::typeToString(roi.type()) << " \n";
    } else {
        sift->detect(roi, roiFeatures.keypoints, cv::noArray());
        sift->detect(tile, ownTileFeatures.keypoints, cv::noArray());
        os << " SIZE \n" << cv::typeToString(roi.type()) << " \n";
        sift->compute(roi, roiFeatures.keypoints, roiFeatures.descriptors);
        sift->compute(tile, ownTileFeatures.keypoints, ownTileFeatures.descriptors);
        tileFeatures = &ownTileFeatures;
    }
    const std::vector<cv::KeyPoint>& roiKeypoints = roiFeatures.keypoints;
    const std::vector<cv::KeyPoint>& imgKeypoints = tileFeatures->keypoints;
    lap.to(times != nullptr ? &times->features : nullptr);

    const TileIndex* index =
        ahead != nullptr && ahead->tileIndex && tileFeatures == ahead->tileFeatures
            ? ahead->tileIndex()
            : nullptr;
    bool usedAhead = false;
    const std::vector<std::vector<cv::DMatch>> knnMatches =
        nearestTwo(roiFeatures.descriptors, tileFeatures->descriptors, options,
                   method.matchingBlocks, index, &usedAhead);
    if (usedAhead && times != nullptr) ++times->indexAhead;

    if (display.shows) {
        cv::Mat picture;
        cv::drawMatches(roi, roiKeypoints, tile, imgKeypoints, knnMatches, picture,
                        cv::Scalar::all(-1), cv::Scalar::all(-1),
                        std::vector<std::vector<char>>(), cv::DrawMatchesFlags::DEFAULT);
        display.namedWindow(kMatchesWindow);
        display.show(kMatchesWindow, picture);
    }
    os << "TU BY MALI BYT MATCHE " << std::endl;
    if (ahead != nullptr && ahead->searched) ahead->searched();

    result.goodMatches = ratioTest(knnMatches, options.ratio, &os);
    lap.to(times != nullptr ? &times->matching : nullptr);

    std::vector<cv::Point2d> imgPoints, roiPoints;
    imgPoints.reserve(result.goodMatches.size());
    roiPoints.reserve(result.goodMatches.size());
    for (const cv::DMatch& m : result.goodMatches) {
        imgPoints.push_back(roundedPosition(imgKeypoints[m.trainIdx].pt));
        roiPoints.push_back(roundedPosition(roiKeypoints[m.queryIdx].pt));
    }
    if (result.goodMatches.size() >= options.minGoodMatches) {
        result.affineModel = cv::estimateAffinePartial2D(
            cv::Mat(imgPoints), cv::Mat(roiPoints), cv::noArray(), cv::RANSAC,
            options.ransacThreshold, options.ransacMaxIters, options.ransacConfidence,
            options.refineIters);
    }
    result.warp = routesToWarp(result.goodMatches.size(), result.affineModel, options);
    lap.to(times != nullptr ? &times->estimation : nullptr);
    return result;
}
