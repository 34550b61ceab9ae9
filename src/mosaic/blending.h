#pragma once
// Feathered blending of a tile into the canvas window around it. Both blends weight the
// canvas and the tile by the distance of each pixel to the edge of the area each one
// covers, stretch the weights, and stretch the blended window to the full 8-bit range.
// Canvas values 0 and 1 count as empty. Pixels that neither covers have no weight and
// end as 0. Both functions leave their inputs unchanged and return the new 8-bit window,
// with the type names of the maps the trace tells of and, when asked for, the pictures
// the assembly shows. They print nothing and show nothing.
#include <string>

#include <opencv2/core.hpp>

namespace unroll {

struct BlendOptions {
    double emptyBelow = 1;  // canvas / tile values <= this count as empty
    int distanceMaskSize = 3;
    // Canny edges of the 3 x 3 Gaussian-blurred images for the template fallback.
    cv::Size blurKernel{3, 3};
    double cannyLow = 100;
    double cannyHigh = 200;
    int cannyAperture = 3;
};

struct WarpBlend {
    cv::Mat window;  // the new 8-bit window
    // Types of the distance maps, of the warped tile and of the weights in float.
    std::string roiDistType, imgDistType, resultWarpType, roiOverlapAlphaType;
    // With pictures: the warped tile, the window's mask, both masks added, and the
    // blended window stretched to 0..1 (CV_32F). Empty otherwise.
    cv::Mat resultWarp, roiMask, bothMasks, resultRoi;
};

// Warps `tile` into the frame of `roi` with `affineModel` (tile -> window) and blends it
// with the window. The two distance transforms run side by side on two threads (on one
// when no thread can be started): each depends only on its mask.
WarpBlend warpBlend(const cv::Mat& roi, const cv::Mat& tile, const cv::Mat& affineModel,
                    bool withPictures, const BlendOptions& options = {});

struct TemplateBlend {
    cv::Point matchLoc;  // top-left corner of the tile inside the window
    cv::Mat window;      // the new 8-bit window
    std::string imgMaskFinalType, imgNewType;  // types of the tile's weights and pixels
};

// Places `tile` where its edge map best fits the window's (TM_CCOEFF maximum, first in
// row order) and blends it with the window. The window must be at least as large as the
// tile in both directions.
TemplateBlend templateBlend(const cv::Mat& roi, const cv::Mat& tile,
                            const BlendOptions& options = {});

// Converts a float window to 8 bits the way a fixed 8-bit destination receives it:
// nearest integer, halves to even, saturated to 0..255 (NaN gives 0).
cv::Mat toCanvasPixels(const cv::Mat& floatWindow);

}  // namespace unroll
