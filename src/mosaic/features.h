#pragma once
// SIFT features of an image: the detector's settings, used by both methods, and the
// keypoints with their descriptors.
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

namespace unroll {

struct SiftOptions {
    int features = 0;                // strongest kept; 0: no limit
    int octaveLayers = 3;
    double contrastThreshold = 0.04;
    double edgeThreshold = 10;
    double sigma = 1.6;              // of the first octave's Gaussian
};

// Memory SIFT takes to describe an image, per pixel of the image: the doubled image and
// the Gaussian and difference images of every octave, in 32-bit floats (measured).
inline constexpr double kSiftBytesPerPixel = 235.0;

// Whether `pixels` of image can be described now: the memory for it is asked of the
// system and given back at once (kept reusable buffers are given back first when it is
// short). OpenCV's description may end the process when memory runs out inside its
// parallel loops, so the assembly asks before it describes.
bool memoryToDescribe(double pixels);

// The keypoints of an image and one descriptor row per keypoint.
struct ImageFeatures {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
};

cv::Ptr<cv::SIFT> createDetector(const SiftOptions& options);

// Keypoints and descriptors of `image` from one scale space. They are those of
// detect(image) followed by compute(image, keypoints): the detector describes in the
// pyramid it detected in, whose first octave is the doubled image; when no keypoint
// lies in that octave, compute would start its pyramid at the image's own size, so the
// descriptors are then computed again that way.
ImageFeatures detectAndDescribe(const cv::Ptr<cv::SIFT>& sift, const cv::Mat& image);

}  // namespace unroll
