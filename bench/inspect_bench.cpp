// The inspection outputs on a made-up long survey: coverage scanned band by band from the
// footprints of a survey of many rows, and the overview read a row at a time from a tall
// PNG. Prints the figures; run by hand, not by the tests.
//
//   unroll_inspect_bench [--rows N] [--png-rows N]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <sys/resource.h>

#include "command_line/command_line.h"
#include "common/png_encoding.h"
#include "common/run_files.h"
#include "inspect/coverage.h"
#include "inspect/overview.h"

using namespace unroll;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    line.option("rows", 0, "N", "rows of the made-up mosaic [2000000]")
        .option("png-rows", 0, "N", "rows of the tall PNG read for its overview [200000]");
    const ParsedCommandLine parsed = line.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.status != ParsedCommandLine::Status::Ok && parsed.status != ParsedCommandLine::Status::Help) {
        std::fprintf(stderr, "%s\n", parsed.problem.c_str());
        return 2;
    }
    int rows = 2000000, pngRows = 200000;
    for (const FoundOption& found : parsed.options) {
        if (found.name == "rows") readPositiveInt(found.values[0], rows);
        if (found.name == "png-rows") readPositiveInt(found.values[0], pngRows);
    }
    // A ring of 18 tiles of 300 x 225 a turn, a turn every 150 rows, rolled a little, with
    // one snapshot in 97 missing.
    MosaicDescription d;
    d.width = 2700;
    d.height = rows;
    d.pixelsPerUnit = 2.25;
    d.pixelsPerDegree = 7.5;
    d.fullTurn = true;
    for (int turn = 0; 150.0 * turn < rows; ++turn)
        for (int k = 0; k < 18; ++k) {
            if ((turn * 18 + k) % 97 == 0) continue;
            SnapshotFootprint f;
            f.column = k * 150 + (turn % 3);
            f.row = turn * 150.0 + (k % 2);
            f.width = 300;
            f.height = 225;
            f.rollDeg = 0.3 * ((k % 5) - 2);
            d.footprints.push_back(f);
        }
    auto start = std::chrono::steady_clock::now();
    const CoverageSummary summary = scanCoverage(d, {});
    std::printf("coverage: %d x %d px, %zu footprints: %.2f s, %zu intervals, %zu gaps, covered %.4f, peak %ld MB\n",
                d.width, d.height, d.footprints.size(), seconds(start), summary.intervals.size(),
                summary.gaps.size(), static_cast<double>(summary.covered) / summary.pixels, peakMegabytes());

    const std::filesystem::path png = std::filesystem::temp_directory_path() / "unroll_inspect_bench.png";
    {
        cv::Mat tall(pngRows, 2700, CV_8UC1);
        cv::randu(tall, 0, 256);
        std::string why;
        if (!writePngWhole(png.string(), tall, why)) {
            std::fprintf(stderr, "cannot write %s: %s\n", png.c_str(), why.c_str());
            return 1;
        }
    }
    const long before = peakMegabytes();
    start = std::chrono::steady_clock::now();
    std::string why;
    const cv::Mat overview = readPngOverview(png.string(), overviewSize(2700, pngRows), why);
    std::printf("overview: %d x %d px PNG to %d x %d: %.2f s, peak %ld MB (%ld MB before)\n", 2700, pngRows,
                overview.cols, overview.rows, seconds(start), peakMegabytes(), before);
    std::filesystem::remove(png);
    return overview.empty() ? 1 : 0;
}
