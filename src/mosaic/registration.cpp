#include "mosaic/registration.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/flann.hpp>

namespace {
constexpr char kMatchesWindow[] = "matches";
constexpr int kNearest = 2;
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

Registration registerTile(const cv::Mat& roi, const cv::Mat& tile, std::ostream& os,
                          const Display& display, const RegistrationOptions& options) {
    Registration result;
    cv::Ptr<cv::SIFT> sift =
        cv::SIFT::create(options.siftFeatures, options.siftOctaveLayers,
                         options.siftContrastThreshold, options.siftEdgeThreshold, options.siftSigma);
    std::vector<cv::KeyPoint> roiKeypoints, imgKeypoints;
    sift->detect(roi, roiKeypoints, cv::noArray());
    sift->detect(tile, imgKeypoints, cv::noArray());
    os << " SIZE \n" << cv::typeToString(roi.type()) << " \n";

    cv::Mat roiDescriptors, imgDescriptors;
    sift->compute(roi, roiKeypoints, roiDescriptors);
    sift->compute(tile, imgKeypoints, imgDescriptors);

    // The index is built over the tile's descriptors and queried with the window's.
    cv::FlannBasedMatcher matcher(
        cv::makePtr<cv::flann::KDTreeIndexParams>(options.flannTrees),
        cv::makePtr<cv::flann::SearchParams>(options.flannChecks, options.flannEps,
                                             options.flannSorted));
    std::vector<std::vector<cv::DMatch>> knnMatches;
    // Two train descriptors at least, or no entry could hold two matches.
    if (!roiDescriptors.empty() && imgDescriptors.rows >= kNearest)
        matcher.knnMatch(roiDescriptors, imgDescriptors, knnMatches, kNearest, cv::noArray(), false);

    if (display.shows) {
        cv::Mat picture;
        cv::drawMatches(roi, roiKeypoints, tile, imgKeypoints, knnMatches, picture,
                        cv::Scalar::all(-1), cv::Scalar::all(-1),
                        std::vector<std::vector<char>>(), cv::DrawMatchesFlags::DEFAULT);
        display.namedWindow(kMatchesWindow);
        display.show(kMatchesWindow, picture);
    }
    os << "TU BY MALI BYT MATCHE " << std::endl;

    result.goodMatches = ratioTest(knnMatches, options.ratio, &os);

    std::vector<cv::Point2d> imgPoints, roiPoints;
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
    return result;
}
