#include "common/tiff_output.h"

#include <libdeflate.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "common/deflate_rows.h"
#include "common/run_files.h"
#include "common/threads.h"

namespace unroll {

namespace {

// Pixels per centimetre in one pixel per unit of these.
constexpr double kCentimetresPerMetre = 100.0;
constexpr double kMillimetresPerCentimetre = 10.0;
// The longest unit name the description carries.
constexpr size_t kUnitNameLength = 32;
// What the description starts with, and the program named in the Software tag.
constexpr char kDescriptionStart[] = "unroll mosaic";
constexpr char kSoftware[] = "unroll";
// TIFF's tiles are a multiple of this many pixels each way; the largest written.
constexpr int kTileStep = 16;
constexpr int kLargestTile = 4096;
// libdeflate's slowest and smallest level.
constexpr int kMostDeflateLevel = 12;
// The longest message of libtiff kept, in bytes.
constexpr size_t kMessageLength = 512;

// ---- libtiff's messages ----------------------------------------------------------------
// libtiff says what went wrong through handlers. Each handle of a writer gets its own,
// which keeps the first error for the writer's reason; the process-wide ones, installed
// once, keep what comes without a handle for the writer working on the calling thread, so
// that libtiff never prints by itself.

std::string formatMessage(const char* format, va_list args) {
    char text[kMessageLength];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

// The first error of a writer's handles, into the string at `messages`.
int keepError(TIFF*, void* messages, const char*, const char* format, va_list args) {
    auto* first = static_cast<std::string*>(messages);
    if (first != nullptr && first->empty()) *first = formatMessage(format, args);
    return 1;
}
int dropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Where the process-wide handler puts an error raised on this thread.
thread_local std::string* threadMessages = nullptr;

void keepThreadError(const char*, const char* format, va_list args) {
    if (threadMessages != nullptr && threadMessages->empty())
        *threadMessages = formatMessage(format, args);
}

void installQuietHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(keepThreadError);
        TIFFSetWarningHandler(nullptr);
    });
}

// Sends the errors libtiff raises on this thread without a handle to `messages` while it
// lives.
class ThreadMessages {
public:
    explicit ThreadMessages(std::string& messages) : previous_(threadMessages) {
        threadMessages = &messages;
    }
    ~ThreadMessages() { threadMessages = previous_; }
    ThreadMessages(const ThreadMessages&) = delete;
    ThreadMessages& operator=(const ThreadMessages&) = delete;

private:
    std::string* previous_;
};

// Opens `file` with libtiff in `mode`, its errors kept in `messages`.
TIFF* openWithMessages(const std::string& file, const char* mode, int fd, std::string& messages) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropWarning, nullptr);
    TIFF* tiff = fd >= 0 ? TIFFFdOpenExt(fd, file.c_str(), mode, options)
                         : TIFFOpenExt(file.c_str(), mode, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

// ---- the layout -----------------------------------------------------------------------

// The photometric interpretation and extra samples of 1, 3 or 4 channels.
void setPixelTags(TIFF* tiff, int channels) {
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (channels == 4) {
        const uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, alpha);
    }
}

void setCompressionTags(TIFF* tiff, const TiffPyramidOptions& options) {
    switch (options.compression) {
        case TiffCompression::None:
            TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
            return;
        case TiffCompression::Lzw:
            TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
            break;
        case TiffCompression::Deflate:
            TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
            TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, options.deflateLevel);
            break;
    }
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, options.predictor ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
}

uint16_t tiffUnit(TiffResolution::Unit unit) {
    switch (unit) {
        case TiffResolution::Unit::Inch: return RESUNIT_INCH;
        case TiffResolution::Unit::Centimetre: return RESUNIT_CENTIMETER;
        case TiffResolution::Unit::None: break;
    }
    return RESUNIT_NONE;
}

// Every tag of one level: `size` of the full-size `level0`, scaled as the level is.
void setLevelTags(TIFF* tiff, cv::Size size, cv::Size level0, int channels,
                  const TiffResolution& resolution, const TiffPyramidOptions& options) {
    const int tileWidth = levelTileWidth(size.width, options.tileSize);
    const bool reduced = size != level0;
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, reduced ? FILETYPE_REDUCEDIMAGE : 0);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(size.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(size.height));
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(tileWidth));
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, static_cast<uint32_t>(options.tileSize));
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    setPixelTags(tiff, channels);
    setCompressionTags(tiff, options);
    TIFFSetField(tiff, TIFFTAG_SOFTWARE, kSoftware);
    if (resolution.given) {
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, tiffUnit(resolution.unit));
        const double across = static_cast<double>(size.width) / level0.width;
        const double down = static_cast<double>(size.height) / level0.height;
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(resolution.x * across));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(resolution.y * down));
    }
}

// n / 2 rounded up, for any n of an int.
int halfRoundedUp(int n) { return n / 2 + n % 2; }

uint64_t tilesOf(cv::Size size, int tileSize) {
    const auto up = [](int n, int step) { return (static_cast<uint64_t>(n) + step - 1) / step; };
    return up(size.width, levelTileWidth(size.width, tileSize)) * up(size.height, tileSize);
}

// Copies `source` into `target` (same size), swapping the first and third channels of a
// 3- or 4-channel image: OpenCV's BGR(A) into TIFF's RGB(A).
void copySwappingRedBlue(const cv::Mat& source, cv::Mat target) {
    static const int threeChannels[] = {0, 2, 1, 1, 2, 0};
    static const int fourChannels[] = {0, 2, 1, 1, 2, 0, 3, 3};
    if (source.channels() == 3)
        cv::mixChannels(&source, 1, &target, 1, threeChannels, 3);
    else if (source.channels() == 4)
        cv::mixChannels(&source, 1, &target, 1, fourChannels, 4);
    else
        source.copyTo(target);
}

// ---- the tiles encoded here ------------------------------------------------------------

// TIFF's horizontal differencing (predictor 2) of 8-bit samples, in place: each sample
// less the one a pixel before it in its row; the first pixel of a row stays.
void differenceRows(cv::Mat& tile) {
    const int channels = tile.channels();
    const int rowBytes = tile.cols * channels;
    for (int y = 0; y < tile.rows; ++y) {
        uchar* row = tile.ptr<uchar>(y);
        for (int i = rowBytes - 1; i >= channels; --i) row[i] = static_cast<uchar>(row[i] - row[i - channels]);
    }
}

// The calling thread's libdeflate compressor at `level`, kept for the thread's life: a
// writer's worker threads are OpenCV's, which stay.
libdeflate_compressor* compressorOfThread(int level) {
    struct Held {
        libdeflate_compressor* compressor = nullptr;
        int level = -1;
        ~Held() { libdeflate_free_compressor(compressor); }
    };
    thread_local Held held;
    if (held.level != level) {
        libdeflate_free_compressor(held.compressor);
        held.compressor = libdeflate_alloc_compressor(level);
        held.level = held.compressor != nullptr ? level : -1;
    }
    return held.compressor;
}

// `tile` (contiguous) as a zlib stream, TIFF's deflate; false when it cannot.
bool deflateZlib(const cv::Mat& tile, int level, std::vector<unsigned char>& out) {
    libdeflate_compressor* compressor = compressorOfThread(level);
    if (compressor == nullptr) return false;
    const size_t bytes = tile.total() * tile.elemSize();
    out.resize(libdeflate_zlib_compress_bound(compressor, bytes));
    const size_t size = libdeflate_zlib_compress(compressor, tile.data, bytes, out.data(), out.size());
    out.resize(size);
    return size > 0;
}

// ---- the writer -----------------------------------------------------------------------

class TiffPyramidWriter : public BandWriter {
public:
    TiffPyramidWriter(const std::string& path, cv::Size size, int type, const PixelScale& scale,
                      const TiffPyramidOptions& options)
        : path_(path), type_(type), options_(options), resolution_(tiffResolution(scale)),
          description_(tiffDescription(scale)) {
        for (const cv::Size levelSize : pyramidLevelSizes(size, options.tileSize)) {
            levels_.emplace_back();
            levels_.back().size = levelSize;
        }
    }
    ~TiffPyramidWriter() override { discard(); }
    TiffPyramidWriter(const TiffPyramidWriter&) = delete;
    TiffPyramidWriter& operator=(const TiffPyramidWriter&) = delete;

    // Makes the level files and their buffers; false, with the reason, when it cannot.
    bool open(std::string& why);
    bool writeRows(const cv::Mat& rows, std::string& why) override;
    bool finish(std::string& why) override;

private:
    struct Level {
        cv::Size size;
        TIFF* tiff = nullptr;
        std::string temporary;  // the level's file until finish; level 0's becomes the image
        cv::Mat band;           // one row of tiles, in TIFF's channel order
        int bandRows = 0;       // rows of `band` filled
        int bandTop = 0;        // the level's row that `band` starts at
    };

    bool usable(std::string& why) const;
    bool pushRows(size_t level, const cv::Mat& rows, std::string& why);
    bool flushBand(size_t level, std::string& why);
    void cutTile(const Level& level, int x, cv::Mat& tile) const;
    void encodeTiles(const Level& level, int tileWidth, int across);
    bool appendLevel(size_t level, std::string& why);
    // Gives up: removes every file, keeps `why` for what follows, and returns false.
    bool fail(std::string& why, const std::string& reason);
    // Gives up for what libtiff said and the system's error (errno, when set).
    bool failInLibrary(std::string& why);
    void discard();
    int written() const { return levels_[0].bandTop + levels_[0].bandRows; }

    std::string path_;
    int type_;
    TiffPyramidOptions options_;
    TiffResolution resolution_;
    std::string description_;
    std::vector<Level> levels_;
    cv::Mat tile_;           // the buffer of a tile libtiff encodes
    std::vector<std::vector<unsigned char>> encoded_;  // a row of tiles encoded here
    std::string messages_;   // libtiff's first error
    std::string failure_;    // why the writer gave up, once it did
    bool finished_ = false;
};

bool TiffPyramidWriter::open(std::string& why) {
    installQuietHandlers();
    ThreadMessages threadMessages(messages_);
    const cv::Size level0 = levels_[0].size;
    for (const Level& level : levels_) {
        if (tilesOf(level.size, options_.tileSize) > UINT32_MAX) {
            why = "it would need " + std::to_string(tilesOf(level.size, options_.tileSize)) +
                  " tiles of " + std::to_string(options_.tileSize) +
                  " pixels, more than a TIFF can index";
            return false;
        }
    }
    try {
        for (Level& level : levels_)
            level.band = cv::Mat(options_.tileSize, level.size.width, type_, cv::Scalar::all(0));
        tile_ = cv::Mat(options_.tileSize, options_.tileSize, type_);
    } catch (const std::exception&) {
        why = "its buffer of one row of tiles does not fit in memory";
        return false;
    }
    const int channels = CV_MAT_CN(type_);
    for (size_t k = 0; k < levels_.size(); ++k) {
        Level& level = levels_[k];
        const int fd = createTemporaryBeside(path_, level.temporary, why);
        if (fd < 0) return fail(why, why);
        level.tiff = openWithMessages(level.temporary, "w8", fd, messages_);
        if (level.tiff == nullptr) {
            ::close(fd);
            return failInLibrary(why);
        }
        setLevelTags(level.tiff, level.size, level0, channels, resolution_, options_);
        if (k == 0) TIFFSetField(level.tiff, TIFFTAG_IMAGEDESCRIPTION, description_.c_str());
    }
    if (!messages_.empty()) return failInLibrary(why);
    return true;
}

bool TiffPyramidWriter::usable(std::string& why) const {
    if (!failure_.empty()) {
        why = "the writer gave up before: " + failure_;
        return false;
    }
    if (finished_) {
        why = "the image is already finished";
        return false;
    }
    return true;
}

bool TiffPyramidWriter::writeRows(const cv::Mat& rows, std::string& why) {
    if (!usable(why)) return false;
    const cv::Size size = levels_[0].size;
    if (rows.type() != type_)
        return fail(why, "rows of type " + cv::typeToString(rows.type()) + " for an image of type " +
                             cv::typeToString(type_));
    if (rows.cols != size.width)
        return fail(why, "rows " + std::to_string(rows.cols) + " pixels wide for an image " +
                             std::to_string(size.width) + " wide");
    if (rows.rows > size.height - written())
        return fail(why, std::to_string(rows.rows) + " more rows after " + std::to_string(written()) +
                             " would pass the image's height of " + std::to_string(size.height));
    ThreadMessages threadMessages(messages_);
    try {
        return pushRows(0, rows, why);
    } catch (const std::exception& e) {
        return fail(why, std::string("cannot write it (") + e.what() + ")");
    }
}

// Adds `rows` below what `level` holds, encoding each row of tiles once it is full or the
// level's last.
bool TiffPyramidWriter::pushRows(size_t k, const cv::Mat& rows, std::string& why) {
    for (int done = 0; done < rows.rows;) {
        Level& level = levels_[k];
        const int n = std::min(rows.rows - done, options_.tileSize - level.bandRows);
        const cv::Mat target = level.band.rowRange(level.bandRows, level.bandRows + n);
        if (k == 0)
            copySwappingRedBlue(rows.rowRange(done, done + n), target);
        else
            rows.rowRange(done, done + n).copyTo(target);
        level.bandRows += n;
        done += n;
        if (level.bandRows == options_.tileSize || level.bandTop + level.bandRows == level.size.height)
            if (!flushBand(k, why)) return false;
    }
    return true;
}

// Copies the tile of `level`'s band that starts at column `x` into `tile`, the padding
// beyond the level's right edge or last row zero.
void TiffPyramidWriter::cutTile(const Level& level, int x, cv::Mat& tile) const {
    const cv::Rect part(x, 0, std::min(tile.cols, level.size.width - x), level.bandRows);
    if (part.width < tile.cols || part.height < tile.rows) tile.setTo(cv::Scalar::all(0));
    level.band(part).copyTo(tile(cv::Rect(0, 0, part.width, part.height)));
}

// Encodes the tiles of `level`'s band, `across` of `tileWidth` pixels, into encoded_, on
// threads of their own (the rows may come from a thread beside OpenCV's busy workers):
// the tiles as they are, or differenced and deflated. Empty where a tile could not be
// encoded.
void TiffPyramidWriter::encodeTiles(const Level& level, int tileWidth, int across) {
    encoded_.resize(static_cast<size_t>(across));
    parallelOnOwnThreads(across, [&](int i) {
        cv::Mat tile(options_.tileSize, tileWidth, type_);
        std::vector<unsigned char>& out = encoded_[static_cast<size_t>(i)];
        cutTile(level, i * tileWidth, tile);
        if (options_.compression == TiffCompression::None) {
            out.assign(tile.data, tile.data + tile.total() * tile.elemSize());
            return;
        }
        if (options_.predictor) differenceRows(tile);
        if (!deflateZlib(tile, options_.deflateLevel, out)) out.clear();
    });
}

// Encodes the row of tiles `level` holds and hands its halved rows to the level below.
// libtiff encodes LZW itself, one tile after the other; the others are encoded on the
// worker threads and written as they are.
bool TiffPyramidWriter::flushBand(size_t k, std::string& why) {
    Level& level = levels_[k];
    const int tileWidth = levelTileWidth(level.size.width, options_.tileSize);
    const int across = level.size.width / tileWidth + (level.size.width % tileWidth != 0);
    const bool libraryEncodes = options_.compression == TiffCompression::Lzw;
    if (!libraryEncodes) encodeTiles(level, tileWidth, across);
    // The level's tile, contiguous in the buffer of the widest.
    cv::Mat tile(options_.tileSize, tileWidth, type_, tile_.data);
    const tmsize_t tileBytes = static_cast<tmsize_t>(tile.total() * tile.elemSize());
    for (int i = 0; i < across; ++i) {
        const uint32_t index = TIFFComputeTile(level.tiff, static_cast<uint32_t>(i * tileWidth),
                                               static_cast<uint32_t>(level.bandTop), 0, 0);
        errno = 0;
        if (libraryEncodes) {
            cutTile(level, i * tileWidth, tile);
            if (TIFFWriteEncodedTile(level.tiff, index, tile.data, tileBytes) != tileBytes)
                return failInLibrary(why);
            continue;
        }
        std::vector<unsigned char>& encoded = encoded_[static_cast<size_t>(i)];
        if (encoded.empty()) return fail(why, "cannot write it (a tile could not be compressed)");
        const tmsize_t size = static_cast<tmsize_t>(encoded.size());
        if (TIFFWriteRawTile(level.tiff, index, encoded.data(), size) != size) return failInLibrary(why);
    }
    const cv::Mat filled = level.band.rowRange(0, level.bandRows);
    level.bandTop += level.bandRows;
    level.bandRows = 0;
    if (k + 1 == levels_.size()) return true;
    return pushRows(k + 1, halveByMean(filled), why);
}

bool TiffPyramidWriter::finish(std::string& why) {
    if (!usable(why)) return false;
    if (written() != levels_[0].size.height)
        return fail(why, "only " + std::to_string(written()) + " of its " +
                             std::to_string(levels_[0].size.height) + " rows were written");
    ThreadMessages threadMessages(messages_);
    errno = 0;
    if (!TIFFWriteDirectory(levels_[0].tiff)) return failInLibrary(why);
    for (size_t k = 1; k < levels_.size(); ++k)
        if (!appendLevel(k, why)) return false;
    TIFFClose(levels_[0].tiff);
    levels_[0].tiff = nullptr;
    if (!messages_.empty()) return failInLibrary(why);
    const std::string temporary = levels_[0].temporary;
    levels_[0].temporary.clear();  // in place, or removed by the move that failed
    if (!putTemporaryInPlace(temporary, path_, why)) return fail(why, why);
    finished_ = true;
    return true;
}

// Closes the file of `level` and appends its tiles, as they are encoded, to the image as
// its next directory; its file goes.
bool TiffPyramidWriter::appendLevel(size_t k, std::string& why) {
    Level& level = levels_[k];
    errno = 0;
    const bool flushed = TIFFFlush(level.tiff) == 1;
    TIFFClose(level.tiff);
    level.tiff = nullptr;
    if (!flushed) return failInLibrary(why);
    // Read without mapping the file, which would count its pages as the process's memory.
    TIFF* reader = openWithMessages(level.temporary, "rm", -1, messages_);
    if (reader == nullptr) return failInLibrary(why);
    TIFF* image = levels_[0].tiff;
    setLevelTags(image, level.size, levels_[0].size, CV_MAT_CN(type_), resolution_, options_);
    uint64_t* byteCounts = nullptr;
    bool copied = TIFFGetField(reader, TIFFTAG_TILEBYTECOUNTS, &byteCounts) == 1;
    const uint32_t tiles = TIFFNumberOfTiles(reader);
    std::vector<unsigned char> raw;
    for (uint32_t t = 0; copied && t < tiles; ++t) {
        raw.resize(static_cast<size_t>(byteCounts[t]));
        const tmsize_t size = static_cast<tmsize_t>(raw.size());
        copied = TIFFReadRawTile(reader, t, raw.data(), size) == size &&
                 TIFFWriteRawTile(image, t, raw.data(), size) == size;
    }
    TIFFClose(reader);
    if (!copied || !TIFFWriteDirectory(image)) return failInLibrary(why);
    std::remove(level.temporary.c_str());
    level.temporary.clear();
    return true;
}

bool TiffPyramidWriter::failInLibrary(std::string& why) {
    const int error = errno;
    std::string reason = messages_.empty() ? std::string("libtiff failed") : messages_;
    if (error != 0) reason += std::string(": ") + std::strerror(error);
    return fail(why, "cannot write it (" + reason + ")");
}

bool TiffPyramidWriter::fail(std::string& why, const std::string& reason) {
    failure_ = reason;
    why = reason;
    discard();
    return false;
}

void TiffPyramidWriter::discard() {
    std::string ignored;
    ThreadMessages threadMessages(ignored);
    for (Level& level : levels_) {
        if (level.tiff != nullptr) TIFFClose(level.tiff);
        level.tiff = nullptr;
        if (!level.temporary.empty()) std::remove(level.temporary.c_str());
        level.temporary.clear();
        level.band.release();
    }
}

}  // namespace

int levelTileWidth(int levelWidth, int tileSize) {
    if (levelWidth >= tileSize) return tileSize;
    return (levelWidth / kTileStep + (levelWidth % kTileStep != 0)) * kTileStep;
}

std::vector<cv::Size> pyramidLevelSizes(cv::Size level0, int tileSize) {
    std::vector<cv::Size> sizes{level0};
    while (sizes.back().width > tileSize || sizes.back().height > tileSize) {
        const cv::Size above = sizes.back();
        sizes.emplace_back(halfRoundedUp(above.width), halfRoundedUp(above.height));
    }
    return sizes;
}

namespace {

// The means of the whole 2 x 2 blocks of two rows, `pairs` of them, of C channels.
template <int C>
void halveWholeBlocks(const uchar* top, const uchar* bottom, uchar* out, int pairs) {
    for (int x = 0; x < pairs; ++x, top += 2 * C, bottom += 2 * C, out += C)
        for (int c = 0; c < C; ++c) out[c] = static_cast<uchar>((top[c] + top[C + c] + bottom[c] + bottom[C + c] + 2) >> 2);
}

// The same for any number of channels; false when no specialised loop takes it.
bool halveWholeBlocks(int channels, const uchar* top, const uchar* bottom, uchar* out, int pairs) {
    switch (channels) {
    case 1: halveWholeBlocks<1>(top, bottom, out, pairs); return true;
    case 2: halveWholeBlocks<2>(top, bottom, out, pairs); return true;
    case 3: halveWholeBlocks<3>(top, bottom, out, pairs); return true;
    case 4: halveWholeBlocks<4>(top, bottom, out, pairs); return true;
    default: return false;
    }
}

}  // namespace

cv::Mat halveByMean(const cv::Mat& image) {
    const int channels = image.channels();
    cv::Mat half(halfRoundedUp(image.rows), halfRoundedUp(image.cols), image.type());
    for (int y = 0; y < half.rows; ++y) {
        const uchar* top = image.ptr<uchar>(2 * y);
        const uchar* bottom = 2 * y + 1 < image.rows ? image.ptr<uchar>(2 * y + 1) : nullptr;
        uchar* out = half.ptr<uchar>(y);
        // The whole blocks in one tight loop; the odd edges below.
        const int whole = bottom != nullptr && halveWholeBlocks(channels, top, bottom, out, image.cols / 2)
                              ? image.cols / 2
                              : 0;
        for (int x = whole; x < half.cols; ++x) {
            const int left = 2 * x * channels;
            const bool pair = 2 * x + 1 < image.cols;
            const int right = pair ? left + channels : left;
            const int count = (pair ? 2 : 1) * (bottom != nullptr ? 2 : 1);
            for (int c = 0; c < channels; ++c) {
                int sum = top[left + c] + (pair ? top[right + c] : 0);
                if (bottom != nullptr) sum += bottom[left + c] + (pair ? bottom[right + c] : 0);
                out[x * channels + c] = static_cast<uchar>((sum + count / 2) / count);
            }
        }
    }
    return half;
}

TiffResolution tiffResolution(const PixelScale& scale) {
    TiffResolution resolution;
    const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    if (!positive(scale.pixelsPerUnitX) || !positive(scale.pixelsPerUnitY)) return resolution;
    std::string unit = scale.unit;
    std::transform(unit.begin(), unit.end(), unit.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    resolution.given = true;
    resolution.x = scale.pixelsPerUnitX;
    resolution.y = scale.pixelsPerUnitY;
    double perCentimetre = 0.0;
    if (unit == "m") perCentimetre = 1.0 / kCentimetresPerMetre;
    if (unit == "cm") perCentimetre = 1.0;
    if (unit == "mm") perCentimetre = kMillimetresPerCentimetre;
    if (perCentimetre > 0.0) {
        resolution.unit = TiffResolution::Unit::Centimetre;
        resolution.x *= perCentimetre;
        resolution.y *= perCentimetre;
    } else if (unit == "in" || unit == "inch") {
        resolution.unit = TiffResolution::Unit::Inch;
    }
    return resolution;
}

std::string tiffDescription(const PixelScale& scale) {
    std::string text = kDescriptionStart;
    if (!tiffResolution(scale).given) return text;
    std::string unit = scale.unit.substr(0, kUnitNameLength);
    for (char& c : unit)
        if (c < ' ' || c > '~') c = '?';
    if (unit.empty()) unit = "unit";
    char figures[96];
    std::snprintf(figures, sizeof figures, ": %.9g across, %.9g down", scale.pixelsPerUnitX,
                  scale.pixelsPerUnitY);
    return text + "; pixels per " + unit + figures;
}

std::unique_ptr<BandWriter> openTiffPyramidWriter(const std::string& path, int cols, int rows,
                                                  int type, const PixelScale& scale,
                                                  const TiffPyramidOptions& options,
                                                  std::string& why) {
    if (type != CV_8UC1 && type != CV_8UC3 && type != CV_8UC4) {
        why = "a TIFF pyramid holds 8-bit grey, BGR or BGRA images, not " + cv::typeToString(type);
        return nullptr;
    }
    if (cols < 1 || rows < 1) {
        why = "an image of " + std::to_string(cols) + " x " + std::to_string(rows) +
              " pixels has no pixel to write";
        return nullptr;
    }
    if (options.tileSize < kTileStep || options.tileSize % kTileStep != 0 ||
        options.tileSize > kLargestTile) {
        why = "tiles of " + std::to_string(options.tileSize) +
              " pixels: tiles of " + std::to_string(kTileStep) + " to " + std::to_string(kLargestTile) +
              " pixels in steps of " + std::to_string(kTileStep) + " are written";
        return nullptr;
    }
    if (options.compression == TiffCompression::Deflate &&
        (options.deflateLevel < 1 || options.deflateLevel > kMostDeflateLevel)) {
        why = "deflate level " + std::to_string(options.deflateLevel) + ": levels 1 to " +
              std::to_string(kMostDeflateLevel) + " are written";
        return nullptr;
    }
    auto writer = std::make_unique<TiffPyramidWriter>(path, cv::Size(cols, rows), type, scale, options);
    if (!writer->open(why)) return nullptr;
    return writer;
}

std::unique_ptr<BandWriter> openTiffPyramidWriter(const std::string& path, int cols, int rows,
                                                  int type, const PixelScale& scale,
                                                  std::string& why) {
    return openTiffPyramidWriter(path, cols, rows, type, scale, TiffPyramidOptions{}, why);
}

namespace {

// Closes a libtiff handle.
struct TiffHandle {
    TIFF* tiff = nullptr;
    ~TiffHandle() {
        if (tiff != nullptr) TIFFClose(tiff);
    }
};

}  // namespace

bool readTiffRows(const std::string& path,
                  const std::function<bool(const cv::Mat& rows, cv::Size image)>& take, std::string& why) {
    installQuietHandlers();
    std::string messages;
    ThreadMessages threadMessages(messages);
    TiffHandle handle;
    handle.tiff = openWithMessages(path, "rm", -1, messages);
    TIFF* tiff = handle.tiff;
    if (tiff == nullptr) {
        why = messages.empty() ? "cannot open it" : messages;
        return false;
    }
    uint32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0;
    uint16_t bits = 0, samples = 0, planar = 0, compression = 0, predictor = PREDICTOR_NONE;
    if (!TIFFIsTiled(tiff) || !TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) || !TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth) ||
        !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight) ||
        !TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits) ||
        !TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples) ||
        !TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar) ||
        !TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression)) {
        why = "not a tiled TIFF";
        return false;
    }
    const bool deflated = compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
    // Only a codec that differences knows the tag.
    if (deflated) TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
    if (bits != 8 || (samples != 1 && samples != 3 && samples != 4) || planar != PLANARCONFIG_CONTIG ||
        (!deflated && compression != COMPRESSION_NONE) ||
        (predictor != PREDICTOR_NONE && predictor != PREDICTOR_HORIZONTAL) || width == 0 || height == 0 ||
        tileWidth == 0 || tileHeight == 0 || width > INT32_MAX || tileWidth > 1u << 16 || tileHeight > 1u << 16) {
        why = "a TIFF of a kind read here only by other means";
        return false;
    }
    const int type = CV_8UC(samples);
    const int across = static_cast<int>((width + tileWidth - 1) / tileWidth);
    const size_t tileBytes = static_cast<size_t>(tileWidth) * tileHeight * samples;
    std::vector<std::vector<unsigned char>> raw(static_cast<size_t>(across));
    cv::Mat band(static_cast<int>(tileHeight), static_cast<int>(width), type);
    for (uint32_t top = 0; top < height; top += tileHeight) {
        // The raw tiles are read here, one after the other, and decompressed on the workers.
        for (int i = 0; i < across; ++i) {
            const uint32_t index = TIFFComputeTile(tiff, static_cast<uint32_t>(i) * tileWidth, top, 0, 0);
            const tmsize_t size = static_cast<tmsize_t>(TIFFGetStrileByteCount(tiff, index));
            std::vector<unsigned char>& bytes = raw[static_cast<size_t>(i)];
            bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
            if (size <= 0 || TIFFReadRawTile(tiff, index, bytes.data(), size) != size) {
                why = messages.empty() ? "a tile cannot be read" : messages;
                return false;
            }
        }
        std::atomic<bool> broken{false};
        cv::parallel_for_(cv::Range(0, across), [&](const cv::Range& range) {
            cv::Mat tile(static_cast<int>(tileHeight), static_cast<int>(tileWidth), type);
            for (int i = range.start; i < range.end; ++i) {
                const std::vector<unsigned char>& bytes = raw[static_cast<size_t>(i)];
                size_t out = 0;
                if (deflated) {
                    if (libdeflate_zlib_decompress(decompressorOfThread(), bytes.data(), bytes.size(), tile.data,
                                                   tileBytes, &out) != LIBDEFLATE_SUCCESS ||
                        out != tileBytes) {
                        broken = true;
                        continue;
                    }
                } else if (bytes.size() != tileBytes) {
                    broken = true;
                    continue;
                } else {
                    std::memcpy(tile.data, bytes.data(), tileBytes);
                }
                if (predictor == PREDICTOR_HORIZONTAL)
                    for (int y = 0; y < tile.rows; ++y)
                        addLeftNeighbours(tile.ptr<uchar>(y), static_cast<size_t>(tile.cols) * samples, samples);
                const int x = i * static_cast<int>(tileWidth);
                const int w = std::min(static_cast<int>(tileWidth), static_cast<int>(width) - x);
                tile(cv::Rect(0, 0, w, tile.rows)).copyTo(band(cv::Rect(x, 0, w, tile.rows)));
            }
        });
        if (broken) {
            why = "a tile cannot be decompressed";
            return false;
        }
        const int rows = static_cast<int>(std::min(tileHeight, height - top));
        if (!take(band.rowRange(0, rows), cv::Size(static_cast<int>(width), static_cast<int>(height)))) {
            why = "the reading was stopped";
            return false;
        }
    }
    return true;
}

}  // namespace unroll
