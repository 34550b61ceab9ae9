// One timed assembly of a survey directory without a display: loads the sidecars,
// assembles the production way or the reference way and prints one line of figures.
// The assembly's console output goes to OUT/stdout.txt and its files into OUT, so that
// the two can be compared byte for byte. bench/run.sh drives it.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "catalogue/catalogue.h"
#include "common/run_context.h"
#include "mosaic/assembly.h"
#include "reference_assembly.h"

using namespace unroll;

namespace {

void usage() {
    std::cerr << "usage: unroll_bench --survey DIR --out DIR [--tile WxH] [--label TEXT]\n"
                 "                    [--reference]\n"
                 "  the production assembly, or with --reference the reference call sequence\n";
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    std::string survey, out, label = "run";
    int tileW = 770, tileH = 605;
    bool reference = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--survey") survey = next();
        else if (a == "--out") out = next();
        else if (a == "--label") label = next();
        else if (a == "--tile") {
            const std::string v = next();
            if (std::sscanf(v.c_str(), "%dx%d", &tileW, &tileH) != 2) {
                usage();
                return 2;
            }
        } else if (a == "--reference") reference = true;
        else {
            usage();
            return 2;
        }
    }
    if (survey.empty() || out.empty()) {
        usage();
        return 2;
    }
    std::filesystem::create_directories(out);
    std::ofstream console(out + "/stdout.txt", std::ios::binary);

    const auto start = std::chrono::steady_clock::now();
    RunContext context;
    context.display = headlessDisplay();
    context.trace.setOutput(console);
    context.outputDir = out;
    const LoadedCatalogue loaded = loadCatalogue(survey, Catalogue{}, context.trace);
    if (!loaded.ok) {
        std::cerr << "unroll_bench: no sidecar in " << survey << "\n";
        return 1;
    }
    const auto loadedAt = std::chrono::steady_clock::now();
    const MosaicReport report = reference
                                    ? referenceAssembly(loaded.catalogue, context, tileW, tileH)
                                    : assembleMosaic(loaded.catalogue, context, tileW, tileH);
    const AssemblyTimes& t = report.times;
    const auto end = std::chrono::steady_clock::now();
    console.close();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double wall = std::chrono::duration<double>(end - start).count();
    const double load = std::chrono::duration<double>(loadedAt - start).count();
    std::cout.setf(std::ios::fixed);
    std::cout.precision(2);
    std::cout << "label=" << label << " wall=" << wall << " load=" << load
              << " assembly=" << t.total << " read_prepare=" << t.readPrepare
              << " features=" << t.features << " matching=" << t.matching
              << " estimation=" << t.estimation << " blending=" << t.blending
              << " intermediate_write=" << t.intermediateWrite << " final_write=" << t.finalWrite
              << " other=" << (t.total - t.readPrepare - t.features - t.matching - t.estimation -
                               t.blending - t.intermediateWrite - t.finalWrite)
              << " background_write=" << t.backgroundWrite
              << " intermediate_files=" << t.intermediateFiles << "/" << t.intermediateRequests
              << " index_ahead=" << t.indexAhead << " buffers_reused=" << t.buffersReused
              << "/" << (t.buffersReused + t.buffersFresh) << " cpu=" << seconds(usage.ru_utime) + seconds(usage.ru_stime)
              << " peak_rss_mb=" << usage.ru_maxrss / 1024.0 << " threads=" << cv::getNumThreads()
              << " rois=" << report.rois << " placed=" << report.placedImgs
              << " temp=" << report.tempMatches << " complete=" << report.complete() << std::endl;
    return report.complete() ? 0 : 1;
}
