// The steps after the mosaic on a real survey: assembles the refined mosaic of a survey
// directory once, then runs every post-run step (the inspection files, the viewer) REPEAT
// times over it, as the front end does, and prints one line per step: the first run's
// seconds (the one a run of unroll pays, with the libraries' start) and the median and
// least of the others. Run by hand, not by the tests:
//
//   unroll_post_run_bench --survey DIR --out DIR [--tile WxH] [--repeat N]
#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "catalogue/catalogue.h"
#include "cli/options.h"
#include "cli/post_run.h"
#include "command_line/command_line.h"
#include "common/run_context.h"
#include "common/threads.h"
#include "refine/refine.h"

using namespace unroll;

namespace {

constexpr char kUsage[] = "usage: unroll_post_run_bench --survey DIR --out DIR [--tile WxH] [--repeat N]\n";

// Returns 2 so that main can return the call directly; a refinement or a step that fails exits
// with 1 instead.
int usageError(const std::string& problem) {
    std::cerr << "unroll_post_run_bench: " << problem << "\n" << kUsage;
    return 2;
}

// Takes its own copy because the sort reorders it. An even count averages the middle two: {3, 1,
// 2, 10} sorts to {1, 2, 3, 10} and gives (2 + 3) / 2 = 2.5. An empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    shareMemoryArenas();
    fitWorkerThreads();
    CommandLine line;
    line.option("survey", 0, "DIR", "the survey directory")
        .option("out", 0, "DIR", "where the mosaic and the post-run outputs go")
        .option("tile", 0, "WxH", "tile size in pixels (770x605)")
        .option("repeat", 0, "N", "runs of each step after the first [9]")
        .helpFlag('h', "print this help and exit");
    const ParsedCommandLine parsed = line.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.status == ParsedCommandLine::Status::Help) {
        std::cout << kUsage << line.optionsHelp();
        return 0;
    }
    if (parsed.status != ParsedCommandLine::Status::Ok) return usageError(parsed.problem);
    CliOptions options;
    options.method = Method::Refined;
    // Stays 9 without --repeat. As 0 is refused below, each step has at least one run after its
    // first.
    int repeat = 9;
    // The readers store the value as part of the test, so a good size or count falls through the
    // chain with its work done.
    for (const FoundOption& found : parsed.options) {
        if (found.name == "survey") options.snapshotDir = found.values[0];
        else if (found.name == "out") options.outputDir = found.values[0];
        else if (found.name == "tile" && !readSize(found.values[0], options.tileW, options.tileH))
            return usageError("bad " + found.shown + " value: expected WxH");
        else if (found.name == "repeat" && !readPositiveInt(found.values[0], repeat))
            return usageError("bad " + found.shown + " value: expected a whole number above 0");
    }
    if (options.snapshotDir.empty() || options.outputDir.empty()) return usageError("--survey and --out are needed");
    std::filesystem::create_directories(options.outputDir);
    // Takes the trace's output, which leaves standard output to the timing lines. The directory
    // must exist by now, since opening a stream does not create it, and the stream is declared
    // before the context so that it outlives it.
    std::ofstream console(options.outputDir + "/stdout.txt", std::ios::binary);

    RunContext context;
    context.display = headlessDisplay();
    context.trace.setOutput(console);
    context.trace.setProblemOutput(std::cerr);
    context.outputDir = options.outputDir;
    const LoadedCatalogue loaded = loadCatalogue(options.snapshotDir, Catalogue{}, context.trace);
    if (!loaded.ok) return usageError("no sidecar in " + options.snapshotDir);
    RefineOptions refine;
    // The 64-bit type matters: 2048 << 20 is 2147483648, one more than a 32-bit int holds.
    refine.cacheBytes = std::uint64_t{2048} << 20;  // as --refine-cache 2048
    const RefineReport refined = refineMosaic(loaded.catalogue, context, options.tileW, options.tileH, refine);
    if (!refined.complete()) {
        std::cerr << "unroll_post_run_bench: " << refined.problem << "\n";
        return 1;
    }
    const FinishedRun run{options, loaded.catalogue, context, nullptr, &refined};
    const std::vector<PostRunStep>& steps = postRunSteps();
    // One list per step, in the order of postRunSteps(); entry 0 of each is the first run.
    std::vector<std::vector<double>> seconds(steps.size());
    double firstTotal = 0.0;
    // Round 0 is the first run, so there are repeat + 1 rounds. Each goes through all the steps in
    // order, rather than repeating one step on its own.
    for (int round = 0; round <= repeat; ++round)
        for (size_t s = 0; s < steps.size(); ++s) {
            const auto start = std::chrono::steady_clock::now();
            const PostRunResult result = steps[s].run(run);
            // Read before the result is looked at, so that only the step itself is timed.
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // One failure ends the bench with no timings printed, as these come only after the
            // last round.
            if (!result.problem.empty()) {
                std::cerr << "unroll_post_run_bench: " << steps[s].name << ": " << result.problem << "\n";
                return 1;
            }
            if (round == 0) firstTotal += took;
            seconds[s].push_back(took);
        }
    // A sum of the steps' medians, not the median of whole rounds: runs of 1, 2, 9 and 5, 1, 1
    // give 2 + 1 = 3, while the rounds take 6, 3 and 10, with median 6.
    double medianTotal = 0.0;
    for (size_t s = 0; s < steps.size(); ++s) {
        // Drops the first run. What is left is never empty, which dereferencing min_element below
        // relies on.
        const std::vector<double> rest(seconds[s].begin() + 1, seconds[s].end());
        medianTotal += median(rest);
        std::printf("%-10s first %.3f s, median %.3f s, least %.3f s (%d runs)\n", steps[s].name, seconds[s][0],
                    median(rest), *std::min_element(rest.begin(), rest.end()), repeat);
    }
    std::printf("%dx%d px mosaic: first %.3f s, median %.3f s for all steps\n", refined.description.width,
                refined.description.height, firstTotal, medianTotal);
    return 0;
}
