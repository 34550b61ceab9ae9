#pragma once
// Feathered blending of a tile into the canvas window around it. Both blends weight the
// canvas and the tile by the distance of each pixel to the edge of the area each one
// covers, stretch the weights, and stretch the blended window to the full 8-bit range.
// Canvas values 0 and 1 count as empty. Pixels that neither covers have no weight and
// end as 0. Both functions leave their inputs unchanged and return the new 8-bit window.
#include <ostream>

#include <opencv2/core.hpp>

#include "display/display.h"

struct BlendOptions {
    double emptyBelow = 1;  // canvas / tile values <= this count as empty
    int distanceMaskSize = 3;
    // Canny edges of the 3 x 3 Gaussian-blurred images for the template fallback.
    cv::Size blurKernel{3, 3};
    double cannyLow = 100;
    double cannyHigh = 200;
    int cannyAperture = 3;
};

// How a blend schedules its library calls; the result is the same either way.
struct BlendMethod {
    // The two distance transforms (canvas and tile) made at the same time, on two
    // threads, instead of one after the other.
    bool distancesSideBySide = false;
};

// Warps `tile` into the frame of `roi` with `affineModel` (tile -> window) and blends it
// with the window. Shows "imgSmall", "resultWarp", "roi", "roiMask",
// "roiMask+imgWarpedMask" and "resultRoi", and prints the type lines.
cv::Mat warpBlend(const cv::Mat& roi, const cv::Mat& tile, const cv::Mat& affineModel,
                  std::ostream& os, const Display& display, const BlendOptions& options = {},
                  const BlendMethod& method = {});

struct TemplateBlend {
    cv::Point matchLoc;  // top-left corner of the tile inside the window
    cv::Mat window;      // the new 8-bit window
};

// Places `tile` where its edge map best fits the window's (TM_CCOEFF maximum, first in
// row order) and blends it with the window. The window must be at least as large as the
// tile in both directions. Prints the two type lines.
TemplateBlend templateBlend(const cv::Mat& roi, const cv::Mat& tile, std::ostream& os,
                            const BlendOptions& options = {}, const BlendMethod& method = {});

// Converts a float window to 8 bits the way a fixed 8-bit destination receives it:
// nearest integer, halves to even, saturated to 0..255 (NaN gives 0).
cv::Mat toCanvasPixels(const cv::Mat& floatWindow);
