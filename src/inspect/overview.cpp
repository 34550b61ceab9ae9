#include "inspect/overview.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <vector>

#include "common/tiff_output.h"

namespace unroll {

namespace {

constexpr png_uint_32 kPngMostPixels = 0x7fffffffu;

// The box sums of the overview row being filled, a row of the image at a time: only one
// row of the image and the overview are held.
class OverviewSums {
public:
    // An image of cols x rows with `stride` bytes a pixel, of which the first `channels`
    // (1, or 3 as RGB) are kept.
    void begin(cv::Size size, int cols, int rows, int stride, int channels) {
        size_ = size;
        rows_ = rows;
        stride_ = stride;
        channels_ = channels;
        overview_.create(size, channels == 1 ? CV_8UC1 : CV_8UC3);
        sums_.assign(static_cast<size_t>(size.width) * channels, 0);
        counts_.assign(static_cast<size_t>(size.width), 0);
        binOf_.resize(static_cast<size_t>(cols));
        for (int x = 0; x < cols; ++x)
            binOf_[static_cast<size_t>(x)] = static_cast<int>(static_cast<double>(x) * size.width / cols);
        filling_ = -1;
        y_ = 0;
    }
    void addRow(const unsigned char* row) {
        const int target = static_cast<int>(static_cast<double>(y_++) * size_.height / rows_);
        if (target != filling_) {
            flush();
            filling_ = target;
        }
        const size_t cols = binOf_.size();
        if (channels_ == 1) {
            for (size_t x = 0; x < cols; ++x) {
                const int bin = binOf_[x];
                ++counts_[static_cast<size_t>(bin)];
                sums_[static_cast<size_t>(bin)] += row[x * static_cast<size_t>(stride_)];
            }
            return;
        }
        for (size_t x = 0; x < cols; ++x) {
            const size_t bin = static_cast<size_t>(binOf_[x]);
            const unsigned char* p = row + x * static_cast<size_t>(stride_);
            ++counts_[bin];
            sums_[bin * 3] += p[0];
            sums_[bin * 3 + 1] += p[1];
            sums_[bin * 3 + 2] += p[2];
        }
    }
    cv::Mat finish() {
        flush();
        return overview_;
    }

private:
    // Writes the means of the row being filled into the overview.
    void flush() {
        if (filling_ < 0) return;
        unsigned char* out = overview_.ptr<unsigned char>(filling_);
        for (int x = 0; x < size_.width; ++x)
            for (int c = 0; c < channels_; ++c) {
                const size_t k = static_cast<size_t>(x) * channels_ + c;
                const double n = static_cast<double>(counts_[static_cast<size_t>(x)]);
                // RGB in the file, BGR in the image.
                const int to = channels_ == 3 ? 2 - c : c;
                out[static_cast<size_t>(x) * channels_ + to] =
                    cv::saturate_cast<unsigned char>(n > 0 ? static_cast<double>(sums_[k]) / n : 0.0);
            }
        std::fill(sums_.begin(), sums_.end(), 0);
        std::fill(counts_.begin(), counts_.end(), 0);
    }

    cv::Size size_;
    int rows_ = 0, stride_ = 1, channels_ = 1;
    std::vector<std::uint64_t> sums_;  // the overview row being filled, per channel
    std::vector<std::uint64_t> counts_;
    std::vector<int> binOf_;  // the overview column of each column of the image
    cv::Mat overview_;
    int filling_ = -1;  // the overview row the sums are for
    int y_ = 0;         // the image's next row
};

// What the PNG reading keeps between rows: nothing on the reading function's stack lives
// across libpng's longjmp.
struct Reading {
    std::string error;
    cv::Size size;
    std::vector<unsigned char> row;  // one decoded row
    OverviewSums sums;
    cv::Mat overview;
};

void onError(png_structp png, png_const_charp message) {
    auto* reading = static_cast<Reading*>(png_get_error_ptr(png));
    reading->error = message;
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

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
    const int channels = png_get_channels(png, info);
    if (channels != 1 && channels != 3) {
        r.error = "an unexpected PNG channel count";
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    r.row.assign(png_get_rowbytes(png, info), 0);
    r.sums.begin(r.size, static_cast<int>(cols), static_cast<int>(rows), channels, channels);
    for (png_uint_32 y = 0; y < rows; ++y) {
        png_read_row(png, r.row.data(), nullptr);
        r.sums.addRow(r.row.data());
    }
    r.overview = r.sums.finish();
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

cv::Mat readMosaicOverview(const std::string& path, const std::string& pyramidPath, cv::Size size,
                           std::string& why) {
    if (pyramidPath.empty() || size.width <= 0 || size.height <= 0) return readPngOverview(path, size, why);
    try {
        OverviewSums sums;
        bool begun = false;
        int rows = 0;
        cv::Size image;
        const bool read = readTiffRows(pyramidPath, [&](const cv::Mat& band, cv::Size whole) {
            if (!begun) {
                image = whole;
                sums.begin(size, image.width, image.height, band.channels(), band.channels() == 1 ? 1 : 3);
                begun = true;
            }
            for (int y = 0; y < band.rows; ++y) sums.addRow(band.ptr<unsigned char>(y));
            rows += band.rows;
            return true;
        }, why);
        if (read && begun && rows == image.height) return sums.finish();
    } catch (const std::exception&) {
    }
    return readPngOverview(path, size, why);
}

}  // namespace unroll
