// The viewer on a long mosaic: makes a synthetic grey mosaic of W x ROWS pixels as a tiled
// BigTIFF in DIR (a texture of diagonal ramps, made by libvips band by band), writes the
// viewer for it with one footprint per 100 rows, and prints one line: the seconds of
// writeViewer, the process's peak memory, the tiles and bytes of the viewer. Run by hand,
// not by the tests:
//
//   unroll_viewer_bench DIR [--size W ROWS]        (default 2000 1000000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "command_line/command_line.h"
#include "inspect/viewer.h"

namespace fs = std::filesystem;
using namespace unroll;

namespace {

const char kUsage[] = "usage: unroll_viewer_bench DIR [--size W ROWS]\n";
constexpr int kRowsPerFootprint = 100;

int usageError(const std::string& problem) {
    std::cerr << "unroll_viewer_bench: " << problem << "\n" << kUsage;
    return 2;
}

// (x + 3 y) mod 256 as 8-bit grey, written as a tiled, deflated BigTIFF.
bool makeMosaic(const std::string& path, int width, int rows) {
    VipsImage *xy = nullptr, *x = nullptr, *y = nullptr, *sum = nullptr, *wrapped = nullptr, *grey = nullptr;
    const bool ok = vips_xyz(&xy, width, rows, nullptr) == 0 && vips_extract_band(xy, &x, 0, nullptr) == 0 &&
                    vips_extract_band(xy, &y, 1, nullptr) == 0 && vips_linear1(y, &sum, 3.0, 0.0, nullptr) == 0 &&
                    vips_remainder_const1(sum, &wrapped, 256, nullptr) == 0 &&
                    vips_cast_uchar(wrapped, &grey, nullptr) == 0 &&
                    vips_tiffsave(grey, path.c_str(), "tile", TRUE, "bigtiff", TRUE, "compression",
                                  VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr) == 0;
    for (VipsImage* image : {xy, x, y, sum, wrapped, grey})
        if (image != nullptr) g_object_unref(image);
    if (!ok) std::cerr << "unroll_viewer_bench: " << vips_error_buffer();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    line.option("size", 0, "W ROWS", "the mosaic's size in pixels [2000 1000000]")
        .helpFlag('h', "print this help and exit")
        .positional("DIR", "where the mosaic and its viewer go");
    const ParsedCommandLine parsed = line.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.status == ParsedCommandLine::Status::Help) {
        std::cout << kUsage << "\n" << line.optionsHelp();
        return 0;
    }
    if (parsed.status != ParsedCommandLine::Status::Ok) return usageError(parsed.problem);
    int width = 2000, rows = 1000000;
    for (const FoundOption& found : parsed.options)
        if (found.name == "size" && (!readPositiveInt(found.values[0], width) || !readPositiveInt(found.values[1], rows)))
            return usageError("bad " + found.shown + " value: expected W ROWS, two whole numbers above 0");
    const std::string dir = parsed.positionals[0];
    fs::create_directories(dir);
    // The mosaic is made in a child process, so that the peak memory is the viewer's.
    const std::string mosaic = dir + "/mosaic.tif";
    const pid_t child = fork();
    if (child == 0) _exit(VIPS_INIT(argv[0]) == 0 && makeMosaic(mosaic, width, rows) ? 0 : 1);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;

    MosaicDescription d;
    d.imageFile = "mosaic.tif";
    d.width = width;
    d.height = rows;
    d.depthLastRow = (rows - 1) / 100.0;
    d.unit = "m";
    d.pixelsPerUnit = 100;
    d.pixelsPerDegree = width / 360.0;
    d.fullTurn = true;
    for (int row = 0; row < rows; row += kRowsPerFootprint) {
        SnapshotFootprint f;
        f.name = "s" + std::to_string(row) + ".png";
        f.column = (row / kRowsPerFootprint) % 10 * width / 10.0;
        f.row = row;
        f.width = width / 8.0;
        f.height = 2 * kRowsPerFootprint;
        d.footprints.push_back(f);
    }
    d.snapshots = static_cast<int>(d.footprints.size());

    const auto started = std::chrono::steady_clock::now();
    const ViewerReport report = writeViewer(d, mosaic, {}, dir);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!report.written) {
        std::cerr << "unroll_viewer_bench: " << report.problem << "\n";
        return 1;
    }
    long long tiles = 0, bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(report.directory))
        if (entry.is_regular_file()) {
            tiles += entry.path().extension() == ".jpeg";
            bytes += static_cast<long long>(entry.file_size());
        }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << width << " x " << rows << " px, " << d.snapshots << " footprints: " << seconds << " s, peak "
              << usage.ru_maxrss / 1024 << " MiB, " << report.levels << " levels, " << tiles << " tiles, "
              << bytes / (1024 * 1024) << " MiB\n";
    return 0;
}
