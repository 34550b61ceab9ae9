#include "common/png_encoding.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <limits>

#include <opencv2/imgcodecs.hpp>

namespace unroll {

namespace {

// PNG's own limit on rows and columns.
constexpr png_uint_32 kPngMostPixels = 0x7fffffffu;

struct Output {
    std::vector<unsigned char>* bytes;
    std::string error;
};

void writeBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Output*>(png_get_io_ptr(png));
    out->bytes->insert(out->bytes->end(), data, data + length);
}

void flushNothing(png_structp) {}

void onError(png_structp png, png_const_charp message) {
    auto* out = static_cast<Output*>(png_get_io_ptr(png));
    if (out != nullptr) out->error = message;
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// The encoding itself; no C++ object with a destructor may live across the longjmp.
bool encode(const cv::Mat& image, Output& out, png_bytepp rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (png == nullptr) {
        out.error = "cannot start the PNG encoder";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        out.error = "cannot start the PNG encoder";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, writeBytes, flushNothing);
    png_set_user_limits(png, kPngMostPixels, kPngMostPixels);
    // OpenCV's encoder, tuned for speed, when given no parameters.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_compression_strategy(png, Z_RLE);
    const int channels = image.channels();
    const int colour = channels == 1 ? PNG_COLOR_TYPE_GRAY
                       : channels == 3 ? PNG_COLOR_TYPE_RGB
                                       : PNG_COLOR_TYPE_RGBA;
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols),
                 static_cast<png_uint_32>(image.rows), image.depth() == CV_8U ? 8 : 16, colour,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    if (image.depth() == CV_16U) png_set_swap(png);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool encodePngUnlimited(const cv::Mat& image, std::vector<unsigned char>& png, std::string& why) {
    const int type = image.type();
    const bool ours = type == CV_8UC1 || type == CV_8UC3 || type == CV_8UC4 || type == CV_16UC1;
    if (!ours || image.empty()) {
        bool encoded = false;
        try {
            encoded = cv::imencode(".png", image, png);
        } catch (const cv::Exception& error) {
            why = std::string("cannot encode the image (") + error.what() + ")";
            return false;
        }
        if (!encoded) why = "cannot encode the image";
        return encoded;
    }
    std::vector<png_bytep> rows(static_cast<size_t>(image.rows));
    for (int r = 0; r < image.rows; ++r) rows[static_cast<size_t>(r)] = const_cast<png_bytep>(image.ptr(r));
    png.clear();
    Output out{&png, std::string()};
    if (!encode(image, out, rows.data())) {
        why = "cannot encode the image (" + out.error + ")";
        png.clear();
        return false;
    }
    return true;
}

}  // namespace unroll
