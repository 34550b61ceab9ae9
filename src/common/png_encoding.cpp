#include "common/png_encoding.h"

#include "common/band_output.h"
#include "common/image_codecs.h"
#include "common/run_files.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <utility>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

namespace unroll {

namespace {

// PNG's own limit on rows and columns.
constexpr png_uint_32 kPngMostPixels = 0x7fffffffu;

// Bytes of the stream a band writer gathers into each IDAT chunk it writes.
constexpr size_t kFileChunkBytes = size_t{1} << 20;

// Where the encoder's bytes go, and why it stopped.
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

// The encoder's settings and header: OpenCV's encoder, tuned for speed, when given no
// parameters, with the row and column limits raised.
void setEncoding(png_structp png, Output& out) {
    png_set_write_fn(png, &out, writeBytes, flushNothing);
    png_set_user_limits(png, kPngMostPixels, kPngMostPixels);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_compression_strategy(png, Z_RLE);
}

// PNG's colour type of an image of 1 (grey), 3 (BGR) or 4 (BGRA) channels.
int pngColourType(int channels) {
    return channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
}

void startImage(png_structp png, png_infop info, Output& out, int cols, int rows, int type) {
    setEncoding(png, out);
    png_set_IHDR(png, info, static_cast<png_uint_32>(cols), static_cast<png_uint_32>(rows),
                 CV_MAT_DEPTH(type) == CV_8U ? 8 : 16, pngColourType(CV_MAT_CN(type)), PNG_INTERLACE_NONE,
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

// A palette PNG's colours and their alphas.
struct Palette {
    const png_color* colours = nullptr;
    const png_byte* alphas = nullptr;
    int entries = 0;
};

// The encoding itself, of `image` or (with a palette) of its indices into the palette; no
// C++ object with a destructor may live across the longjmp.
bool encode(const cv::Mat& image, Output& out, png_bytepp rows, const Palette* palette = nullptr) {
    png_structp png = nullptr;
    png_infop info = nullptr;
    if (!createEncoder(png, info, out)) return false;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    if (palette == nullptr) {
        startImage(png, info, out, image.cols, image.rows, image.type());
    } else {
        setEncoding(png, out);
        png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows), 8,
                     PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(png, info, palette->colours, palette->entries);
        png_set_tRNS(png, info, palette->alphas, palette->entries, nullptr);
        png_write_info(png, info);
    }
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// What a band writer refuses.
bool rowsFit(const cv::Mat& rows, int cols, int type, int rowsLeft, std::string& why) {
    if (rows.cols == cols && rows.type() == type && rows.rows <= rowsLeft) return true;
    why = "cannot encode the image (rows of " + std::to_string(rows.cols) +
          " columns or of another type, or past the image's rows)";
    return false;
}

bool earlierWriteFailed(std::string& why) {
    why = "cannot write it (an earlier write failed)";
    return false;
}

// Whether a writer can finish: usable, every row written. Either way it is unusable after.
bool readyToFinish(int written, int rows, bool& unusable, std::string& why) {
    const bool ready = !unusable && written == rows;
    unusable = true;
    if (!ready)
        why = "cannot encode the image (" + std::to_string(written) + " of its " + std::to_string(rows) +
              " rows written)";
    return ready;
}

bool writerTakes(int cols, int rows, int type, std::string& why) {
    if (type != CV_8UC1 && type != CV_8UC3 && type != CV_8UC4) {
        why = "cannot encode the image (a band writer takes 8-bit grey, BGR or BGRA)";
        return false;
    }
    if (cols <= 0 || rows <= 0 || static_cast<png_uint_32>(cols) > kPngMostPixels ||
        static_cast<png_uint_32>(rows) > kPngMostPixels) {
        why = "cannot encode the image (" + std::to_string(cols) + " x " + std::to_string(rows) +
              " pixels)";
        return false;
    }
    return true;
}

// Row `row` of `cols` pixels of `channels` (grey, BGR or BGRA) as PNG's filter type Sub
// makes it, in PNG's channel order (RGB, RGBA): the filter's byte, then each byte less the
// byte one pixel before it (0 before the first pixel).
void subFilterRow(const unsigned char* row, int cols, int channels, unsigned char* out) {
    out[0] = PNG_FILTER_VALUE_SUB;
    unsigned char* o = out + 1;
    if (channels == 1) {
        o[0] = row[0];
        for (int x = 1; x < cols; ++x) o[x] = static_cast<unsigned char>(row[x] - row[x - 1]);
        return;
    }
    const int n = channels;
    for (int c = 0; c < n; ++c) o[c] = row[c < 3 ? 2 - c : c];
    for (int x = 1; x < cols; ++x) {
        const unsigned char* p = row + x * n;
        unsigned char* q = o + x * n;
        q[0] = static_cast<unsigned char>(p[2] - p[2 - n]);
        q[1] = static_cast<unsigned char>(p[1] - p[1 - n]);
        q[2] = static_cast<unsigned char>(p[0] - p[-n]);
        if (n == 4) q[3] = static_cast<unsigned char>(p[3] - p[3 - n]);
    }
}

void putBigEndian(std::vector<unsigned char>& out, std::uint32_t value) {
    const unsigned char bytes[] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                   static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

// PNG's chunk `type` of the bytes `parts` (length, type, data, CRC) at the end of `out`.
void appendChunk(std::vector<unsigned char>& out, const char* type,
                 std::initializer_list<std::pair<const unsigned char*, size_t>> parts) {
    size_t length = 0;
    for (const auto& part : parts) length += part.second;
    putBigEndian(out, static_cast<std::uint32_t>(length));
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    for (const auto& part : parts) out.insert(out.end(), part.first, part.first + part.second);
    const uLong crc = crc32(0L, out.data() + typeAt, static_cast<uInt>(out.size() - typeAt));
    putBigEndian(out, static_cast<std::uint32_t>(crc));
}

// The zlib stream's header: a 32 KiB window and the fastest level, as zlib writes it.
constexpr unsigned char kZlibHeader[] = {0x78, 0x01};
// The last block of the stream: empty, of fixed codes; then the stream's Adler-32.
constexpr unsigned char kLastEmptyBlock[] = {0x03, 0x00};

// The rows of a PNG stream are compressed in chunks of this many bytes of filtered rows
// (at least one row): small enough for a band to hold many, large enough that a chunk's
// own deflate blocks cost a fraction of a percent.
constexpr size_t kStreamChunkBytes = size_t{32} << 10;

size_t filteredLineBytes(int cols, int type) {
    return 1 + static_cast<size_t>(cols) * static_cast<size_t>(CV_MAT_CN(type));
}

// `rows`, a whole number of chunks of `chunkRows` rows (the last may be shorter), each
// compressed as a run of deflate blocks ending on a byte, appended to `band`.
void compressChunks(const cv::Mat& rows, int chunkRows, CompressedPngBand& band) {
    if (rows.rows <= 0) return;
    const int channels = rows.channels();
    const size_t lineBytes = filteredLineBytes(rows.cols, rows.type());
    std::vector<unsigned char> line(lineBytes);
    z_stream z{};
    // Raw deflate (the zlib header and checksum are the writer's), as libpng sets zlib.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_RLE) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream& z;
        ~End() { deflateEnd(&z); }
    } end{z};
    // Room for half the rows to start with (a mosaic deflates to about that), grown as
    // needed and trimmed to what was written: a band waiting for the writer holds only its
    // compressed bytes.
    const size_t start = band.deflated.size();
    band.deflated.resize(start + lineBytes * static_cast<size_t>(rows.rows) / 2 + 1024);
    z.next_out = band.deflated.data() + start;
    z.avail_out = static_cast<uInt>(std::min<size_t>(band.deflated.size() - start, UINT32_MAX));
    const auto pour = [&](int flush) {
        for (;;) {
            if (z.avail_out == 0) {
                const size_t used = band.deflated.size();
                band.deflated.resize(used + used / 2 + 64);
                z.next_out = band.deflated.data() + used;
                z.avail_out = static_cast<uInt>(std::min<size_t>(band.deflated.size() - used, UINT32_MAX));
            }
            deflate(&z, flush);
            // Done when the input is taken and, for a flush, the output had room to spare.
            if (z.avail_in == 0 && z.avail_out > 0) return;
        }
    };
    for (int r = 0; r < rows.rows; ++r) {
        subFilterRow(rows.ptr(r), rows.cols, channels, line.data());
        band.adler = adler32(band.adler, line.data(), static_cast<uInt>(lineBytes));
        z.next_in = line.data();
        z.avail_in = static_cast<uInt>(lineBytes);
        const bool chunkEnds = (r + 1) % chunkRows == 0 || r + 1 == rows.rows;
        pour(chunkEnds ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        if (chunkEnds && deflateReset(&z) != Z_OK) throw std::bad_alloc();
    }
    band.deflated.resize(static_cast<size_t>(z.next_out - band.deflated.data()));
    band.deflated.shrink_to_fit();
}

// `part`'s compressed bytes after `bytes`, and its filtered rows' Adler-32 after `adler`
// (the checksum of what `bytes` holds, of rows of `lineBytes`).
void appendCompressed(std::vector<unsigned char>& bytes, uLong& adler, const CompressedPngBand& part,
                      size_t lineBytes) {
    bytes.insert(bytes.end(), part.deflated.begin(), part.deflated.end());
    adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(static_cast<size_t>(part.rows) * lineBytes));
}

class CompressedBandWriter : public PngBandStream {
public:
    CompressedBandWriter(int cols, int rows, int type)
        : cols_(cols), rows_(rows), type_(type),
          chunkRows_(static_cast<int>(std::max<size_t>(1, kStreamChunkBytes / filteredLineBytes(cols, type)))) {}

    bool open(const std::string& path, std::string& why) {
        if (!file_.open(path, why)) return false;
        static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        std::vector<unsigned char> head(std::begin(kSignature), std::end(kSignature));
        std::vector<unsigned char> header;
        putBigEndian(header, static_cast<std::uint32_t>(cols_));
        putBigEndian(header, static_cast<std::uint32_t>(rows_));
        const auto colour = static_cast<unsigned char>(pngColourType(CV_MAT_CN(type_)));
        // 8 bits a sample, deflate, adaptive filtering, no interlacing.
        for (unsigned char byte : {static_cast<unsigned char>(8), colour, static_cast<unsigned char>(0),
                                   static_cast<unsigned char>(0), static_cast<unsigned char>(0)})
            header.push_back(byte);
        appendChunk(head, "IHDR", {{header.data(), header.size()}});
        idat_.assign(std::begin(kZlibHeader), std::end(kZlibHeader));
        return file_.write(head.data(), head.size(), why);
    }

    CompressedPngBand compress(const cv::Mat& rows, int firstRow) const override {
        return compressInGroups(rows, firstRow, 1);
    }

    bool writeRows(const cv::Mat& rows, std::string& why) override {
        // Nothing compressed ahead: the band's chunks in groups side by side on the workers.
        if (unusable_ || rows.empty() || !rowsFit(rows, cols_, type_, rows_ - written_, why))
            return writeRows(rows, CompressedPngBand(), why);
        return writeRows(rows, compressInGroups(rows, written_, 4 * cv::getNumThreads()), why);
    }

    bool writeRows(const cv::Mat& rows, const CompressedPngBand& ahead, std::string& why) override {
        if (unusable_) return earlierWriteFailed(why);
        if (rows.empty()) return true;
        if (!rowsFit(rows, cols_, type_, rows_ - written_, why)) return broken();
        const int first = written_, end = written_ + rows.rows;
        const cv::Range whole = wholeChunks(first, end);
        CompressedPngBand here;
        const CompressedPngBand* chunks = &ahead;
        if (ahead.type < 0) {
            here = compress(rows, first);
            chunks = &here;
        } else if (ahead.cols != cols_ || ahead.type != type_ || ahead.firstRow != whole.start ||
                   ahead.rows != whole.size()) {
            why = "cannot encode the image (chunks compressed for other rows)";
            return broken();
        }
        // The rows before the whole chunks go on with the chunk that the bands before began,
        // written once they end it.
        const int chunkEnd = std::min((first + chunkRows_ - 1) / chunkRows_ * chunkRows_, rows_);
        const int head = std::min(chunkEnd, end);
        if (head > first) pending_.push_back(rows.rowRange(0, head - first).clone());
        if (head == chunkEnd && !writePending(why)) return false;
        if (!writeDeflated(*chunks, why)) return false;
        if (whole.end < end) pending_.push_back(rows.rowRange(whole.end - first, rows.rows).clone());
        written_ = end;
        return true;
    }

    bool finish(std::string& why) override {
        if (!readyToFinish(written_, rows_, unusable_, why)) return false;
        idat_.insert(idat_.end(), std::begin(kLastEmptyBlock), std::end(kLastEmptyBlock));
        putBigEndian(idat_, static_cast<std::uint32_t>(adler_));
        if (!writeIdat(idat_.size(), why)) return false;
        std::vector<unsigned char> end;
        appendChunk(end, "IEND", {});
        return file_.write(end.data(), end.size(), why) && file_.commit(why);
    }

private:
    // The whole chunks within the band, compressed in up to `most` groups side by side on
    // the worker threads and joined in order.
    CompressedPngBand compressInGroups(const cv::Mat& rows, int firstRow, int most) const {
        CompressedPngBand band;
        band.cols = rows.cols;
        band.type = rows.type();
        const cv::Range whole = wholeChunks(firstRow, firstRow + rows.rows);
        band.firstRow = whole.start;
        band.rows = whole.size();
        if (rows.cols != cols_ || rows.type() != type_ || whole.empty()) return band;
        const int chunks = (whole.size() + chunkRows_ - 1) / chunkRows_;
        const int groups = std::clamp(most, 1, chunks);
        if (groups == 1) {
            compressChunks(rows.rowRange(whole.start - firstRow, whole.end - firstRow), chunkRows_, band);
            return band;
        }
        std::vector<CompressedPngBand> parts(static_cast<size_t>(groups));
        cv::parallel_for_(cv::Range(0, groups), [&](const cv::Range& range) {
            for (int g = range.start; g < range.end; ++g) {
                const int from = whole.start + chunks * g / groups * chunkRows_;
                const int to = std::min(whole.end, whole.start + chunks * (g + 1) / groups * chunkRows_);
                compressChunks(rows.rowRange(from - firstRow, to - firstRow), chunkRows_, parts[static_cast<size_t>(g)]);
                parts[static_cast<size_t>(g)].rows = to - from;
            }
        });
        const size_t lineBytes = filteredLineBytes(cols_, type_);
        size_t total = 0;
        for (const CompressedPngBand& part : parts) total += part.deflated.size();
        band.deflated.reserve(total);
        uLong adler = band.adler;
        for (const CompressedPngBand& part : parts) appendCompressed(band.deflated, adler, part, lineBytes);
        band.adler = adler;
        return band;
    }

    // The rows of the whole chunks within rows [first, end) of the image.
    cv::Range wholeChunks(int first, int end) const {
        const int start = std::min((first + chunkRows_ - 1) / chunkRows_ * chunkRows_, end);
        const int stop = end >= rows_ ? end : end / chunkRows_ * chunkRows_;
        return {start, std::max(start, stop)};
    }

    // The rows held of the chunk that straddles two bands, compressed once it is whole.
    bool writePending(std::string& why) {
        if (pending_.empty()) return true;
        cv::Mat chunk;
        cv::vconcat(pending_, chunk);
        pending_.clear();
        CompressedPngBand band;
        band.cols = cols_;
        band.type = type_;
        band.rows = chunk.rows;
        compressChunks(chunk, chunkRows_, band);
        return writeDeflated(band, why);
    }

    // The stream's bytes go out in IDAT chunks of a file chunk each, whatever the bands, so
    // that the file's bytes do not depend on them.
    bool writeDeflated(const CompressedPngBand& band, std::string& why) {
        appendCompressed(idat_, adler_, band, filteredLineBytes(cols_, type_));
        return writeIdat(kFileChunkBytes, why);
    }

    // IDAT chunks of `size` bytes of the stream while it holds that many.
    bool writeIdat(size_t size, std::string& why) {
        size_t at = 0;
        std::vector<unsigned char> chunks;
        for (; idat_.size() - at >= size && idat_.size() > at; at += size)
            appendChunk(chunks, "IDAT", {{idat_.data() + at, size}});
        idat_.erase(idat_.begin(), idat_.begin() + static_cast<long>(at));
        if (!chunks.empty() && !file_.write(chunks.data(), chunks.size(), why)) return broken();
        return true;
    }

    bool broken() {
        unusable_ = true;
        return false;
    }

    int cols_, rows_, type_;
    int chunkRows_;
    int written_ = 0;
    std::vector<cv::Mat> pending_;  // the rows of the chunk begun, less than a chunk
    std::vector<unsigned char> idat_;  // the zlib stream's bytes not yet in an IDAT chunk
    bool unusable_ = false;
    uLong adler_ = 1;
    ReplacingFile file_;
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

bool encodePngIndexed(const cv::Mat& indices, const std::vector<cv::Vec4b>& palette, std::vector<unsigned char>& png,
                      std::string& why) {
    double most = 0;
    if (indices.type() == CV_8UC1 && !indices.empty()) cv::minMaxLoc(indices, nullptr, &most);
    if (indices.type() != CV_8UC1 || indices.empty() || palette.empty() || palette.size() > 256 ||
        most >= static_cast<double>(palette.size())) {
        why = "cannot encode the image (indices of 8 bits into a palette of 1 to 256 colours)";
        return false;
    }
    std::vector<png_color> colours;
    std::vector<png_byte> alphas;
    for (const cv::Vec4b& entry : palette) {
        colours.push_back({entry[2], entry[1], entry[0]});
        alphas.push_back(entry[3]);
    }
    std::vector<png_bytep> rows(static_cast<size_t>(indices.rows));
    for (int r = 0; r < indices.rows; ++r) rows[static_cast<size_t>(r)] = const_cast<png_bytep>(indices.ptr(r));
    png.clear();
    Output out;
    out.bytes = &png;
    const Palette entries{colours.data(), alphas.data(), static_cast<int>(palette.size())};
    if (!encode(indices, out, rows.data(), &entries)) {
        why = "cannot encode the image (" + out.error + ")";
        png.clear();
        return false;
    }
    return true;
}

std::unique_ptr<PngBandStream> openPngBandStream(const std::string& path, int cols, int rows, int type,
                                                 std::string& why) {
    if (!writerTakes(cols, rows, type, why)) return nullptr;
    auto writer = std::make_unique<CompressedBandWriter>(cols, rows, type);
    if (!writer->open(path, why)) return nullptr;
    return writer;
}

}  // namespace unroll
