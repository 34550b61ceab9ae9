#include "mosaic/tile_preparation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <new>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/byte_budget.h"
#include "common/image_codecs.h"
#include "common/console_text.h"
#include "common/png_decoding.h"
#include "common/run_files.h"

namespace unroll {

namespace {

// Decoded bytes that snapshot decodes may hold at once, over all threads (width x height x
// channels of each, from its PNG header): decodes run side by side within it, and one
// larger than all of it runs alone.
constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{256} << 20;

ByteBudget& decodeBudget() {
    static ByteBudget budget(kDecodeBudgetBytes);
    return budget;
}

// A JPEG starts with its start-of-image marker FF D8 and ends with end-of-image, FF D9.
bool isJpeg(const std::vector<uchar>& bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
}

// Whether the markers of a JPEG run out before its end-of-image marker: the file was cut
// short. Segments are skipped by their length; the entropy-coded data after a start of
// scan runs to the next marker that is neither a stuffed byte (FF 00) nor a restart
// (FF D0-D7). Bytes between segments are passed over as the decoder does. A thumbnail in
// a segment has its own end-of-image marker, which is skipped with its segment.
bool jpegEndsEarly(const std::vector<uchar>& b) {
    const size_t n = b.size();
    size_t i = 2;
    for (;;) {
        while (i < n && b[i] != 0xff) ++i;
        while (i < n && b[i] == 0xff) ++i;  // a marker may be preceded by fill bytes
        if (i >= n) return true;
        const uchar code = b[i++];
        if (code == 0xd9) return false;                                // end of image
        if (code == 0x00 || code == 0x01 || (code >= 0xd0 && code <= 0xd7)) continue;  // no length
        if (i + 2 > n) return true;
        const size_t length = (size_t{b[i]} << 8) | b[i + 1];
        if (length < 2) return false;  // not a JPEG as far as can be told: left to the decoder
        i += length;
        if (i > n) return true;
        if (code == 0xda) {
            for (;; ++i) {
                if (i + 1 >= n) return true;
                const uchar next = b[i + 1];
                if (b[i] == 0xff && next != 0x00 && next != 0xff && !(next >= 0xd0 && next <= 0xd7))
                    break;
            }
        }
    }
}


// Decodes through OpenCV are made one at a time: while one runs, file descriptor 2 is the
// decoder's.
std::mutex& decodeMutex() {
    static std::mutex mutex;
    return mutex;
}

// Decodes `bytes` with the given imdecode flags (8-bit grey, or 8-bit as the file holds it). The image libraries write their complaints on standard
// error (libpng, libjpeg and OpenCV's own "imdecode_" lines); for the length of the decode
// file descriptor 2 is an anonymous file instead, and what was written there is given in
// `said`. When no such file can be made, the decode is made as it is.
cv::Mat decodeQuietly(const std::vector<uchar>& bytes, int flags, std::string& said) {
    const std::lock_guard<std::mutex> lock(decodeMutex());
    std::fflush(stderr);
    std::cerr.flush();
    const int sink = ::memfd_create("unroll-decoder", MFD_CLOEXEC);
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    const bool redirected = sink >= 0 && ::dup2(sink, 2) == 2;
    struct Restore {
        int sink, saved;
        bool redirected;
        ~Restore() {
            if (redirected) {
                std::fflush(stderr);
                std::cerr.flush();
                if (saved >= 0)
                    ::dup2(saved, 2);
                else
                    ::close(2);  // there was no standard error to begin with
            }
            if (saved >= 0) ::close(saved);
            if (sink >= 0) ::close(sink);
        }
    } restore{sink, saved, redirected};
    cv::Mat image = decodeImage(bytes, flags);
    if (redirected) {
        std::fflush(stderr);
        std::cerr.flush();
        char buffer[2048];
        const ssize_t n = ::pread(sink, buffer, sizeof buffer, 0);
        if (n > 0) said.assign(buffer, static_cast<size_t>(n));
    }
    return image;
}

// What the decoder said, as words for the skip line: one line, without trailing blanks.
std::string decoderWords(const std::string& said) {
    std::string words = oneLine(said);
    while (!words.empty() && (words.back() == ' ' || words.back() == '\n')) words.pop_back();
    return words;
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
    std::vector<uchar> bytes;
    if (!readBytes(path, bytes, why)) return {};
    std::uint32_t width = 0, height = 0;
    if (pngHeaderSize(bytes, width, height) &&
        std::uint64_t{width} * height > limits.maxPixels) {
        why = "its PNG header claims " + std::to_string(width) + " x " + std::to_string(height) +
              " pixels, more than the " + std::to_string(limits.maxPixels) +
              " a snapshot may have";
        return {};
    }
    // A file cut short is decoded by the libraries as far as it goes, the rest left grey,
    // or refused with a message that does not say so: it is told by its structure first,
    // whatever its name says it is.
    if (isPng(bytes) && !scanPngChunks(bytes).complete) {
        why = "cannot be decoded as an image (a truncated PNG: its " + std::to_string(bytes.size()) +
              " bytes end before its IEND chunk)";
        return {};
    }
    if (isJpeg(bytes) && jpegEndsEarly(bytes)) {
        why = "cannot be decoded as an image (a truncated JPEG: its " +
              std::to_string(bytes.size()) + " bytes end before its end-of-image marker)";
        return {};
    }
    const PngReading reading = limits.keepColour ? PngReading::AnyColour : PngReading::Grey;
    const ByteBudget::Share decoding = decodeBudget().take(pngDecodedBytes(bytes, reading));
    // A PNG is decoded on this thread, side by side with others; what that decoder leaves,
    // or fails on, goes through OpenCV one at a time, which says what is wrong as ever.
    if (isPng(bytes)) {
        PngDecoding png = decodePng(bytes, reading);
        if (!png.image.empty()) return png.image;
    }
    cv::Mat image;
    std::string said;
    try {
        image = decodeQuietly(bytes, limits.keepColour ? cv::IMREAD_ANYCOLOR : cv::IMREAD_GRAYSCALE,
                              said);
    } catch (const cv::Exception& error) {
        why = "cannot be decoded (" + oneLine(error.what()) + ")";
        return {};
    } catch (const std::bad_alloc&) {
        why = "cannot be decoded (out of memory)";
        return {};
    }
    if (image.empty()) {
        const std::string words = decoderWords(said);
        why = "cannot be decoded as an image (" +
              (words.empty() ? std::string("not an image, or damaged") : words) + ")";
    }
    return image;
}

std::string snapshotPathFor(const std::string& sidecarPath) {
    const size_t keep = sidecarPath.size() >= 4 ? sidecarPath.size() - 4 : 0;
    return sidecarPath.substr(0, keep) + "png";
}

std::string outputThatIsASnapshot(const Catalogue& catalogue,
                                  const std::vector<std::string>& outputs) {
    namespace fs = std::filesystem;
    // Each output as the path it will have, and as the file it is now, if it is one.
    struct Output {
        std::string shown, path;
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::vector<Output> targets;
    for (const std::string& output : outputs) {
        std::error_code ec;
        Output t{output, fs::weakly_canonical(output, ec).string()};
        if (ec) t.path = output;
        struct stat info;
        if (::stat(output.c_str(), &info) == 0) {
            t.exists = true;
            t.device = info.st_dev;
            t.inode = info.st_ino;
        }
        targets.push_back(t);
    }
    std::vector<CataloguedSidecar> sidecars = catalogue.sidecars;
    for (const auto& [place, path] : catalogue.paths) sidecars.push_back({place, path});
    for (const CataloguedSidecar& sidecar : sidecars) {
        const std::string snapshot = snapshotPathFor(sidecar.path);
        struct stat info;
        const bool exists = ::stat(snapshot.c_str(), &info) == 0;
        for (const Output& t : targets) {
            const bool same = snapshot == t.path || (exists && t.exists && info.st_dev == t.device &&
                                                     info.st_ino == t.inode);
            if (same)
                return "the output " + printableName(t.shown) + " is the snapshot of " +
                       printableName(sidecar.path);
        }
    }
    return "";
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
