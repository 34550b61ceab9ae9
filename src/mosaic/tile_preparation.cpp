#include "mosaic/tile_preparation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/console_text.h"

namespace unroll {

namespace {

// A PNG starts with its 8-byte signature and the IHDR chunk: length, "IHDR", then the
// width and height as 4-byte big-endian numbers.
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr size_t kPngHeaderBytes = 24;

std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The size a PNG header claims, or false when the file does not start like a PNG.
bool pngHeaderSize(const std::string& path, std::uint32_t& width, std::uint32_t& height) {
    std::ifstream stream(path, std::ios::binary);
    unsigned char header[kPngHeaderBytes];
    if (!stream.read(reinterpret_cast<char*>(header), sizeof header)) return false;
    if (std::memcmp(header, kPngSignature, sizeof kPngSignature) != 0 ||
        std::memcmp(header + 12, "IHDR", 4) != 0)
        return false;
    width = bigEndian32(header + 16);
    height = bigEndian32(header + 20);
    return true;
}

}  // namespace

cv::Mat readSnapshot(const std::string& path, std::string& why, const SnapshotLimits& limits) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        why = errno == ENOENT ? "does not exist"
                              : std::string("cannot be read (") + std::strerror(errno) + ")";
        return {};
    }
    if (S_ISDIR(info.st_mode)) {
        why = "is a directory";
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        why = "is not a regular file";
        return {};
    }
    if (info.st_size == 0) {
        why = "is empty (0 bytes)";
        return {};
    }
    std::uint32_t width = 0, height = 0;
    if (pngHeaderSize(path, width, height) &&
        std::uint64_t{width} * height > limits.maxPixels) {
        why = "its PNG header claims " + std::to_string(width) + " x " + std::to_string(height) +
              " pixels, more than the " + std::to_string(limits.maxPixels) +
              " a snapshot may have";
        return {};
    }
    cv::Mat image;
    try {
        image = cv::imread(path, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception& error) {
        why = "cannot be decoded (" + oneLine(error.what()) + ")";
        return {};
    } catch (const std::bad_alloc&) {
        why = "cannot be decoded (out of memory)";
        return {};
    }
    if (image.empty()) why = "cannot be decoded as an image (not an image, or damaged)";
    return image;
}

std::string snapshotPathFor(const std::string& sidecarPath) {
    const size_t keep = sidecarPath.size() >= 4 ? sidecarPath.size() - 4 : 0;
    return sidecarPath.substr(0, keep) + "png";
}

cv::Mat prepareTile(const cv::Mat& snapshot, cv::Size tile, const TileOptions& options) {
    // A fresh destination, so that the snapshot itself is never equalised in place.
    cv::Mat img;
    cv::resize(snapshot, img, tile, 1.0, 0, cv::INTER_LINEAR);
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(options.claheClipLimit, options.claheGrid);
    clahe->apply(img, img);
    return img;
}

cv::Rect clipToCanvas(const cv::Rect& rect, cv::Size canvas) {
    // In 64 bits: a rectangle near the int limits must not overflow on its far edge.
    const long long x0 = std::max<long long>(rect.x, 0);
    const long long y0 = std::max<long long>(rect.y, 0);
    const long long x1 = std::min<long long>(static_cast<long long>(rect.x) + rect.width, canvas.width);
    const long long y1 = std::min<long long>(static_cast<long long>(rect.y) + rect.height, canvas.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
            static_cast<int>(y1 - y0)};
}

cv::Rect placeAnchor(cv::Mat& canvas, const cv::Mat& tile, cv::Point at) {
    const cv::Rect target = clipToCanvas({at.x, at.y, tile.cols, tile.rows}, canvas.size());
    if (target.empty()) return target;
    const cv::Rect source(target.x - at.x, target.y - at.y, target.width, target.height);
    cv::Mat destination = canvas(target);
    tile(source).copyTo(destination);
    return target;
}

}  // namespace unroll
