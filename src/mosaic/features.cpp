#include "mosaic/features.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "mosaic/reused_buffers.h"

namespace unroll {

namespace {
// The octave a keypoint was found in, as SIFT packs it into its low byte; -1 is the
// doubled image.
int keypointOctave(const cv::KeyPoint& kp) { return static_cast<signed char>(kp.octave & 255); }
}  // namespace

bool memoryToDescribe(double pixels) {
    const double bytes = pixels * kSiftBytesPerPixel;
    if (!(bytes < static_cast<double>(std::numeric_limits<size_t>::max() / 2))) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        void* block = std::malloc(static_cast<size_t>(bytes));
        if (block != nullptr) {
            std::free(block);
            return true;
        }
        ReusedBuffers::releaseKept();
    }
    return false;
}

cv::Ptr<cv::SIFT> createDetector(const SiftOptions& options) {
    return cv::SIFT::create(options.features, options.octaveLayers, options.contrastThreshold,
                            options.edgeThreshold, options.sigma);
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

}  // namespace unroll
