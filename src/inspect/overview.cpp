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
        // The image's columns [binStart_[b], binStart_[b + 1]) make overview column b.
        binStart_.assign(static_cast<size_t>(size.width) + 1, cols);
        for (int x = cols - 1; x >= 0; --x)
            binStart_[static_cast<size_t>(static_cast<double>(x) * size.width / cols)] = x;
        for (size_t b = static_cast<size_t>(size.width); b-- > 0;)  // an empty column: where the next starts
            binStart_[b] = std::min(binStart_[b], binStart_[b + 1]);
        filling_ = -1;
        rowsFilled_ = 0;
        y_ = 0;
    }
    void addRow(const unsigned char* row) {
        const int target = static_cast<int>(static_cast<double>(y_++) * size_.height / rows_);
        if (target != filling_) {
            flush();
            filling_ = target;
        }
        ++rowsFilled_;
        const size_t stride = static_cast<size_t>(stride_);
        for (size_t b = 0; b + 1 < binStart_.size(); ++b) {
            const size_t from = static_cast<size_t>(binStart_[b]), to = static_cast<size_t>(binStart_[b + 1]);
            if (channels_ == 1) {
                std::uint64_t sum = 0;
                for (size_t x = from; x < to; ++x) sum += row[x * stride];
                sums_[b] += sum;
                continue;
            }
            std::uint64_t sum[3] = {0, 0, 0};
            for (size_t x = from; x < to; ++x)
                for (size_t c = 0; c < 3; ++c) sum[c] += row[x * stride + c];
            for (size_t c = 0; c < 3; ++c) sums_[b * 3 + c] += sum[c];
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
                const double n = static_cast<double>(rowsFilled_) *
                                 (binStart_[static_cast<size_t>(x) + 1] - binStart_[static_cast<size_t>(x)]);
                // RGB in the file, BGR in the image.
                const int to = channels_ == 3 ? 2 - c : c;
                out[static_cast<size_t>(x) * channels_ + to] =
                    cv::saturate_cast<unsigned char>(n > 0 ? static_cast<double>(sums_[k]) / n : 0.0);
            }
        std::fill(sums_.begin(), sums_.end(), 0);
        rowsFilled_ = 0;
    }

    cv::Size size_;
    int rows_ = 0, stride_ = 1, channels_ = 1;
    std::vector<std::uint64_t> sums_;  // the overview row being filled, per channel
    std::vector<int> binStart_;        // the first column of the image in each overview column
    cv::Mat overview_;
    int filling_ = -1;    // the overview row the sums are for
    int rowsFilled_ = 0;  // the image's rows in those sums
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
