#pragma once
// JPEG encoding through libjpeg directly, with the settings of the image library's own
// encoder (baseline, the library's default tables scaled to the quality, 4:2:0 chroma for
// colour), so that the viewer's tiles need no more than libjpeg.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

// Encodes `image` (CV_8UC1 grey or CV_8UC3 BGR) at `quality` (1 to 100) into `bytes`; false
// with why for another type, an empty image, a quality out of range, or what libjpeg said.
bool encodeJpeg(const cv::Mat& image, int quality, std::vector<unsigned char>& bytes, std::string& why);

}  // namespace unroll
