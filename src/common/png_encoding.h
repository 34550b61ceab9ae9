#pragma once
// PNG encoding without libpng's default limit of 1,000,000 rows or columns: the same
// bytes as OpenCV's encoder with its default settings for every image OpenCV can encode,
// and the same encoding for taller or wider ones, up to PNG's own limit (2^31 - 1).
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

// Encodes an 8-bit image of 1, 3 (BGR) or 4 (BGRA) channels, or a 16-bit one of 1 channel,
// as OpenCV's PNG encoder does with no parameters: the Sub filter, zlib's fastest level
// and its run-length strategy. Other types go through OpenCV's encoder. On failure says
// why and returns false.
bool encodePngUnlimited(const cv::Mat& image, std::vector<unsigned char>& png, std::string& why);

// Encodes an 8-bit single-channel image of indices into `palette` (BGRA, 1 to 256 colours)
// as a palette PNG with each colour's alpha, with the same settings: a quarter of the bytes
// of the BGRA image it stands for, where an image has that few colours. On failure (an
// index past the palette among them) says why and returns false.
bool encodePngIndexed(const cv::Mat& indices, const std::vector<cv::Vec4b>& palette, std::vector<unsigned char>& png,
                      std::string& why);

}  // namespace unroll
