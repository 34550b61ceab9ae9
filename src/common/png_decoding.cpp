#include "common/png_decoding.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/deflate_rows.h"

namespace unroll {

namespace {

// OpenCV refuses an image wider or taller than 2^20 pixels or of more than 2^30 pixels
// (its defaults, which environment variables may change).
constexpr std::uint64_t kOpenCvMostSide = std::uint64_t{1} << 20;
constexpr std::uint64_t kOpenCvMostPixels = std::uint64_t{1} << 30;
constexpr const char* kOpenCvLimitVariables[] = {
    "OPENCV_IO_MAX_IMAGE_WIDTH", "OPENCV_IO_MAX_IMAGE_HEIGHT", "OPENCV_IO_MAX_IMAGE_PIXELS"};

// OpenCV's weights of red and green when it has libpng make colour grey.
constexpr double kGreyRed = 0.299;
constexpr double kGreyGreen = 0.587;

// What libpng says is kept in fixed buffers: its error handler leaves by longjmp, past
// any destructor, so nothing it touches may own memory.
constexpr size_t kErrorChars = 256;
constexpr size_t kWarningChars = 2048;

// One decode's state, shared with libpng's callbacks: the bytes read from, the handles,
// and what libpng said. Plain data only.
struct Decode {
    const unsigned char* data;
    size_t size;
    size_t at;
    png_structp png;
    png_infop info;
    png_infop end;
    char error[kErrorChars];
    char warnings[kWarningChars];
    size_t warningsLength;
    size_t mostAllocation;  // the largest block libpng may take (mostLibpngAllocation)
};

// The largest block libpng may take in one decode: no chunk it reads can be larger than
// the file, its rows are at most 8 bytes a pixel (the row and the one before), and its
// own state (zlib's among it) is far below a MiB. A damaged length field of a few bytes
// would otherwise have it take gigabytes, touched, for a chunk the file does not hold
// (a text chunk is read whole): on every worker decoding at once.
size_t mostLibpngAllocation(size_t fileBytes, png_uint_32 width) {
    return fileBytes + 16 * static_cast<size_t>(width) + (size_t{1} << 20);
}

png_voidp allocateWithin(png_structp png, png_alloc_size_t bytes) {
    const Decode* d = static_cast<const Decode*>(png_get_mem_ptr(png));
    return bytes > d->mostAllocation ? nullptr : std::malloc(bytes);
}

void freeAllocated(png_structp, png_voidp block) { std::free(block); }

// The image the decode fills: its rows, the size and channels the header promised, and
// whether colour is kept.
struct Target {
    unsigned char** rows;
    png_uint_32 width;
    png_uint_32 height;
    int channels;
    bool keepColour;
};

void onError(png_structp png, png_const_charp message) {
    Decode* d = static_cast<Decode*>(png_get_error_ptr(png));
    std::snprintf(d->error, sizeof d->error, "libpng error: %s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp png, png_const_charp message) {
    Decode* d = static_cast<Decode*>(png_get_error_ptr(png));
    if (d->warningsLength >= sizeof d->warnings) return;
    const int n = std::snprintf(d->warnings + d->warningsLength, sizeof d->warnings - d->warningsLength,
                                "libpng warning: %s\n", message);
    if (n > 0) d->warningsLength = std::min(sizeof d->warnings, d->warningsLength + static_cast<size_t>(n));
}

// Reads from the bytes in memory; running out is an error, as in OpenCV's decoder.
void readFromMemory(png_structp png, png_bytep out, size_t length) {
    Decode* d = static_cast<Decode*>(png_get_io_ptr(png));
    if (length > d->size - d->at) png_error(png, "PNG input buffer is incomplete");
    std::memcpy(out, d->data + d->at, length);
    d->at += length;
}

// The output channels for a PNG colour type, as cv::imdecode chooses them: OpenCV's decoder
// calls everything but plain grey a colour image, which IMREAD_ANYCOLOR keeps as BGR.
int outputChannels(int colourType, bool keepColour) {
    return keepColour && colourType != PNG_COLOR_TYPE_GRAY ? 3 : 1;
}

// Reads the header, sets OpenCV's transforms and reads the rows. Called under the decode's
// setjmp: libpng may leave it by longjmp, so it holds plain values only. False when what
// libpng reads is not what the target was made for.
bool readRows(Decode* d, const Target* t) {
    png_structp png = d->png;
    png_infop info = d->info;
    png_set_read_fn(png, d, readFromMemory);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
    if (width != t->width || height != t->height ||
        outputChannels(colourType, t->keepColour) != t->channels)
        return false;
    // OpenCV's PngDecoder::readData for an 8-bit image of fewer than 4 channels.
    if (depth == 16)
        png_set_strip_16(png);
    else
        png_set_swap(png);  // what OpenCV asks on a little-endian machine; no-op below 16 bits
    png_set_strip_alpha(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    const bool colour = t->channels > 1;
    if ((colourType & PNG_COLOR_MASK_COLOR) != 0 && colour)
        png_set_bgr(png);
    else if (colour)
        png_set_gray_to_rgb(png);
    else
        png_set_rgb_to_gray(png, PNG_ERROR_ACTION_NONE, kGreyRed, kGreyGreen);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != t->channels ||
        png_get_rowbytes(png, info) != static_cast<size_t>(t->width) * t->channels)
        return false;
    png_read_image(png, t->rows);
    png_read_end(png, d->end);
    return true;
}

// The decode proper: libpng's errors come back to the setjmp here. No object with a
// destructor lives in this frame or in those libpng leaves.
bool decodeRows(Decode* d, const Target* t) {
    d->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, d, onError, onWarning, d, allocateWithin,
                                      freeAllocated);
    if (d->png == nullptr) return false;
    d->info = png_create_info_struct(d->png);
    d->end = png_create_info_struct(d->png);
    if (d->info == nullptr || d->end == nullptr) {
        png_destroy_read_struct(&d->png, &d->info, &d->end);
        return false;
    }
    if (setjmp(png_jmpbuf(d->png)) != 0) {
        png_destroy_read_struct(&d->png, &d->info, &d->end);
        return false;
    }
    const bool read = readRows(d, t);
    png_destroy_read_struct(&d->png, &d->info, &d->end);
    return read;
}

std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr size_t kChunkFrame = 12;     // a chunk's length, type and checksum
constexpr size_t kIhdrEnd = 8 + 8 + 13;  // signature, IHDR's length and type, its data
constexpr size_t kBitDepthAt = 24;
constexpr size_t kColourTypeAt = 25;
constexpr size_t kCompressionAt = 26;  // then the filter method and the interlace method

bool openCvLimitsChanged() {
    static const bool changed = [] {
        for (const char* name : kOpenCvLimitVariables)
            if (std::getenv(name) != nullptr) return true;
        return false;
    }();
    return changed;
}

// libpng's default limit on either side of an image (PNG_USER_WIDTH_MAX and _HEIGHT_MAX).
constexpr std::uint32_t kLibpngMostSide = 1000000;

// The bytes a pixel takes in a plain PNG of `colourType`: 8-bit grey, RGB or RGBA; 0 for
// any other type.
int plainPixelBytes(int colourType) {
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 0;
    }
}

// Whether the checksum after the chunk at `chunk` (its length field) of `length` data
// bytes is that of its type and data.
bool checksumMatches(const unsigned char* chunk, std::uint32_t length) {
    return libdeflate_crc32(0, chunk + 4, size_t{length} + 4) == bigEndian32(chunk + 8 + length);
}

std::uint8_t paeth(int left, int up, int upLeft) {
    const int p = left + up - upLeft;
    const int toLeft = std::abs(p - left), toUp = std::abs(p - up), toUpLeft = std::abs(p - upLeft);
    return static_cast<std::uint8_t>(toLeft <= toUp && toLeft <= toUpLeft ? left : toUp <= toUpLeft ? up : upLeft);
}

// Undoes the filter `type` of one row of `bytes` bytes, of pixels of `step` bytes, over
// the row above as restored (zeros above the first); false for a type PNG does not have.
bool unfilterRow(unsigned char type, unsigned char* row, const unsigned char* above, size_t bytes, int step) {
    const size_t s = static_cast<size_t>(step);
    switch (type) {
    case 0: return true;
    case 1: addLeftNeighbours(row, bytes, step); return true;
    case 2:
        for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<unsigned char>(row[i] + above[i]);
        return true;
    case 3:
        for (size_t i = 0; i < bytes; ++i)
            row[i] = static_cast<unsigned char>(row[i] + (((i >= s ? row[i - s] : 0) + above[i]) >> 1));
        return true;
    case 4:
        for (size_t i = 0; i < s && i < bytes; ++i) row[i] = static_cast<unsigned char>(row[i] + above[i]);
        for (size_t i = s; i < bytes; ++i)
            row[i] = static_cast<unsigned char>(row[i] + paeth(row[i - s], above[i], above[i - s]));
        return true;
    default: return false;
    }
}

}  // namespace

bool isPng(const std::vector<unsigned char>& bytes) {
    return bytes.size() >= sizeof kPngSignature &&
           std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0;
}

bool pngHeaderSize(const std::vector<unsigned char>& bytes, std::uint32_t& width, std::uint32_t& height) {
    if (!isPng(bytes) || bytes.size() < 24 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
        return false;
    width = bigEndian32(bytes.data() + 16);
    height = bigEndian32(bytes.data() + 20);
    return true;
}

int pngColourType(const std::vector<unsigned char>& bytes) {
    std::uint32_t width = 0, height = 0;
    return pngHeaderSize(bytes, width, height) && bytes.size() >= kIhdrEnd ? bytes[kColourTypeAt] : -1;
}

PngChunks scanPngChunks(const std::vector<unsigned char>& bytes) {
    PngChunks chunks;
    std::uint64_t at = sizeof kPngSignature;
    while (at + kChunkFrame <= bytes.size()) {
        const unsigned char* chunk = bytes.data() + at;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0) {
            chunks.complete = true;
            break;
        }
        if (std::memcmp(chunk + 4, "eXIf", 4) == 0) chunks.exif = true;
        at += kChunkFrame + bigEndian32(chunk);
    }
    return chunks;
}

std::uint64_t pngDecodedBytes(const std::vector<unsigned char>& png, PngReading reading) {
    std::uint32_t width = 0, height = 0;
    const int colourType = pngColourType(png);
    if (colourType < 0 || !pngHeaderSize(png, width, height)) return 0;
    return std::uint64_t{width} * height *
           static_cast<std::uint64_t>(outputChannels(colourType, reading == PngReading::AnyColour));
}

namespace {

cv::Mat decodePlain(const std::vector<unsigned char>& png, PngReading reading) {
    // The header: 8-bit grey, RGB or RGBA, not interlaced, within libpng's limits; colour
    // read as grey is libpng's to weigh.
    std::uint32_t width = 0, height = 0;
    const int colourType = pngColourType(png);
    if (colourType < 0 || !pngHeaderSize(png, width, height) || png.size() < kIhdrEnd + 4 ||
        bigEndian32(png.data() + 8) != 13 || !checksumMatches(png.data() + 8, 13))
        return cv::Mat();
    const int step = plainPixelBytes(colourType);
    if (width == 0 || height == 0 || width > kLibpngMostSide || height > kLibpngMostSide ||
        png[kBitDepthAt] != 8 || step == 0 || png[kCompressionAt] != 0 || png[kCompressionAt + 1] != 0 ||
        png[kCompressionAt + 2] != 0 || (reading == PngReading::Grey && colourType != PNG_COLOR_TYPE_GRAY))
        return cv::Mat();
    // Then image data and its end, nothing else, every checksum right.
    std::vector<std::pair<const unsigned char*, size_t>> parts;
    size_t compressed = 0;
    bool ended = false;
    for (size_t at = kIhdrEnd + 4; !ended && at + kChunkFrame <= png.size();) {
        const unsigned char* chunk = png.data() + at;
        const std::uint32_t length = bigEndian32(chunk);
        if (length > png.size() - at - kChunkFrame || !checksumMatches(chunk, length)) return cv::Mat();
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0) {
            parts.emplace_back(chunk + 8, length);
            compressed += length;
        } else if (std::memcmp(chunk + 4, "IEND", 4) == 0 && length == 0 && !parts.empty()) {
            ended = true;
        } else {
            return cv::Mat();
        }
        at += kChunkFrame + length;
    }
    if (!ended) return cv::Mat();
    std::vector<unsigned char> joined;
    const unsigned char* stream = parts.front().first;
    if (parts.size() > 1) {
        joined.reserve(compressed);
        for (const auto& part : parts) joined.insert(joined.end(), part.first, part.first + part.second);
        stream = joined.data();
    }
    // Exactly the filtered rows, from exactly the stream.
    const size_t rowBytes = size_t{width} * static_cast<size_t>(step);
    const size_t filtered = (rowBytes + 1) * height;
    const std::unique_ptr<unsigned char[]> rows(new unsigned char[filtered]);  // every byte written
    libdeflate_decompressor* decompressor = decompressorOfThread();
    size_t read = 0, written = 0;
    if (decompressor == nullptr ||
        libdeflate_zlib_decompress_ex(decompressor, stream, compressed, rows.get(), filtered, &read, &written) !=
            LIBDEFLATE_SUCCESS ||
        read != compressed || written != filtered)
        return cv::Mat();
    const std::vector<unsigned char> zeros(rowBytes, 0);
    const unsigned char* above = zeros.data();
    cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC(std::min(step, 3)));
    for (std::uint32_t y = 0; y < height; ++y) {
        unsigned char* row = rows.get() + y * (rowBytes + 1);
        if (!unfilterRow(row[0], row + 1, above, rowBytes, step)) return cv::Mat();
        above = row + 1;
        unsigned char* out = image.ptr<unsigned char>(static_cast<int>(y));
        if (step == 1) {
            std::memcpy(out, row + 1, rowBytes);
            continue;
        }
        // BGR, any alpha dropped.
        const unsigned char* in = row + 1;
        for (std::uint32_t x = 0; x < width; ++x, in += step, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    return image;
}

}  // namespace

cv::Mat decodePlainPng(const std::vector<unsigned char>& png, PngReading reading) {
    // Out of memory here, where the filtered rows are held beside the image, libpng, which
    // needs only the image, may still decode it.
    try {
        return decodePlain(png, reading);
    } catch (const std::bad_alloc&) {
    } catch (const cv::Exception&) {
    }
    return cv::Mat();
}

PngDecoding decodePng(const std::vector<unsigned char>& png, PngReading reading) {
    PngDecoding result;
    std::uint32_t width = 0, height = 0;
    if (!pngHeaderSize(png, width, height) || png.size() < kIhdrEnd || width == 0 || height == 0 ||
        width > kOpenCvMostSide || height > kOpenCvMostSide ||
        std::uint64_t{width} * height > kOpenCvMostPixels || openCvLimitsChanged() ||
        scanPngChunks(png).exif) {
        result.declined = true;
        return result;
    }
    const bool keepColour = reading == PngReading::AnyColour;
    const int channels = outputChannels(png[kColourTypeAt], keepColour);
    try {
        result.image = decodePlainPng(png, reading);
        if (!result.image.empty()) return result;
        cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC(channels));
        std::vector<unsigned char*> rows(height);
        for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.ptr(static_cast<int>(y));
        Decode d{};
        d.data = png.data();
        d.size = png.size();
        d.mostAllocation = mostLibpngAllocation(png.size(), width);
        const Target target{rows.data(), width, height, channels, keepColour};
        const bool decoded = decodeRows(&d, &target);
        result.said.assign(d.warnings, d.warningsLength);
        if (d.error[0] != '\0') result.said += std::string(d.error) + "\n";
        if (decoded) result.image = image;
    } catch (const cv::Exception&) {
        result.image.release();
    } catch (const std::bad_alloc&) {
        result.image.release();
    }
    return result;
}

}  // namespace unroll
