// One timed assembly of a survey directory without a display: loads the sidecars,
// assembles the production way or the reference way and prints one line of figures.
// The assembly's console output goes to OUT/stdout.txt and its files into OUT, so that
// the two can be compared byte for byte. bench/run.sh drives it.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "catalogue/catalogue.h"
#include "command_line/command_line.h"
#include "common/run_context.h"
#include "mosaic/assembly.h"
#include "reference_assembly.h"

using namespace unroll;

namespace {

constexpr char kUsage[] =
    "usage: unroll_bench --survey DIR --out DIR [--tile WxH] [--label TEXT] [--reference]\n"
    "  the production assembly, or with --reference the reference call sequence\n";

// The names given here are the strings main compares in its loop over the found options, so an
// option added or renamed here needs its branch there. Help is the exception: it comes back as a
// parse status and needs no branch.
CommandLine benchCommandLine() {
    CommandLine line;
    line.option("survey", 0, "DIR", "the survey directory")
        .option("out", 0, "DIR", "where the outputs and stdout.txt go")
        .option("tile", 0, "WxH", "tile size in pixels (770x605)")
        .option("label", 0, "TEXT", "the label of the figures line")
        .flag("reference", 0, "assemble through the reference call sequence")
        .helpFlag('h', "print this help and exit");
    return line;
}

// Returns 2, which keeps a wrong command line apart from the 1 of a survey that did not load or an
// incomplete assembly.
int usageError(const std::string& problem) {
    std::cerr << "unroll_bench: " << problem << "\n" << kUsage;
    return 2;
}

// Whole seconds plus microseconds: tv_sec 3 with tv_usec 250000 gives 3.25.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    const CommandLine commandLine = benchCommandLine();
    const ParsedCommandLine parsed = commandLine.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.status == ParsedCommandLine::Status::Help) {
        std::cout << kUsage << commandLine.optionsHelp();
        return 0;
    }
    // Help is a status other than Ok as well, so it has to be handled before this test.
    if (parsed.status != ParsedCommandLine::Status::Ok) return usageError(parsed.problem);
    std::string survey, out, label = "run";
    int tileW = 770, tileH = 605;
    bool reference = false;
    // A later entry overwrites an earlier one of the same name. The tile branch parses inside its
    // condition: a good size fills tileW and tileH and falls through, a bad one ends the run
    // before anything is created.
    for (const FoundOption& found : parsed.options) {
        if (found.name == "survey") survey = found.values[0];
        else if (found.name == "out") out = found.values[0];
        else if (found.name == "label") label = found.values[0];
        else if (found.name == "reference") reference = true;
        else if (found.name == "tile" && !readSize(found.values[0], tileW, tileH))
            return usageError("bad " + found.shown + " value '" + found.values[0] + "': expected WxH");
    }
    if (survey.empty() || out.empty()) return usageError("--survey and --out are needed");
    // Opening a stream does not create missing directories, so this comes first; it throws if the
    // directory cannot be made.
    std::filesystem::create_directories(out);
    // Binary mode keeps line ends untranslated, which the byte comparison relies on.
    std::ofstream console(out + "/stdout.txt", std::ios::binary);

    const auto start = std::chrono::steady_clock::now();
    // Declared after console, so it is destroyed first and its trace never outlives the stream it
    // was given.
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
    // Taken before console is closed, so the last flush of stdout.txt is not part of the wall
    // time.
    const auto end = std::chrono::steady_clock::now();
    console.close();

    rusage usage{};
    // Covers the whole process, loading included. CPU time adds up over the threads and can exceed
    // the wall time; ru_maxrss is in kilobytes on Linux, hence the division by 1024.
    getrusage(RUSAGE_SELF, &usage);
    const double wall = std::chrono::duration<double>(end - start).count();
    const double load = std::chrono::duration<double>(loadedAt - start).count();
    std::cout.setf(std::ios::fixed);
    std::cout.precision(2);
    // The "other" figure is what the named stages leave of the total: 10.00 with stages adding up
    // to 9.50 prints 0.50. The background write is not subtracted. Buffers print as reused over
    // all: 30 reused and 10 fresh give 30/40.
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
    // An incomplete assembly still prints its figures but exits with 1, so a caller must check the
    // status as well as the line.
    return report.complete() ? 0 : 1;
}
