#pragma once
// PNG decoding on libpng alone, safe to run on many threads at once: nothing is written on
// standard error (libpng's complaints are collected per decode), and no lock is held. It
// gives the pixels cv::imdecode gives for the two ways snapshots are read, and declines
// whatever it does not handle, so that the caller can decode that through OpenCV.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

// The two readings of cv::imdecode that are matched: IMREAD_GRAYSCALE (8-bit grey) and
// IMREAD_ANYCOLOR (8-bit; grey stays grey, anything with colour or alpha becomes BGR).
enum class PngReading { Grey, AnyColour };

// Whether `bytes` start with the PNG signature.
bool isPng(const std::vector<unsigned char>& bytes);

// The size the IHDR chunk of a PNG claims, or false when the bytes do not start with a
// PNG signature and an IHDR chunk.
bool pngHeaderSize(const std::vector<unsigned char>& bytes, std::uint32_t& width, std::uint32_t& height);

// Two colour types of a PNG's header: grey and RGB (libpng's PNG_COLOR_TYPE_GRAY and _RGB).
inline constexpr int kPngGreyType = 0;
inline constexpr int kPngRgbType = 2;

// The colour type a PNG's header gives, or -1 when the bytes do not start with a PNG
// signature and a whole IHDR chunk.
int pngColourType(const std::vector<unsigned char>& bytes);

// What a walk over the chunks of a PNG finds: every chunk is its length, its type, its
// data and a checksum, and the last one is IEND.
struct PngChunks {
    bool complete = false;  // a whole IEND chunk is reached: the file is not cut short
    bool exif = false;      // an eXIf chunk comes before it
};
PngChunks scanPngChunks(const std::vector<unsigned char>& bytes);

// The bytes of the image cv::imdecode would give for `png` read as `reading` (width x
// height x channels, one byte each), told from its IHDR chunk alone; 0 when the bytes do
// not start with a PNG signature and an IHDR chunk.
std::uint64_t pngDecodedBytes(const std::vector<unsigned char>& png, PngReading reading);

// What decodePng did.
struct PngDecoding {
    // The image, exactly as cv::imdecode gives it; empty when not decoded.
    cv::Mat image;
    // Declined without trying: a file this decoder leaves to OpenCV (not a PNG, an eXIf
    // chunk, whose orientation OpenCV applies, a size past OpenCV's limits or with those
    // limits changed through its environment variables).
    bool declined = false;
    // libpng's warnings and its error, one line each, as libpng's own handlers print
    // them ("libpng warning: ...", "libpng error: ...").
    std::string said;
};

// The common case decoded without libpng, with libdeflate, which inflates some files
// several times faster than zlib: a PNG of 8-bit grey, RGB or RGBA, not interlaced, whose
// chunks are its header, image data and end alone, every checksum right, read as grey only
// when it is grey. Gives the pixels decodePng gives; empty for any other file or fault,
// which is then libpng's to decode or to name.
cv::Mat decodePlainPng(const std::vector<unsigned char>& png, PngReading reading);

// Decodes the PNG held in `png` as cv::imdecode(png, IMREAD_GRAYSCALE or IMREAD_ANYCOLOR)
// does, with the libpng transforms of OpenCV's PNG decoder: 16 bits stripped to 8, alpha
// stripped, a palette expanded, grey of 1, 2 or 4 bits expanded, colour in BGR order or
// made grey with libpng's weights 0.299, 0.587 (and the rest for blue), interlace undone.
// The image is empty when the file was declined, when libpng reported an error (said
// tells which), and when memory ran out. A plain file goes through decodePlainPng.
PngDecoding decodePng(const std::vector<unsigned char>& png, PngReading reading);

}  // namespace unroll
