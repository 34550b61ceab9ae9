// Fuzzes the snapshot decoder's own path for plain PNG files against libpng's. Whatever the
// bytes, decodePlainPng gives nothing (the file is then libpng's) or exactly the pixels
// cv::imdecode gives, read as grey and as any colour; and decodePng ends normally. Each
// input is tried as it is and with every chunk's checksum made right, so that mutations
// reach the image data rather than stop at a checksum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <zlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/png_decoding.h"

using namespace unroll;

namespace {

// Headers that claim more are left alone: the callers refuse such sizes before decoding.
constexpr std::uint64_t kMostPixels = std::uint64_t{1} << 22;

std::uint32_t bigEndian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// `png` with the checksum of every whole chunk after the signature recomputed.
std::vector<unsigned char> rechecked(std::vector<unsigned char> png) {
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t length = bigEndian(png.data() + at);
        if (length > png.size() - at - 12) break;
        const uLong crc = crc32(0, png.data() + at + 4, static_cast<uInt>(length + 4));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
    return png;
}

void check(const std::vector<unsigned char>& bytes) {
    std::uint32_t width = 0, height = 0;
    if (!pngHeaderSize(bytes, width, height) || std::uint64_t{width} * height > kMostPixels) return;
    for (const PngReading reading : {PngReading::Grey, PngReading::AnyColour}) {
        const cv::Mat plain = decodePlainPng(bytes, reading);
        const PngDecoding decoded = decodePng(bytes, reading);
        if (plain.empty()) continue;
        const cv::Mat expected =
            cv::imdecode(bytes, reading == PngReading::Grey ? cv::IMREAD_GRAYSCALE : cv::IMREAD_ANYCOLOR);
        const auto same = [&](const cv::Mat& image) {
            return image.size() == plain.size() && image.type() == plain.type() &&
                   cv::norm(image, plain, cv::NORM_INF) == 0;
        };
        if (!same(expected) || !same(decoded.image)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    check(bytes);
    check(rechecked(bytes));
    return 0;
}
