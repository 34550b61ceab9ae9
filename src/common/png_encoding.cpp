#include "common/png_encoding.h"

#include "common/band_output.h"
#include "common/image_codecs.h"
#include "common/run_files.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <limits>

#include <opencv2/imgcodecs.hpp>

namespace unroll {

namespace {

// PNG's own limit on rows and columns.
constexpr png_uint_32 kPngMostPixels = 0x7fffffffu;

// Bytes a band writer gathers before it passes them to its file.
constexpr size_t kFileChunkBytes = size_t{1} << 20;

// Where the encoder's bytes go: a buffer, passed on to `file` (when there is one) a chunk
// at a time.
struct Output {
    std::vector<unsigned char>* bytes;
    std::string error;
    ReplacingFile* file = nullptr;
    std::string failedWrite;  // why the file took no more bytes
};

bool passOn(Output& out, std::string& why) {
    if (out.file == nullptr || out.bytes->empty()) return true;
    const bool written = out.file->write(out.bytes->data(), out.bytes->size(), why);
    out.bytes->clear();
    return written;
}

void writeBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Output*>(png_get_io_ptr(png));
    out->bytes->insert(out->bytes->end(), data, data + length);
    if (out->file == nullptr || out->bytes->size() < kFileChunkBytes) return;
    // No object with a destructor may live here: png_error leaves by longjmp.
    if (!passOn(*out, out->failedWrite)) png_error(png, "the file took no more bytes");
}

void flushNothing(png_structp) {}

void onError(png_structp png, png_const_charp message) {
    auto* out = static_cast<Output*>(png_get_io_ptr(png));
    if (out != nullptr) out->error = out->failedWrite.empty() ? std::string(message) : out->failedWrite;
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// The encoder's settings and header, shared by the whole-image encoding and the band
// writer so that both give the same bytes: OpenCV's encoder, tuned for speed, when given
// no parameters, with the row and column limits raised.
void startImage(png_structp png, png_infop info, Output& out, int cols, int rows, int type) {
    png_set_write_fn(png, &out, writeBytes, flushNothing);
    png_set_user_limits(png, kPngMostPixels, kPngMostPixels);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_compression_strategy(png, Z_RLE);
    const int channels = CV_MAT_CN(type);
    const int colour = channels == 1 ? PNG_COLOR_TYPE_GRAY
                       : channels == 3 ? PNG_COLOR_TYPE_RGB
                                       : PNG_COLOR_TYPE_RGBA;
    png_set_IHDR(png, info, static_cast<png_uint_32>(cols), static_cast<png_uint_32>(rows),
                 CV_MAT_DEPTH(type) == CV_8U ? 8 : 16, colour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    if (CV_MAT_DEPTH(type) == CV_16U) png_set_swap(png);
}

// A libpng encoder and its header; false (nothing to destroy) when libpng cannot start.
bool createEncoder(png_structp& png, png_infop& info, Output& out) {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (png == nullptr) {
        out.error = "cannot start the PNG encoder";
        return false;
    }
    info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        out.error = "cannot start the PNG encoder";
        return false;
    }
    return true;
}

// The encoding itself; no C++ object with a destructor may live across the longjmp.
bool encode(const cv::Mat& image, Output& out, png_bytepp rows) {
    png_structp png = nullptr;
    png_infop info = nullptr;
    if (!createEncoder(png, info, out)) return false;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    startImage(png, info, out, image.cols, image.rows, image.type());
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The band writer's steps, each under its own longjmp target; false when libpng stopped
// (the reason in the output's error).
bool startRaw(png_structp png, png_infop info, Output& out, int cols, int rows, int type) {
    if (setjmp(png_jmpbuf(png))) return false;
    startImage(png, info, out, cols, rows, type);
    return true;
}

bool writeRowsRaw(png_structp png, const cv::Mat& rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (int r = 0; r < rows.rows; ++r) png_write_row(png, rows.ptr(r));
    return true;
}

bool endRaw(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, info);
    return true;
}

class PngBandWriter : public BandWriter {
public:
    PngBandWriter(int cols, int rows, int type) : cols_(cols), rows_(rows), type_(type) {
        out_.bytes = &bytes_;
        out_.file = &file_;
    }
    ~PngBandWriter() override {
        if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    }

    bool open(const std::string& path, std::string& why) {
        if (!file_.open(path, why)) return false;
        if (!createEncoder(png_, info_, out_)) return broken(why);
        if (!startRaw(png_, info_, out_, cols_, rows_, type_)) return broken(why);
        return true;
    }

    bool writeRows(const cv::Mat& rows, std::string& why) override {
        if (unusable_) {
            why = "cannot write it (an earlier write failed)";
            return false;
        }
        if (rows.empty()) return true;
        if (rows.cols != cols_ || rows.type() != type_ || rows.rows > rows_ - written_) {
            unusable_ = true;
            why = "cannot encode the image (rows of " + std::to_string(rows.cols) +
                  " columns or of another type, or past the image's " + std::to_string(rows_) +
                  " rows)";
            return false;
        }
        if (!writeRowsRaw(png_, rows)) return broken(why);
        written_ += rows.rows;
        return true;
    }

    bool finish(std::string& why) override {
        if (unusable_ || written_ != rows_) {
            unusable_ = true;
            why = "cannot encode the image (" + std::to_string(written_) + " of its " +
                  std::to_string(rows_) + " rows written)";
            return false;
        }
        if (!endRaw(png_, info_)) return broken(why);
        png_destroy_write_struct(&png_, &info_);
        png_ = nullptr;
        unusable_ = true;
        return passOn(out_, why) && file_.commit(why);
    }

private:
    bool broken(std::string& why) {
        unusable_ = true;
        // A write that failed says so in its own words; libpng's are the encoder's.
        why = out_.error.rfind("cannot ", 0) == 0 ? out_.error : "cannot encode the image (" + out_.error + ")";
        return false;
    }

    int cols_, rows_, type_;
    int written_ = 0;
    bool unusable_ = false;
    std::vector<unsigned char> bytes_;
    Output out_;
    ReplacingFile file_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

}  // namespace

bool encodePngUnlimited(const cv::Mat& image, std::vector<unsigned char>& png, std::string& why) {
    const int type = image.type();
    const bool ours = type == CV_8UC1 || type == CV_8UC3 || type == CV_8UC4 || type == CV_16UC1;
    if (!ours || image.empty()) {
        bool encoded = false;
        try {
            encoded = encodeImage(".png", image, png);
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
    Output out;
    out.bytes = &png;
    if (!encode(image, out, rows.data())) {
        why = "cannot encode the image (" + out.error + ")";
        png.clear();
        return false;
    }
    return true;
}

std::unique_ptr<BandWriter> openPngBandWriter(const std::string& path, int cols, int rows,
                                              int type, std::string& why) {
    if (type != CV_8UC1 && type != CV_8UC3 && type != CV_8UC4) {
        why = "cannot encode the image (a band writer takes 8-bit grey, BGR or BGRA)";
        return nullptr;
    }
    if (cols <= 0 || rows <= 0) {
        why = "cannot encode the image (" + std::to_string(cols) + " x " + std::to_string(rows) +
              " pixels)";
        return nullptr;
    }
    auto writer = std::make_unique<PngBandWriter>(cols, rows, type);
    if (!writer->open(path, why)) return nullptr;
    return writer;
}

}  // namespace unroll
