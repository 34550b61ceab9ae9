// The viewer folder: pyramids cut by libvips, the page from the sources embedded at build
// time, OpenSeadragon copied from the project's npm installation, and the data script.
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
#include <mutex>
#include <sstream>

#include <vips/vips.h>

#include "common/console_text.h"
#include "common/run_files.h"
#include "common/trace.h"
#include "inspect/viewer_page.h"

namespace fs = std::filesystem;

namespace unroll {

namespace {

// Looks of the coverage layer: the unimaged parts are striped across at 45 degrees.
struct CoverageHatch {
    int period = 12;           // pixels along x + y from one stripe to the next
    int stripe = 4;            // pixels of that the stripe covers
    double stripeAlpha = 200;  // opacity of a stripe, 0..255
    double gapAlpha = 70;      // and of the tint between stripes
    double red = 255, green = 140, blue = 0;
};
constexpr CoverageHatch kHatch{};

constexpr char kMosaicId[] = "mosaic";
constexpr char kPyramidSuffix[] = "_files";
constexpr char kOpenSeadragonFolder[] = "openseadragon";
constexpr char kOpenSeadragonScript[] = "openseadragon.min.js";
constexpr char kDataScript[] = "mosaic.js";
constexpr char kTemporarySuffix[] = ".tmp";

// An image reference that lets go of its image.
struct ImageRef {
    VipsImage* image = nullptr;
    ImageRef() = default;
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ~ImageRef() {
        if (image != nullptr) g_object_unref(image);
    }
    VipsImage** out() { return &image; }
};

std::string vipsFailureText() {
    std::string text = oneLine(vips_error_buffer());
    vips_error_clear();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

// vips is started once for the process; the library's warnings go nowhere (a problem is
// returned as a line, never written on standard error).
bool startVips(std::string& why) {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        started = VIPS_INIT("unroll") == 0;
        if (started) {
            g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                                   G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                              [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        }
    });
    if (!started) why = vipsFailureText();
    return started;
}

// The image in `path`, read from top to bottom as it is used.
bool openImage(const std::string& path, ImageRef& image, std::string& why) {
    image.image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (image.image == nullptr) why = vipsFailureText();
    return image.image != nullptr;
}

// 8-bit, alpha flattened away when `keepAlpha` is false: what a tile format takes.
bool toEightBit(ImageRef& image, bool keepAlpha, std::string& why) {
    if (!keepAlpha && vips_image_hasalpha(image.image)) {
        ImageRef flat;
        if (vips_flatten(image.image, flat.out(), nullptr) != 0) return why = vipsFailureText(), false;
        std::swap(image.image, flat.image);
    }
    if (vips_image_get_format(image.image) != VIPS_FORMAT_UCHAR) {
        ImageRef cast;
        if (vips_cast_uchar(image.image, cast.out(), nullptr) != 0) return why = vipsFailureText(), false;
        std::swap(image.image, cast.image);
    }
    return true;
}

// The coverage mask (band 0: 0 unimaged, anything else imaged) as RGBA: the hatch where
// it is 0, transparent elsewhere.
bool hatchUnimaged(ImageRef& mask, std::string& why) {
    const int w = vips_image_get_width(mask.image), h = vips_image_get_height(mask.image);
    ImageRef band, unimaged, xy, x, y, sum, phase, stripe, stripeAlpha, none, alpha, colour, rgba, bytes, out;
    double zeros[3] = {0, 0, 0};
    double rgb[3] = {kHatch.red, kHatch.green, kHatch.blue};
    const bool ok =
        vips_extract_band(mask.image, band.out(), 0, nullptr) == 0 &&
        vips_equal_const1(band.image, unimaged.out(), 0.0, nullptr) == 0 &&
        vips_xyz(xy.out(), w, h, nullptr) == 0 &&
        vips_extract_band(xy.image, x.out(), 0, nullptr) == 0 &&
        vips_extract_band(xy.image, y.out(), 1, nullptr) == 0 &&
        vips_add(x.image, y.image, sum.out(), nullptr) == 0 &&
        vips_remainder_const1(sum.image, phase.out(), kHatch.period, nullptr) == 0 &&
        vips_less_const1(phase.image, stripe.out(), kHatch.stripe, nullptr) == 0 &&
        vips_linear1(stripe.image, stripeAlpha.out(), (kHatch.stripeAlpha - kHatch.gapAlpha) / 255.0,
                     kHatch.gapAlpha, nullptr) == 0 &&
        vips_black(none.out(), w, h, nullptr) == 0 &&
        vips_ifthenelse(unimaged.image, stripeAlpha.image, none.image, alpha.out(), nullptr) == 0 &&
        vips_linear(unimaged.image, colour.out(), zeros, rgb, 3, nullptr) == 0 &&
        vips_bandjoin2(colour.image, alpha.image, rgba.out(), nullptr) == 0 &&
        vips_cast_uchar(rgba.image, bytes.out(), nullptr) == 0 &&
        // Four bands read as RGBA only when said so (else as grey, alpha and two more).
        vips_copy(bytes.image, out.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0;
    if (!ok) return why = vipsFailureText(), false;
    std::swap(mask.image, out.image);
    return true;
}

// Cuts `image` into the pyramid `dir`/ID_files; fills in the pyramid's levels from what
// was written.
bool cutPyramid(VipsImage* image, const std::string& dir, ViewerPyramid& pyramid,
                const std::string& tileOptions, std::string& why) {
    pyramid.width = vips_image_get_width(image);
    pyramid.height = vips_image_get_height(image);
    const std::string base = pathIn(dir, pyramid.id);
    const std::string suffix = "." + pyramid.format + tileOptions;
    if (vips_dzsave(image, base.c_str(), "layout", VIPS_FOREIGN_DZ_LAYOUT_DZ, "tile_size", pyramid.tileSize,
                    "overlap", pyramid.overlap, "depth", VIPS_FOREIGN_DZ_DEPTH_ONETILE, "suffix",
                    suffix.c_str(), nullptr) != 0)
        return why = vipsFailureText(), false;
    // The page takes the layout from the data script; the XML beside the tiles is unused.
    std::error_code ignored;
    fs::remove(base + ".dzi", ignored);
    fs::remove(base + kPyramidSuffix + "/vips-properties.xml", ignored);
    int levels = 0;
    while (fs::is_directory(base + kPyramidSuffix + "/" + std::to_string(levels), ignored)) ++levels;
    if (levels == 0) return why = "no tiles were written", false;
    pyramid.folder = pyramid.id + kPyramidSuffix + "/";
    pyramid.maxLevel = deepZoomMaxLevel(pyramid.width, pyramid.height);
    pyramid.minLevel = pyramid.maxLevel - (levels - 1);
    return true;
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
    if (!startVips(why)) return fail(why);

    ImageRef mosaic;
    if (!openImage(mosaicPath, mosaic, why) || !toEightBit(mosaic, false, why))
        return fail(viewerCannotReadImage(mosaicPath, why));
    const int width = vips_image_get_width(mosaic.image), height = vips_image_get_height(mosaic.image);
    if (width != description.width || height != description.height)
        return fail(viewerSizeMismatch(mosaicPath, width, height, description.width, description.height));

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
    if (!cutPyramid(mosaic.image, building, mosaicPyramid, "[Q=" + std::to_string(options.jpegQuality) + ",strip]",
                    why))
        return abandon(viewerCannotCut(mosaicPath, why));
    report.levels = mosaicPyramid.maxLevel - mosaicPyramid.minLevel + 1;

    std::vector<ViewerPyramid> layerPyramids;
    std::vector<std::string> leftOut;
    for (const ViewerLayer& layer : layers) {
        ViewerPyramid pyramid;
        pyramid.id = layer.id;
        pyramid.title = layer.title;
        pyramid.format = "png";
        pyramid.tileSize = options.tileSize;
        pyramid.overlap = options.overlap;
        pyramid.kind = layer.kind;
        pyramid.shownAtStart = layer.shownAtStart;
        ImageRef image;
        const bool ok = openImage(layer.imagePath, image, why) &&
                        (layer.kind == ViewerLayer::Kind::Coverage ? hatchUnimaged(image, why)
                                                                   : toEightBit(image, true, why)) &&
                        cutPyramid(image.image, building, pyramid, "", why);
        if (ok) {
            layerPyramids.push_back(pyramid);
        } else {
            leftOut.push_back(viewerLayerLeftOut(layer.id, layer.imagePath, why));
            std::error_code ignored;
            fs::remove_all(pathIn(building, layer.id + kPyramidSuffix), ignored);
        }
    }

    fs::copy(osd, pathIn(building, kOpenSeadragonFolder), fs::copy_options::recursive, error);
    if (error) return abandon(cannotWriteLine(pathIn(building, kOpenSeadragonFolder), error.message()));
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
