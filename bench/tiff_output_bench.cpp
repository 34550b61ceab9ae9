// Writes a tiled, pyramidal BigTIFF of a made-up grey wall texture band by band, as a
// long mosaic is written, and prints one line: the image, the settings, the wall time,
// the megabytes of pixels per second, the file's size and the peak resident memory before
// and after the writing (the peak is reset before it). Run at two heights, the peak shows
// that the writer's memory does not grow with the image's height. The deflated tiles are
// encoded on OpenCV's worker threads, as many as --threads asks.
//
//   unroll_tiff_output_bench [--size WxH] [--band ROWS] [--channels 1|3|4] [--grain SIGMA]
//                            [--compression none|lzw|deflate] [--level N] [--no-predictor]
//                            [--threads N] [--out FILE]
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "command_line/command_line.h"
#include "common/tiff_output.h"

using namespace unroll;

namespace {

constexpr char kProgram[] = "unroll_tiff_output_bench";
constexpr char kUsage[] =
    "usage: unroll_tiff_output_bench [--size WxH] [--band ROWS] [--channels 1|3|4] [--grain SIGMA]\n"
    "         [--compression none|lzw|deflate] [--level N] [--no-predictor] [--threads N]\n"
    "         [--out FILE]\n";
// Rows of texture made once; the bands are cut from it at shifting rows.
constexpr int kTextureRows = 1024;
constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;

// A wall's grey texture: blobs at two scales around grey 128 +- 40 and a camera's noise of
// `grain` grey levels (standard deviation), so that the tiles are not uniform.
cv::Mat textureBlock(cv::Size size, int channels, double grain) {
    cv::RNG rng(7);
    cv::Mat sum(size, CV_16SC(channels), cv::Scalar::all(128));
    for (const double sigma : {2.0, 8.0}) {
        cv::Mat noise(size, CV_8UC(channels));
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(noise, noise, cv::Size(0, 0), sigma);
        cv::Scalar mean, deviation;
        cv::meanStdDev(noise.reshape(1), mean, deviation);
        cv::Mat part;
        noise.convertTo(part, sum.type(), 20.0 / deviation[0], -20.0 * mean[0] / deviation[0]);
        sum += part;
    }
    cv::Mat noise(size, sum.type());
    rng.fill(noise, cv::RNG::NORMAL, 0.0, grain);
    cv::Mat out;
    cv::Mat(sum + noise).convertTo(out, CV_8U);
    return out;
}

// The texture of `size`: a block kTextureRows square repeated across, which keeps the
// memory of making it small beside the writer's.
cv::Mat texture(cv::Size size, int channels, double grain) {
    const cv::Mat block = textureBlock(cv::Size(kTextureRows, size.height), channels, grain);
    cv::Mat wide;
    cv::repeat(block, 1, (size.width + block.cols - 1) / block.cols, wide);
    return wide.colRange(0, size.width).clone();
}

// Lowers the peak resident memory the kernel keeps to what is resident now (Linux 4.0 and
// later), so that the peak after the writing is the writer's and not that of making the
// texture; false when the kernel does not let it.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5\n";
    clear.flush();
    return static_cast<bool>(clear);
}

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in kilobytes
}

const char* compressionName(TiffCompression c) {
    return c == TiffCompression::None ? "none" : c == TiffCompression::Lzw ? "lzw" : "deflate";
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine commandLine;
    commandLine.option("size", 0, "WxH", "image size in pixels (4000x200000)")
        .option("band", 0, "ROWS", "rows per band written (300)")
        .option("channels", 0, "N", "1 (grey), 3 (BGR) or 4 (BGRA) (1)")
        .option("grain", 0, "SIGMA", "the texture's noise in grey levels (3)")
        .option("compression", 0, "NAME", "none, lzw or deflate (the writer's default)")
        .option("level", 0, "N", "deflate level (the writer's default)")
        .flag("no-predictor", 0, "no horizontal differencing before LZW or deflate")
        .option("threads", 0, "N", "OpenCV's worker threads, which encode the tiles (OpenCV's default)")
        .option("out", 0, "FILE", "where the image goes; removed after (tiff_output_bench.tif)")
        .helpFlag('h', "print this help and exit");
    const ParsedCommandLine parsed = commandLine.parse(std::vector<std::string>(argv + 1, argv + argc));
    const int exitNow = helpOrProblemExit(commandLine, parsed, kProgram, kUsage);
    if (exitNow >= 0) return exitNow;
    int cols = 4000, rows = 200000, band = 300, channels = 1;
    double grain = 3.0;
    std::string out = "tiff_output_bench.tif";
    TiffPyramidOptions options;
    for (const FoundOption& found : parsed.options) {
        const std::string value = found.values.empty() ? "" : found.values[0];
        bool ok = true;
        if (found.name == "size") ok = readSize(value, cols, rows);
        if (found.name == "band") ok = readPositiveInt(value, band);
        if (found.name == "channels")
            ok = readPositiveInt(value, channels) && (channels == 1 || channels == 3 || channels == 4);
        if (found.name == "grain") ok = readFiniteNumber(value, grain) && grain >= 0.0;
        if (found.name == "level") ok = readPositiveInt(value, options.deflateLevel);
        if (found.name == "no-predictor") options.predictor = false;
        if (found.name == "out") out = value;
        if (found.name == "threads") {
            int threads = 0;
            ok = readPositiveInt(value, threads);
            if (ok) cv::setNumThreads(threads);
        }
        if (found.name == "compression") {
            ok = value == "none" || value == "lzw" || value == "deflate";
            options.compression = value == "none"  ? TiffCompression::None
                                  : value == "lzw" ? TiffCompression::Lzw
                                                   : TiffCompression::Deflate;
        }
        if (!ok) {
            std::cerr << kProgram << ": bad " << found.shown << " value '" << value << "'\n"
                      << kUsage;
            return 2;
        }
    }
    const cv::Mat wall = texture({cols, kTextureRows}, channels, grain);
    const bool reset = resetPeak();
    const double peakBefore = peakMegabytes();

    const auto start = std::chrono::steady_clock::now();
    std::string why;
    auto writer = openTiffPyramidWriter(out, cols, rows, CV_8UC(channels), {2.0, 2.0, "mm"}, options, why);
    bool ok = writer != nullptr;
    for (int top = 0, shift = 0; ok && top < rows; top += band, shift += 37) {
        const int n = std::min({band, rows - top, kTextureRows});
        const int from = shift % (kTextureRows - n + 1);
        ok = writer->writeRows(wall.rowRange(from, from + n), why);
    }
    ok = ok && writer->finish(why);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        std::cerr << kProgram << ": cannot write " << out << ": " << why << "\n";
        return 1;
    }
    std::error_code error;
    const double fileMegabytes = static_cast<double>(std::filesystem::file_size(out, error)) / kBytesPerMegabyte;
    std::filesystem::remove(out, error);
    const double pixelMegabytes = static_cast<double>(cols) * rows * channels / kBytesPerMegabyte;
    std::cout << cols << "x" << rows << "x" << channels << " grain " << grain << " threads "
              << cv::getNumThreads() << " band " << band << " tile " << options.tileSize
              << " " << compressionName(options.compression)
              << (options.compression == TiffCompression::Deflate ? " level " + std::to_string(options.deflateLevel) : "")
              << (options.compression != TiffCompression::None && options.predictor ? " predictor" : "")
              << ": " << seconds << " s, " << pixelMegabytes / seconds << " MB/s, file " << fileMegabytes
              << " MB (" << 100.0 * fileMegabytes / pixelMegabytes << " %), peak memory "
              << (reset ? "from " : "(not reset) ") << peakBefore << " MB before to " << peakMegabytes()
              << " MB after\n";
    return 0;
}
