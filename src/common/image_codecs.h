#pragma once
// The image library's own encoders and decoders (OpenCV's imgcodecs), loaded when a run
// first needs one instead of when the program starts: that library brings in about 140
// others (GDAL among them) whose loading took most of a short run's start, and most runs
// read and write their PNGs through libpng directly. They behave as cv::imencode and
// cv::imdecode do, exceptions included; when the library cannot be loaded they fail with
// a cv::Exception that says so. (The viewer's JPEG tiles go through libjpeg directly too:
// common/jpeg_encoding.h.)
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

// cv::imencode(extension, image, bytes, params).
bool encodeImage(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& bytes,
                 const std::vector<int>& params = {});

// cv::imdecode(bytes, flags).
cv::Mat decodeImage(const std::vector<unsigned char>& bytes, int flags);

}  // namespace unroll
