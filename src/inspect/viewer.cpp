// The viewer folder: pyramids cut band by band from the images libvips reads, the page from
// the sources embedded at build time, OpenSeadragon copied from the project's npm
// installation, and the data script.
#include "inspect/viewer.h"

#include <fcntl.h>   // AT_FDCWD
#include <signal.h>  // kill
#include <stdio.h>   // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>


#include <opencv2/imgproc.hpp>

#include "common/console_text.h"
#include "common/jpeg_encoding.h"
#include "common/png_decoding.h"
#include "common/png_encoding.h"
#include "common/run_files.h"
#include "common/threads.h"
#include "common/tiff_output.h"
#include "common/trace.h"
#include "inspect/deep_zoom.h"
#include "inspect/vips_library.h"
#include "inspect/viewer_page.h"

namespace fs = std::filesystem;

namespace unroll {

namespace {

// Looks of the coverage layer: the unimaged parts are striped across at 45 degrees.
struct CoverageHatch {
    int period = 12;           // pixels along x + y from one stripe to the next
    int stripe = 4;            // pixels of that the stripe covers
    int stripeAlpha = 200;     // opacity of a stripe, 0..255
    int gapAlpha = 70;         // and of the tint between stripes
    int red = 255, green = 140, blue = 0;
};
constexpr CoverageHatch kHatch{};

constexpr char kMosaicId[] = "mosaic";
constexpr char kPyramidSuffix[] = "_files";
constexpr char kOpenSeadragonFolder[] = "openseadragon";
constexpr char kOpenSeadragonScript[] = "openseadragon.min.js";
constexpr char kOpenSeadragonImages[] = "images";
constexpr char kDataScript[] = "mosaic.js";
constexpr char kTemporarySuffix[] = ".tmp";

// An image reference that lets go of its image.
struct ImageRef {
    VipsImage* image = nullptr;
    ImageRef() = default;
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ~ImageRef();
    VipsImage** out() { return &image; }
};

// The library, once it has been started (startVips).
const VipsLibrary* vips = nullptr;

ImageRef::~ImageRef() {
    if (image != nullptr) vips->objectUnref(image);
}

std::string vipsFailureText() {
    std::string text = oneLine(vips->errorBuffer());
    vips->errorClear();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

// vips is loaded and started once for the process; the library's warnings go nowhere (a
// problem is returned as a line, never written on standard error).
bool startVips(std::string& why) {
    static std::once_flag once;
    static bool started = false;
    static std::string loading;
    std::call_once(once, [] {
        const VipsLibrary* library = vipsLibrary(loading);
        if (library == nullptr) return;
        vips = library;
        // The library's own check that it is the one these headers describe.
        if (vips->version(3) - vips->version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
            loading = "the image library is not of the version the program was built with";
            return;
        }
        started = vips->init("unroll") == 0;
        if (started) {
            vips->logSetHandler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                                     G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                                [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        }
    });
    if (!started) why = loading.empty() ? vipsFailureText() : loading;
    return started;
}

// The image in `path`, read from top to bottom as it is used.
bool openImage(const std::string& path, ImageRef& image, std::string& why) {
    image.image = vips->imageNewFromFile(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (image.image == nullptr) why = vipsFailureText();
    return image.image != nullptr;
}

// The coverage mask's band 0 as 0 where it is 0 (unimaged), 255 elsewhere, in bytes.
bool imagedOrNot(ImageRef& mask, std::string& why) {
    ImageRef band, imaged;
    if (vips->extractBand(mask.image, band.out(), 0, nullptr) != 0 ||
        vips->notEqualConst1(band.image, imaged.out(), 0.0, nullptr) != 0)
        return why = vipsFailureText(), false;
    std::swap(mask.image, imaged.image);
    return true;
}

// 8-bit, alpha flattened away when `keepAlpha` is false: what a tile format takes.
bool toEightBit(ImageRef& image, bool keepAlpha, std::string& why) {
    if (!keepAlpha && vips->imageHasAlpha(image.image)) {
        ImageRef flat;
        if (vips->flatten(image.image, flat.out(), nullptr) != 0) return why = vipsFailureText(), false;
        std::swap(image.image, flat.image);
    }
    if (vips->imageGetFormat(image.image) != VIPS_FORMAT_UCHAR) {
        ImageRef cast;
        if (vips->castUchar(image.image, cast.out(), nullptr) != 0) return why = vipsFailureText(), false;
        std::swap(image.image, cast.image);
    }
    return true;
}

// The coverage layer is the hatch's colour everywhere, only its alpha changing (and so in
// the pyramid's lower levels, means of it): its tiles are the alpha alone, each written as
// indices into this palette of the colour at every alpha.
std::vector<cv::Vec4b> hatchPalette() {
    std::vector<cv::Vec4b> palette;
    for (int alpha = 0; alpha < 256; ++alpha)
        palette.emplace_back(static_cast<uchar>(kHatch.blue), static_cast<uchar>(kHatch.green),
                             static_cast<uchar>(kHatch.red), static_cast<uchar>(alpha));
    return palette;
}

// The coverage mask's rows `firstRow`.. (8-bit, 0 unimaged) as the coverage layer's alpha:
// the hatch's where unimaged, fully transparent elsewhere.
void hatchUnimaged(const cv::Mat& mask, int firstRow, cv::Mat& alpha) {
    const int n = kHatch.period;
    // One row of the hatch, `n` pixels longer than the mask: row y starts at y mod n.
    std::vector<uchar> stripes(static_cast<size_t>(mask.cols + n));
    for (size_t x = 0; x < stripes.size(); ++x)
        stripes[x] = static_cast<uchar>(static_cast<int>(x) % n < kHatch.stripe ? kHatch.stripeAlpha : kHatch.gapAlpha);
    alpha.create(mask.rows, mask.cols, CV_8UC1);
    for (int y = 0; y < mask.rows; ++y) {
        const uchar* in = mask.ptr<uchar>(y);
        const uchar* hatch = stripes.data() + (firstRow + y) % n;
        uchar* out = alpha.ptr<uchar>(y);
        for (int x = 0; x < mask.cols; ++x) out[x] = in[x] == 0 ? hatch[x] : 0;
    }
}

// The OpenCV type of tiles of a vips image of `bands` 8-bit bands: grey, BGR, or BGRA
// (grey with alpha too); -1 for any other count.
int tileType(int bands) {
    switch (bands) {
    case 1: return CV_8UC1;
    case 3: return CV_8UC3;
    case 2:
    case 4: return CV_8UC4;
    default: return -1;
    }
}

// The rows of the pyramid being cut, as libvips computes them (in order, a strip at a
// time, on a thread of its own), go to its writer.
struct PyramidSink {
    DeepZoomWriter* writer = nullptr;
    int bands = 0;
    bool hatch = false;  // a coverage mask, hatched where unimaged
    cv::Mat converted;
    std::string why;
};

int writeStrip(VipsRegion* region, VipsRect* area, void* a) {
    PyramidSink& sink = *static_cast<PyramidSink*>(a);
    // The strip's first pixel in the region, of 8-bit pixels of sink.bands bytes.
    const size_t lineBytes = static_cast<size_t>(region->bpl);
    unsigned char* first = reinterpret_cast<unsigned char*>(region->data) +
                           static_cast<size_t>(area->top - region->valid.top) * lineBytes +
                           static_cast<size_t>(area->left - region->valid.left) * static_cast<size_t>(sink.bands);
    const cv::Mat strip(area->height, area->width, CV_8UC(sink.bands), first, lineBytes);
    try {
        if (sink.hatch) {
            hatchUnimaged(strip, area->top, sink.converted);
            return sink.writer->writeRows(sink.converted, sink.why) ? 0 : -1;
        }
        if (sink.bands == 1) return sink.writer->writeRows(strip, sink.why) ? 0 : -1;
        static const int kToTileOrder[] = {0, 0, cv::COLOR_GRAY2BGRA, cv::COLOR_RGB2BGR, cv::COLOR_RGBA2BGRA};
        if (sink.bands == 2) {
            // Grey and alpha: the grey as the three colours.
            cv::Mat grey, alpha;
            cv::extractChannel(strip, grey, 0);
            cv::extractChannel(strip, alpha, 1);
            cv::cvtColor(grey, sink.converted, kToTileOrder[2]);
            cv::insertChannel(alpha, sink.converted, 3);
        } else {
            cv::cvtColor(strip, sink.converted, kToTileOrder[sink.bands]);
        }
        return sink.writer->writeRows(sink.converted, sink.why) ? 0 : -1;
    } catch (const std::exception& e) {
        sink.why = e.what();
        return -1;
    }
}

// The tiles' encoding: grey or colour JPEG for the mosaic, PNG (alpha kept) for layers,
// the coverage layer's in the hatch's palette.
TileEncoder tileEncoder(const std::string& format, int jpegQuality, bool hatch) {
    if (hatch)
        return [palette = hatchPalette()](const cv::Mat& tile, std::vector<unsigned char>& bytes) {
            std::string why;
            return encodePngIndexed(tile, palette, bytes, why);
        };
    if (format == "jpeg")
        return [jpegQuality](const cv::Mat& tile, std::vector<unsigned char>& bytes) {
            std::string why;
            return encodeJpeg(tile, jpegQuality, bytes, why);
        };
    return [](const cv::Mat& tile, std::vector<unsigned char>& bytes) {
        std::string why;
        return encodePngUnlimited(tile, bytes, why);
    };
}

// The size, folder and levels of a pyramid of `levels` levels that was cut.
void setLevels(ViewerPyramid& pyramid, cv::Size size, int levels) {
    pyramid.width = size.width;
    pyramid.height = size.height;
    pyramid.folder = pyramid.id + kPyramidSuffix + "/";
    pyramid.maxLevel = deepZoomMaxLevel(pyramid.width, pyramid.height);
    pyramid.minLevel = pyramid.maxLevel - (levels - 1);
}

// Cuts `image` (8-bit) into the pyramid `dir`/ID_files; fills in the pyramid's levels.
bool cutPyramid(VipsImage* image, const std::string& dir, ViewerPyramid& pyramid, int jpegQuality,
                std::string& why) {
    pyramid.width = vips->imageGetWidth(image);
    pyramid.height = vips->imageGetHeight(image);
    const bool hatch = pyramid.kind == ViewerLayer::Kind::Coverage;
    const int bands = vips->imageGetBands(image);
    const int type = hatch ? CV_8UC1 : tileType(bands);
    if (type < 0 || (pyramid.format == "jpeg" && CV_MAT_CN(type) == 4))
        return why = "an image of " + std::to_string(bands) + " bands", false;
    DeepZoomWriter writer(pathIn(dir, pyramid.id + kPyramidSuffix), {pyramid.width, pyramid.height}, type,
                          {pyramid.tileSize, pyramid.overlap}, pyramid.format,
                          tileEncoder(pyramid.format, jpegQuality, hatch));
    PyramidSink sink;
    sink.writer = &writer;
    sink.bands = bands;
    sink.hatch = hatch;
    if (vips->sinkDisc(image, writeStrip, &sink) != 0) {
        const std::string library = vipsFailureText();
        return why = sink.why.empty() ? library : sink.why, false;
    }
    if (!writer.finish(why)) return false;
    setLevels(pyramid, {pyramid.width, pyramid.height}, writer.levels());
    return true;
}

// How a pyramid came out of a file read without the image library.
enum class DirectCut {
    NotRead,  // not a file read so (a TIFF with alpha, which libvips flattens; a mask
              // that is no plain grey PNG or too large to hold): nothing written
    Cut,
    Failed,   // the pyramid could not be written
};

// Cuts the mosaic's pyramid from the tiled TIFF `path` of the size `expected`, its tiles
// decompressed on the worker threads (libvips reads them one after the other).
DirectCut cutFromTiff(const std::string& path, cv::Size expected, const std::string& dir, ViewerPyramid& pyramid,
                    int jpegQuality, std::string& why) {
    const std::string folder = pathIn(dir, pyramid.id + kPyramidSuffix);
    std::unique_ptr<DeepZoomWriter> writer;
    bool writing = true;
    cv::Mat bgr;
    const auto take = [&](const cv::Mat& band, cv::Size whole) {
        if (!writer) {
            if (band.channels() == 4 || whole != expected) return false;
            writer = std::make_unique<DeepZoomWriter>(folder, whole, band.type(),
                                                      DeepZoomLayout{pyramid.tileSize, pyramid.overlap},
                                                      pyramid.format, tileEncoder(pyramid.format, jpegQuality, false));
        }
        if (band.channels() == 3) cv::cvtColor(band, bgr, cv::COLOR_RGB2BGR);
        writing = writer->writeRows(band.channels() == 3 ? bgr : band, why);
        return writing;
    };
    try {
        std::string unread;
        const bool read = readTiffRows(path, take, unread);
        if (!writer) return DirectCut::NotRead;
        if (!writing || (read && !writer->finish(why))) return DirectCut::Failed;
        if (!read) {
            // A tile that cannot be read: libvips reads the mosaic instead, or says why not.
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            return DirectCut::NotRead;
        }
    } catch (const std::exception& e) {
        why = e.what();
        return DirectCut::Failed;
    }
    setLevels(pyramid, expected, writer->levels());
    return DirectCut::Cut;
}

// The largest layer read whole without the image library (pixels): a larger one is
// streamed through it a strip at a time.
constexpr std::uint64_t kMostLayerPixelsHeld = std::uint64_t{64} << 20;

// Cuts the layer `pyramid` from `path` when it is a plain 8-bit PNG of at most
// kMostLayerPixelsHeld pixels that needs no more than decoding: grey for the coverage
// mask, hatched a stripe of rows per worker; grey or RGB for a picture. Anything else is
// the image library's, which reads a file a strip at a time on one thread, and whose
// loading takes longer than such a layer's cut.
DirectCut cutLayerDirectly(const std::string& path, const std::string& dir, ViewerPyramid& pyramid,
                           std::string& why) {
    const bool coverage = pyramid.kind == ViewerLayer::Kind::Coverage;
    std::vector<unsigned char> bytes;
    std::uint32_t width = 0, height = 0;
    std::string unread;
    if (!readBytes(path, bytes, unread) || !pngHeaderSize(bytes, width, height) ||
        std::uint64_t{width} * height > kMostLayerPixelsHeld)
        return DirectCut::NotRead;
    const int colourType = pngColourType(bytes);
    if (colourType != kPngGreyType && (coverage || colourType != kPngRgbType)) return DirectCut::NotRead;
    const cv::Mat image = decodePlainPng(bytes, coverage ? PngReading::Grey : PngReading::AnyColour);
    if (image.empty()) return DirectCut::NotRead;
    bytes = std::vector<unsigned char>();
    try {
        cv::Mat tiles = image;
        if (coverage) {
            tiles.create(image.size(), CV_8UC1);
            // On threads of its own, as the tiles are (deep_zoom.cpp): beside the mosaic's cut.
            constexpr int kStripeRows = 64;
            parallelOnOwnThreads((image.rows + kStripeRows - 1) / kStripeRows, [&](int stripe) {
                const cv::Range rows(stripe * kStripeRows, std::min(image.rows, (stripe + 1) * kStripeRows));
                cv::Mat part = tiles.rowRange(rows);
                hatchUnimaged(image.rowRange(rows), rows.start, part);
            });
        }
        DeepZoomWriter writer(pathIn(dir, pyramid.id + kPyramidSuffix), image.size(), tiles.type(),
                              {pyramid.tileSize, pyramid.overlap}, pyramid.format,
                              tileEncoder(pyramid.format, 0, coverage));
        if (!writer.writeRows(tiles, why) || !writer.finish(why)) return DirectCut::Failed;
        setLevels(pyramid, image.size(), writer.levels());
    } catch (const std::exception& e) {
        why = e.what();
        return DirectCut::Failed;
    }
    return DirectCut::Cut;
}

// The mosaic's pyramid cut from `mosaicPath` read through the image library (of the size
// described); empty, or why not as the problem line says it.
std::string cutThroughLibrary(const std::string& mosaicPath, cv::Size size, const std::string& dir,
                              ViewerPyramid& pyramid, const ViewerOptions& options) {
    std::string why;
    if (!startVips(why)) return why;
    ImageRef mosaic;
    if (!openImage(mosaicPath, mosaic, why) || !toEightBit(mosaic, false, why))
        return viewerCannotReadImage(mosaicPath, why);
    const int width = vips->imageGetWidth(mosaic.image), height = vips->imageGetHeight(mosaic.image);
    if (width != size.width || height != size.height)
        return viewerSizeMismatch(mosaicPath, width, height, size.width, size.height);
    if (!cutPyramid(mosaic.image, dir, pyramid, options.jpegQuality, why)) return viewerCannotCut(mosaicPath, why);
    return "";
}

// A layer's pyramid, or why it could not be cut.
struct LayerCut {
    ViewerPyramid pyramid;
    std::string why;  // empty when cut
};

LayerCut cutLayer(const ViewerLayer& layer, const std::string& building, const ViewerOptions& options) {
    LayerCut cut;
    ViewerPyramid& pyramid = cut.pyramid;
    pyramid.id = layer.id;
    pyramid.title = layer.title;
    pyramid.format = "png";
    pyramid.tileSize = options.tileSize;
    pyramid.overlap = options.overlap;
    pyramid.kind = layer.kind;
    pyramid.shownAtStart = layer.shownAtStart;
    std::string why;
    try {
        const DirectCut direct = cutLayerDirectly(layer.imagePath, building, pyramid, why);
        if (direct == DirectCut::Cut) return cut;
        if (direct == DirectCut::Failed) {
            cut.why = why.empty() ? "it could not be cut" : why;
            return cut;
        }
        if (!startVips(why)) {
            cut.why = why;
            return cut;
        }
        ImageRef image;
        const bool ok = openImage(layer.imagePath, image, why) &&
                        (layer.kind == ViewerLayer::Kind::Coverage ? imagedOrNot(image, why)
                                                                   : toEightBit(image, true, why)) &&
                        cutPyramid(image.image, building, pyramid, options.jpegQuality, why);
        if (!ok && why.empty()) why = "it could not be cut";
    } catch (const std::exception& e) {
        why = e.what();
    }
    cut.why = why;
    return cut;
}

bool writeText(const std::string& file, const std::string& text, std::string& why) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) why = cannotWriteLine(file, std::strerror(errno));
    return static_cast<bool>(out);
}

// "viewer.PID.N.tmp" of a process that has stopped: what a killed run left.
bool isStaleTemporary(const std::string& name) {
    const std::string head = std::string(kViewerFolder) + ".";
    if (name.rfind(head, 0) != 0 || name.size() <= head.size() + std::strlen(kTemporarySuffix) ||
        name.compare(name.size() - std::strlen(kTemporarySuffix), std::string::npos, kTemporarySuffix) != 0)
        return false;
    const std::string middle = name.substr(head.size(), name.size() - head.size() - std::strlen(kTemporarySuffix));
    const size_t dot = middle.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == middle.size()) return false;
    if (middle.find_first_not_of("0123456789.") != std::string::npos || middle.find('.', dot + 1) != std::string::npos)
        return false;
    const long pid = std::strtol(middle.substr(0, dot).c_str(), nullptr, 10);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void removeStaleViewers(const std::string& outputDir) {
    std::error_code error;
    for (fs::directory_iterator it(outputDir.empty() ? "." : outputDir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isStaleTemporary(name) && it->is_directory(error) && !it->is_symlink(error))
            fs::remove_all(it->path(), error);
    }
}

// A fresh folder beside the viewer's place, named after it, the process and a count.
bool makeTemporaryFolder(const std::string& outputDir, std::string& folder, std::string& why) {
    static int count = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        folder = pathIn(outputDir, std::string(kViewerFolder) + "." + std::to_string(::getpid()) + "." +
                                       std::to_string(++count) + kTemporarySuffix);
        if (::mkdir(folder.c_str(), 0777) == 0) return true;
        if (errno != EEXIST) break;
    }
    why = cannotWriteLine(folder, std::strerror(errno));
    return false;
}

// Puts the complete folder `built` onto `target`: swapped with a previous viewer in one
// step where the file system can, which is then removed; otherwise renamed onto a place
// that is free or made free.
bool putInPlace(const std::string& built, const std::string& target, std::string& why) {
    if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        std::error_code ignored;
        fs::remove_all(built, ignored);
        return true;
    }
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) {
        // Something that is no folder holds the name (a file, a link): it goes.
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(target, error)) || !fs::remove(target, error)) {
            why = cannotWriteLine(target, error ? error.message() : std::strerror(errno));
            return false;
        }
    }
    if (::rename(built.c_str(), target.c_str()) == 0) return true;
    why = cannotWriteLine(target, std::strerror(errno));
    return false;
}

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : printableName(text)) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string jsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    // The shortest form that reads back as the same double.
    char text[32];
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

std::string kindName(ViewerLayer::Kind kind) {
    return kind == ViewerLayer::Kind::Coverage ? "coverage" : "picture";
}

std::string pyramidJson(const ViewerPyramid& p) {
    std::ostringstream out;
    out << "{\"id\":" << jsonString(p.id) << ",\"title\":" << jsonString(p.title)
        << ",\"folder\":" << jsonString(p.folder) << ",\"format\":" << jsonString(p.format)
        << ",\"width\":" << p.width << ",\"height\":" << p.height << ",\"tileSize\":" << p.tileSize
        << ",\"overlap\":" << p.overlap << ",\"minLevel\":" << p.minLevel << ",\"maxLevel\":" << p.maxLevel
        << ",\"kind\":" << jsonString(kindName(p.kind)) << ",\"shown\":" << (p.shownAtStart ? "true" : "false")
        << "}";
    return out.str();
}

bool validId(const std::string& id) {
    return !id.empty() && id != kMosaicId &&
           id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
               std::string::npos;
}

}  // namespace

std::string installedOpenSeadragonDir() { return UNROLL_OPENSEADRAGON_DIR; }

int deepZoomMaxLevel(int width, int height) {
    const int side = std::max(width, height);
    int level = 0;
    while (level < 31 && (1LL << level) < side) ++level;
    return level;
}

std::string viewerDataScript(const MosaicDescription& d, const ViewerPyramid& mosaic,
                             const std::vector<ViewerPyramid>& layers) {
    std::ostringstream out;
    out << "// Written by unroll with the viewer: the mosaic, its pyramids and footprints.\n"
        << "window.UNROLL_MOSAIC = {\n"
        << "\"imageFile\":" << jsonString(d.imageFile) << ",\n\"method\":" << jsonString(d.method)
        << ",\n\"width\":" << d.width << ",\"height\":" << d.height << ",\"snapshots\":" << d.snapshots
        << ",\n\"depthFirstRow\":" << jsonNumber(d.depthFirstRow) << ",\"depthLastRow\":"
        << jsonNumber(d.depthLastRow) << ",\"unit\":" << jsonString(d.unit)
        << ",\n\"pixelsPerUnit\":" << jsonNumber(d.pixelsPerUnit) << ",\"pixelsPerDegree\":"
        << jsonNumber(d.pixelsPerDegree) << ",\"azimuthColumn0Deg\":" << jsonNumber(d.azimuthColumn0Deg)
        << ",\"fullTurn\":" << (d.fullTurn ? "true" : "false") << ",\n\"mosaic\":" << pyramidJson(mosaic)
        << ",\n\"layers\":[";
    for (size_t i = 0; i < layers.size(); ++i) out << (i ? ",\n" : "\n") << pyramidJson(layers[i]);
    // Footprints as rows, to keep a survey of many thousands of snapshots short:
    // name, column, row, width, height, roll, recorded angle, recorded depth.
    out << "],\n\"footprintFields\":[\"name\",\"column\",\"row\",\"width\",\"height\",\"rollDeg\","
           "\"recordedAngleDeg\",\"recordedDepth\"],\n\"footprints\":[";
    for (size_t i = 0; i < d.footprints.size(); ++i) {
        const SnapshotFootprint& f = d.footprints[i];
        out << (i ? ",\n" : "\n") << "[" << jsonString(f.name) << "," << jsonNumber(f.column) << ","
            << jsonNumber(f.row) << "," << jsonNumber(f.width) << "," << jsonNumber(f.height) << ","
            << jsonNumber(f.rollDeg) << "," << jsonNumber(f.recordedAngleDeg) << ","
            << jsonNumber(f.recordedDepth) << "]";
    }
    out << "]\n};\n";
    return out.str();
}

ViewerReport writeViewer(const MosaicDescription& description, const std::string& mosaicPath,
                         const std::vector<ViewerLayer>& layers, const std::string& outputDir,
                         const ViewerOptions& options) {
    ViewerReport report;
    report.directory = pathIn(outputDir, kViewerFolder);
    std::string why;
    const auto fail = [&](const std::string& reason) {
        report.problem = viewerNotWrittenLine(reason);
        return report;
    };

    // What the page needs besides the images: checked before anything is cut.
    const std::string osd = options.openSeadragonDir.empty() ? installedOpenSeadragonDir() : options.openSeadragonDir;
    std::error_code error;
    if (!fs::is_regular_file(pathIn(osd, kOpenSeadragonScript), error))
        return fail(viewerNoOpenSeadragon(osd, UNROLL_SOURCE_DIR));
    if (description.width <= 0 || description.height <= 0 || !(description.pixelsPerDegree > 0) ||
        !std::isfinite(description.depthFirstRow) || !std::isfinite(description.depthLastRow))
        return fail(viewerBadDescription(description.width, description.height, description.pixelsPerDegree));
    for (const ViewerLayer& layer : layers)
        if (!validId(layer.id)) return fail(viewerBadLayerId(layer.id));

    removeStaleViewers(outputDir);
    std::string building;
    if (!makeTemporaryFolder(outputDir, building, why)) return fail(why);
    const auto abandon = [&](const std::string& reason) {
        std::error_code ignored;
        fs::remove_all(building, ignored);
        return fail(reason);
    };

    ViewerPyramid mosaicPyramid;
    mosaicPyramid.id = kMosaicId;
    mosaicPyramid.title = description.imageFile.empty() ? fs::path(mosaicPath).filename().string()
                                                        : description.imageFile;
    mosaicPyramid.format = "jpeg";
    mosaicPyramid.tileSize = options.tileSize;
    mosaicPyramid.overlap = options.overlap;
    // Each layer is cut on a thread of its own beside the mosaic: reading a PNG is one
    // thread's work, and the pyramids' tiles share the worker threads. The image library,
    // for a layer that is no plain PNG, starts there when first needed.
    std::vector<LayerCut> cuts(layers.size());
    std::string failure;  // why the mosaic's pyramid was not cut
    {
        HelperThreads helpers;
        for (size_t i = 0; i < layers.size(); ++i)
            helpers.run([&, i] { cuts[i] = cutLayer(layers[i], building, options); });
        // The mosaic's tiled TIFF, where there is one, decompresses on the worker threads
        // without the image library.
        const std::string tiff =
            description.pyramidFile.empty() ? mosaicPath : pathIn(outputDir, description.pyramidFile);
        const cv::Size size(description.width, description.height);
        const DirectCut fast = cutFromTiff(tiff, size, building, mosaicPyramid, options.jpegQuality, why);
        if (fast == DirectCut::Failed) failure = viewerCannotCut(mosaicPath, why);
        if (fast == DirectCut::NotRead) failure = cutThroughLibrary(mosaicPath, size, building, mosaicPyramid, options);
    }
    if (!failure.empty()) return abandon(failure);
    report.levels = mosaicPyramid.maxLevel - mosaicPyramid.minLevel + 1;

    std::vector<ViewerPyramid> layerPyramids;
    std::vector<std::string> leftOut;
    for (size_t i = 0; i < layers.size(); ++i) {
        if (cuts[i].why.empty()) {
            layerPyramids.push_back(cuts[i].pyramid);
        } else {
            leftOut.push_back(viewerLayerLeftOut(layers[i].id, layers[i].imagePath, cuts[i].why));
            std::error_code ignored;
            fs::remove_all(pathIn(building, layers[i].id + kPyramidSuffix), ignored);
        }
    }

    // Of the library, what the page loads: its script and its controls' images, not its
    // sources and maps (nine tenths of its bytes).
    const std::string library = pathIn(building, kOpenSeadragonFolder);
    if (fs::create_directory(library, error))
        fs::copy_file(pathIn(osd, kOpenSeadragonScript), pathIn(library, kOpenSeadragonScript), error);
    if (!error && fs::is_directory(pathIn(osd, kOpenSeadragonImages), error))
        fs::copy(pathIn(osd, kOpenSeadragonImages), pathIn(library, kOpenSeadragonImages),
                 fs::copy_options::recursive, error);
    if (error) return abandon(cannotWriteLine(library, error.message()));
    for (const ViewerPageFile& file : viewerPageFiles())
        if (!writeText(pathIn(building, file.name), file.content, why)) return abandon(why);
    if (!writeText(pathIn(building, kDataScript), viewerDataScript(description, mosaicPyramid, layerPyramids),
                   why))
        return abandon(why);

    if (!putInPlace(building, report.directory, why)) return abandon(why);
    report.written = true;
    for (const std::string& line : leftOut) report.problem += (report.problem.empty() ? "" : "; ") + line;
    return report;
}

}  // namespace unroll
