#include "mosaic/blending.h"

#include <future>
#include <system_error>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace unroll {

namespace {

constexpr double kFull = 255.0;

// Min-max stretch of a map onto [a, b] in place; an all-equal map becomes a.
void stretch(cv::Mat& map, double a, double b) {
    cv::normalize(map, map, a, b, cv::NORM_MINMAX, -1, cv::noArray());
}

cv::Mat emptyMask(const cv::Mat& image, const BlendOptions& options) {
    cv::Mat mask;
    cv::threshold(image, mask, options.emptyBelow, kFull, cv::THRESH_BINARY);
    return mask;
}

cv::Mat distances(const cv::Mat& mask, const BlendOptions& options) {
    cv::Mat dist;
    cv::distanceTransform(mask, dist, cv::DIST_L2, options.distanceMaskSize, CV_32F);
    return dist;
}

// The distance maps of two masks, the second made on a thread of its own: each map
// depends only on its mask, and the transform runs on the calling thread alone, so the
// maps are the same either way. Without a thread both are made here.
std::pair<cv::Mat, cv::Mat> distancesOfBoth(const cv::Mat& first, const cv::Mat& second,
                                            const BlendOptions& options) {
    std::future<cv::Mat> other;
    try {
        other = std::async(std::launch::async,
                           [&second, &options] { return distances(second, options); });
    } catch (const std::system_error&) {
        return {distances(first, options), distances(second, options)};
    }
    cv::Mat firstDist;
    try {
        firstDist = distances(first, options);
    } catch (...) {
        other.wait();
        throw;
    }
    return {firstDist, other.get()};
}

// a / (a + b) per pixel; 0 / 0 gives NaN, a pixel without weight.
cv::Mat share(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat sum, result;
    cv::add(a, b, sum);
    cv::divide(a, sum, result, 1, -1);
    return result;
}

}  // namespace

cv::Mat toCanvasPixels(const cv::Mat& floatWindow) {
    cv::Mat_<uchar> pixels(floatWindow.size());
    floatWindow.copyTo(pixels);
    return std::move(pixels);
}

WarpBlend warpBlend(const cv::Mat& roiView, const cv::Mat& tile, const cv::Mat& affineModel,
                    bool withPictures, const BlendOptions& options) {
    WarpBlend blend;
    cv::Mat roi = roiView;  // shares the canvas until it is converted below
    cv::Mat resultWarp;
    cv::warpAffine(tile, resultWarp, affineModel, roi.size(), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    if (withPictures) blend.resultWarp = resultWarp.clone();

    const cv::Mat roiMask = emptyMask(roi, options);
    const cv::Mat imgWarpedMask = emptyMask(resultWarp, options);
    auto [roiDist, imgDist] = distancesOfBoth(roiMask, imgWarpedMask, options);
    blend.roiDistType = cv::typeToString(roiDist.type());
    blend.imgDistType = cv::typeToString(imgDist.type());

    stretch(roiDist, 0, 1);
    stretch(imgDist, 0, 1);
    cv::Mat roiOverlapAlpha = share(roiDist, imgDist);
    cv::Mat imgOverlapAlpha = share(imgDist, roiDist);
    stretch(imgOverlapAlpha, 0, kFull);
    stretch(roiOverlapAlpha, 0, kFull);

    if (withPictures) {
        blend.roiMask = roiMask;
        cv::add(roiMask, imgWarpedMask, blend.bothMasks);
    }

    // From here `roi` holds a float copy; the canvas keeps its pixels.
    roi.convertTo(roi, CV_32F, 1, 0);
    resultWarp.convertTo(resultWarp, CV_32F, 1, 0);
    blend.resultWarpType = cv::typeToString(resultWarp.type());
    blend.roiOverlapAlphaType = cv::typeToString(roiOverlapAlpha.type());

    cv::multiply(roiOverlapAlpha, roi, roiOverlapAlpha, 1, -1);
    cv::multiply(imgOverlapAlpha, resultWarp, imgOverlapAlpha, 1, -1);
    cv::Mat resultRoi;
    cv::add(roiOverlapAlpha, imgOverlapAlpha, resultRoi, cv::noArray(), -1);
    stretch(resultRoi, 0, 1);
    if (withPictures) blend.resultRoi = resultRoi.clone();
    stretch(resultRoi, 0, kFull);
    blend.window = toCanvasPixels(resultRoi);
    return blend;
}

TemplateBlend templateBlend(const cv::Mat& roiView, const cv::Mat& tile,
                            const BlendOptions& options) {
    TemplateBlend result;
    cv::Mat roi = roiView;  // shares the canvas until it is converted below

    // Edge maps of blurred copies; `roi` and the tile stay as they are.
    cv::Mat roiEdges = roi.clone();
    cv::GaussianBlur(roi, roiEdges, options.blurKernel, 0, 0, cv::BORDER_DEFAULT);
    cv::Mat imgEdges = tile.clone();
    cv::GaussianBlur(tile, imgEdges, options.blurKernel, 0, 0, cv::BORDER_DEFAULT);
    cv::Canny(roiEdges, roiEdges, options.cannyLow, options.cannyHigh, options.cannyAperture, false);
    cv::Canny(imgEdges, imgEdges, options.cannyLow, options.cannyHigh, options.cannyAperture, false);

    cv::Mat matchScores;
    cv::matchTemplate(roiEdges, imgEdges, matchScores, cv::TM_CCOEFF, cv::noArray());
    cv::minMaxLoc(matchScores, nullptr, nullptr, nullptr, &result.matchLoc, cv::noArray());
    const cv::Rect tileRect(result.matchLoc.x, result.matchLoc.y, tile.cols, tile.rows);

    const cv::Mat roiMask = emptyMask(roi, options);
    cv::Mat imgMask = cv::Mat::zeros(roi.rows, roi.cols, CV_8U);
    imgMask(tileRect).setTo(1);
    auto [roiDist, imgMaskDist] = distancesOfBoth(roiMask, imgMask, options);
    stretch(roiDist, 0, 1);
    stretch(imgMaskDist, 0, 1);
    cv::Mat roiMaskFinal = share(roiDist, imgMaskDist);
    cv::Mat imgMaskFinal = share(imgMaskDist, roiDist);
    stretch(roiMaskFinal, 0, kFull);
    stretch(imgMaskFinal, 0, kFull);

    cv::Mat imgNew = cv::Mat::zeros(roi.rows, roi.cols, CV_8U);
    cv::Mat imgNewTile = imgNew(tileRect);
    tile.copyTo(imgNewTile);

    // Whole-number weights; a pixel without weight gets 0.
    roiMaskFinal.convertTo(roiMaskFinal, CV_8U, 1, 0);
    imgMaskFinal.convertTo(imgMaskFinal, CV_8U, 1, 0);
    // From here `roi` holds a float copy; the canvas keeps its pixels.
    roi.convertTo(roi, CV_32F, 1, 0);
    imgNew.convertTo(imgNew, CV_32F, 1, 0);
    roiMaskFinal.convertTo(roiMaskFinal, CV_32F, 1, 0);
    imgMaskFinal.convertTo(imgMaskFinal, CV_32F, 1, 0);

    cv::multiply(roiMaskFinal, roi, roi, 1, -1);
    result.imgMaskFinalType = cv::typeToString(imgMaskFinal.type());
    result.imgNewType = cv::typeToString(imgNew.type());
    cv::multiply(imgMaskFinal, imgNew, imgNew, 1, -1);
    cv::add(roi, imgNew, roi, cv::noArray(), -1);
    stretch(roi, 0, kFull);
    result.window = toCanvasPixels(roi);
    return result;
}

}  // namespace unroll
