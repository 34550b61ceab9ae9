#include "inspect/overview.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace unroll {

namespace {

constexpr png_uint_32 kPngMostPixels = 0x7fffffffu;

// What the reading keeps between rows: nothing on the reading function's stack lives
// across libpng's longjmp.
struct Reading {
    std::string error;
    cv::Size size;
    int channels = 1;
    std::vector<unsigned char> row;  // one decoded row
    std::vector<double> sums;        // the overview row being filled, per channel
    std::vector<double> counts;
    std::vector<int> binOf;          // the overview column of each column of the file
    cv::Mat overview;
    int filling = -1;  // the overview row the sums are for
};

void onError(png_structp png, png_const_charp message) {
    auto* reading = static_cast<Reading*>(png_get_error_ptr(png));
    reading->error = message;
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Writes the sums of the row being filled into the overview.
void flushRow(Reading& r) {
    if (r.filling < 0) return;
    unsigned char* out = r.overview.ptr<unsigned char>(r.filling);
    for (int x = 0; x < r.size.width; ++x)
        for (int c = 0; c < r.channels; ++c) {
            const size_t k = static_cast<size_t>(x) * r.channels + c;
            const double n = r.counts[x];
            // RGB in the file, BGR in the image.
            const int to = r.channels == 3 ? 2 - c : c;
            out[static_cast<size_t>(x) * r.channels + to] =
                cv::saturate_cast<unsigned char>(n > 0 ? r.sums[k] / n : 0.0);
        }
    std::fill(r.sums.begin(), r.sums.end(), 0.0);
    std::fill(r.counts.begin(), r.counts.end(), 0.0);
}

// The decoding; returns false when libpng gave up (its reason in `r.error`).
bool decode(FILE* file, Reading& r) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, onError, onWarning);
    if (png == nullptr) {
        r.error = "cannot start the PNG decoder";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        r.error = "cannot start the PNG decoder";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_set_user_limits(png, kPngMostPixels, kPngMostPixels);
    png_read_info(png, info);
    const png_uint_32 cols = png_get_image_width(png, info);
    const png_uint_32 rows = png_get_image_height(png, info);
    const int colourType = png_get_color_type(png, info);
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
        r.error = "an interlaced PNG cannot be read a row at a time";
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_packing(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    png_read_update_info(png, info);
    r.channels = png_get_channels(png, info);
    if (r.channels != 1 && r.channels != 3) {
        r.error = "an unexpected PNG channel count";
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    r.row.assign(png_get_rowbytes(png, info), 0);
    r.overview.create(r.size, r.channels == 1 ? CV_8UC1 : CV_8UC3);
    r.sums.assign(static_cast<size_t>(r.size.width) * r.channels, 0.0);
    r.counts.assign(static_cast<size_t>(r.size.width), 0.0);
    r.binOf.resize(cols);
    for (png_uint_32 x = 0; x < cols; ++x)
        r.binOf[x] = static_cast<int>(static_cast<double>(x) * r.size.width / cols);
    for (png_uint_32 y = 0; y < rows; ++y) {
        png_read_row(png, r.row.data(), nullptr);
        const int target = static_cast<int>(static_cast<double>(y) * r.size.height / rows);
        if (target != r.filling) {
            flushRow(r);
            r.filling = target;
        }
        for (png_uint_32 x = 0; x < cols; ++x) {
            const int bin = r.binOf[x];
            r.counts[bin] += 1;
            for (int c = 0; c < r.channels; ++c)
                r.sums[static_cast<size_t>(bin) * r.channels + c] += r.row[x * r.channels + c];
        }
    }
    flushRow(r);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

cv::Size overviewSize(int cols, int rows) {
    if (cols <= 0 || rows <= 0) return {0, 0};
    const int width = std::min(cols, kOverviewMostCols);
    const double scale = static_cast<double>(width) / cols;
    const double height = std::clamp(std::round(rows * scale), 1.0, static_cast<double>(kOverviewMostRows));
    return {width, static_cast<int>(height)};
}

cv::Mat readPngOverview(const std::string& path, cv::Size size, std::string& why) {
    if (size.width <= 0 || size.height <= 0) {
        why = "an empty overview";
        return cv::Mat();
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        why = std::strerror(errno);
        return cv::Mat();
    }
    Reading reading;
    reading.size = size;
    const bool ok = decode(file, reading);
    std::fclose(file);
    if (!ok) {
        why = reading.error;
        return cv::Mat();
    }
    return reading.overview;
}

}  // namespace unroll
