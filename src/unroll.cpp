// `unroll`: the mosaic of any survey directory by the refined or the greedy method, with
// the tile size, the output directory and the windows chosen on the command line, a
// progress bar on a terminal and a closing summary (or, with --trace, the run's trace).
// Exit status 0 complete, 1 failed run (or standard output not written), 2 usage error.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "catalogue/point_base.h"
#include "cli/options.h"
#include "cli/post_run.h"
#include "cli/progress.h"
#include "cli/summary.h"
#include "common/console_text.h"
#include "common/run_lock.h"
#include "common/threads.h"
#include "inspect/inspection.h"
#include "mosaic/mosaic_report.h"
#include "refine/refine.h"

namespace fs = std::filesystem;
using namespace unroll;


namespace {

constexpr int kComplete = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

using Clock = std::chrono::steady_clock;

// The program's own messages go to standard error, after whatever the trace has so far.
int usageError(const std::string& problem) {
    std::cout.flush();
    std::cerr << "unroll: " << problem << "\nTry 'unroll --help' for more information.\n";
    return kUsageError;
}

int failedRun(const std::string& problem) {
    std::cout.flush();
    std::cerr << "unroll: " << problem << "\n";
    return kFailed;
}

// Real windows only when wanted and possible. Without waiting, the chart still gets a
// moment to paint.
Display chooseDisplay(const CliOptions& options) {
    if (options.noGui || !displayReachable()) return headlessDisplay();
    Display display = highguiDisplay();
    if (options.noWait) {
        auto wait = display.waitKey;
        display.waitKey = [wait](int delayMs) { return wait(delayMs == 0 ? 1 : delayMs); };
    }
    return display;
}

// Swallows everything written to it.
class NullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The files either method writes, whose temporary files a killed run may have left.
bool isOutputName(const std::string& name) {
    return isDefaultMethodOutput(name) || isRefinedMethodOutput(name) || isInspectionOutput(name);
}

// A symbolic link on the way to `dir` (the directory itself or one above it) that points
// nowhere, which creating the directory would only call "File exists"; empty when none.
std::string danglingLinkOnTheWay(const fs::path& dir) {
    // "link/" names the link as "link" does.
    const fs::path named = dir.has_filename() ? dir : dir.parent_path();
    for (fs::path p = named; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(p, ec)) && !fs::exists(p, ec) && !ec) {
            const fs::path target = fs::read_symlink(p, ec);
            const std::string link = "a symbolic link to '" + printableName(target.string()) +
                                     "', which does not exist";
            const std::string where =
                p == named ? "is " : "is under '" + printableName(p.string()) + "', ";
            return "output directory '" + printableName(dir.string()) + "' " + where + link;
        }
        if (p == p.parent_path()) break;
    }
    return "";
}

// Empty when the output directory is there (made now if needed), otherwise why not.
std::string prepareOutputDir(const std::string& dir) {
    if (dir.empty()) return "";
    const std::string dangling = danglingLinkOnTheWay(dir);
    if (!dangling.empty()) return dangling;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return "cannot create output directory '" + printableName(dir) + "': " + ec.message();
    if (!fs::is_directory(dir, ec))
        return "output directory '" + printableName(dir) + "' is not a directory";
    return "";
}

double secondsSince(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// The stages of each method, in the order a run goes through them.
std::vector<RunStage> stagesOf(Method method) {
    if (method == Method::Greedy) return {RunStage::Catalogue, RunStage::Assembly, RunStage::Outputs};
    return {RunStage::Catalogue, RunStage::Tiles,       RunStage::Pairs,
            RunStage::Solve,     RunStage::Composition, RunStage::Outputs};
}

// How a method's run ended, for the summary and the status.
struct MethodOutcome {
    bool written = false;  // the mosaic is in place (complete, or incomplete for memory)
    std::string failure;   // the message after "unroll: " when the run failed
    FinishedRun finished;  // for the steps after the mosaic and the summary

    std::vector<std::string> summary(SummaryOutputs outputs) const {
        return finished.greedy != nullptr ? summaryOf(*finished.greedy, std::move(outputs))
                                          : summaryOf(*finished.refined, std::move(outputs));
    }
};

// For MosaicReport and RefineReport, which both say Incomplete for a mosaic written
// without the snapshots memory could not hold. `report` outlives the outcome.
template <typename Report>
MethodOutcome outcomeOf(const RunContext& context, const CliOptions& options,
                        const Catalogue& catalogue, const Report& report) {
    FinishedRun finished{options, catalogue, context};
    if constexpr (std::is_same_v<Report, MosaicReport>)
        finished.greedy = &report;
    else
        finished.refined = &report;
    MethodOutcome outcome{false, "", finished};
    outcome.written = report.complete() || report.status == Report::Status::Incomplete;
    if (!report.complete())
        outcome.failure = outcome.written ? report.problem : "no mosaic: " + report.problem;
    return outcome;
}

RefineOptions refineOptionsOf(const CliOptions& options) {
    RefineOptions refine;
    refine.maxOffsetErrorDeg = options.refineBoundDeg;
    refine.maxOffsetErrorUnits = options.refineBoundUnits;
    refine.pairMethod = options.refinePixels ? PairMethod::Pixels : PairMethod::Features;
    refine.azimuthOffsetDeg = options.azimuthOffsetDeg;
    refine.depthUnit = options.depthUnit;
    refine.journal.keep = options.pairsCache;
    refine.journal.from = options.pairsFrom;
    refine.journal.shard = options.pairsShard;
    refine.journal.shards = options.pairsShards;
    if (options.refineCacheMiB > 0)
        refine.cacheBytes = static_cast<std::uint64_t>(options.refineCacheMiB) << 20;
    return refine;
}

int run(const CliOptions& options, Clock::time_point started) {
    const std::string dirProblem = snapshotDirProblem(options.snapshotDir);
    if (!dirProblem.empty()) return usageError(dirProblem);
    const std::string outputProblem = prepareOutputDir(options.outputDir);
    if (!outputProblem.empty()) return failedRun(outputProblem);
    // The output directory is this run's alone until it ends.
    const OutputDirLock lock(options.outputDir);
    if (lock.state() == OutputDirLock::State::InUse)
        return failedRun(outputDirInUseLine(options.outputDir, lock.holder()));
    removeStaleTemporaries(options.outputDir, isOutputName);

    // Standard output and error, each through a buffer that keeps the progress bar at the
    // bottom of the terminal. Without --trace the trace is silent, problems go to standard
    // error, and the line that ends a failed run is this program's own.
    BarAwareBuffer outBuffer(std::cout.rdbuf());
    BarAwareBuffer errBuffer(std::cerr.rdbuf());
    std::ostream console(&outBuffer);
    std::ostream problems(&errBuffer);
    NullBuffer nothing;
    std::ostream silent(&nothing);
    const bool traced = options.trace && !options.quiet;

    PointBase base;
    RunContext& context = base.context();
    context.display = chooseDisplay(options);
    context.outputDir = options.outputDir;
    context.trace.setOutput(traced ? console : silent);
    context.trace.setProblemOutput(traced ? console : problems);
    context.trace.setFailureOutput(traced ? console : silent);

    const std::vector<PostRunStep>& after = postRunSteps();
    StageClock clock;
    std::optional<ProgressBar> bar;
    if (!options.quiet && isatty(STDOUT_FILENO)) {
        bar.emplace(std::cout, stagesOf(options.method), started, terminalColumns(STDOUT_FILENO));
        outBuffer.setBar(&*bar);
        errBuffer.setBar(&*bar);
        context.stepObserver = [&bar] { bar->step(); };
        context.groupObserver = [&bar](int, size_t) { bar->groupDone(); };
    }
    context.stageObserver = [&bar, &after, &clock](RunStage stage, size_t steps) {
        clock.begin(stageName(stage));
        if (!bar) return;
        bar->beginStage(stage, steps);
        if (stage == RunStage::Outputs) bar->addSteps(after.size());
    };
    // The bar is gone before the closing lines.
    const auto closeBar = [&] {
        console.flush();
        outBuffer.setBar(nullptr);
        errBuffer.setBar(nullptr);
        bar.reset();
    };
    int sidecarsSkipped = 0;
    context.sidecarObserver = [&context, &sidecarsSkipped](bool loaded) {
        if (!loaded) ++sidecarsSkipped;
        context.stepDone();
    };
    if (!lock.problem().empty())
        context.trace.problem(outputDirUnlockedLine(options.outputDir, lock.problem()));

    context.beginStage(RunStage::Catalogue, 0);
    // The mosaic's own mosaic.json, where the output directory is the snapshot directory,
    // is no sidecar.
    CatalogueLoadOptions loading;
    loading.passOverMosaicMetadata = true;
    if (base.load(options.snapshotDir, loading) != 0) {
        closeBar();
        return failedRun("nothing to assemble: no sidecar NAME.json could be loaded from '" +
                         printableName(options.snapshotDir) + "'");
    }
    base.printPoints(0);
    base.showPointImg();
    context.trace.fieldOfView(base.imgHeightDeg, base.imgWidthDeg);

    const Catalogue catalogue = base.catalogue();
    std::optional<MosaicReport> greedy;
    std::optional<RefineReport> refined;
    MethodOutcome outcome = [&] {
        if (options.method == Method::Greedy) {
            greedy = base.cumdump(options.tileW, options.tileH);
            return outcomeOf(context, options, catalogue, *greedy);
        }
        refined = refineMosaic(catalogue, context, options.tileW, options.tileH,
                               refineOptionsOf(options));
        return outcomeOf(context, options, catalogue, *refined);
    }();

    // A shard measures its share of the pairs and stops: no mosaic, one closing line.
    if (refined && refined->shardOnly) {
        closeBar();
        if (!refined->complete()) return failedRun("no pairs: " + refined->problem);
        if (!options.quiet)
            console << shardSummaryLine(*refined, options.pairsShard, options.pairsShards,
                                        secondsSince(started))
                    << std::endl;
        return kComplete;
    }

    SummaryOutputs outputs;
    if (outcome.written) {
        for (const PostRunStep& step : after) {
            clock.begin(step.name);
            PostRunResult done = step.run(outcome.finished);
            outputs.files.insert(outputs.files.end(), done.files.begin(), done.files.end());
            if (!done.page.empty()) outputs.viewerPage = done.page;
            if (outcome.failure.empty()) outcome.failure = done.problem;
            context.stepDone();
        }
    }
    // The default method's trace is the fixed program's own: the times are the refined
    // method's.
    if (refined) context.trace.stageTimes(clock.seconds());
    closeBar();
    if (outcome.written && !options.quiet) {
        outputs.sidecarsSkipped = sidecarsSkipped;
        outputs.outputDir = options.outputDir;
        outputs.seconds = secondsSince(started);
        const std::vector<std::string> lines = outcome.summary(outputs);
        // With the trace, only the closing line follows it, as it always has.
        for (size_t i = traced ? lines.size() - 1 : 0; i < lines.size(); ++i)
            console << lines[i] << "\n";
        console.flush();
    }
    return outcome.failure.empty() ? kComplete : failedRun(outcome.failure);
}

// The status of the command line; a library error that escapes the run ends it with a
// message, never with an abort.
int guardedMain(int argc, char** argv, Clock::time_point started) {
    try {
        const CliParse parse =
            parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        switch (parse.action) {
        case CliParse::Action::Help:
            std::cout << usageText();
            return kComplete;
        case CliParse::Action::Version:
            std::cout << "unroll " << UNROLL_VERSION << "\n";
            return kComplete;
        case CliParse::Action::UsageError:
            return usageError(parse.problem);
        case CliParse::Action::Run:
            break;
        }
        return run(parse.options, started);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "unroll: run stopped by an unexpected error: " << error.what() << std::endl;
        return kFailed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point started = Clock::now();
    // The program reports problems itself; the library's own warnings would only repeat
    // them on the error stream.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // A reader of standard output that goes away (`| head`) does not end the run: its
    // files are still written, and the status tells that the output was cut short.
    std::signal(SIGPIPE, SIG_IGN);
    shareMemoryArenas();
    // As many worker threads as the system can start, so that none fails to start later.
    fitWorkerThreads();
    WriteWatch standardOutput(std::cout);
    const int status = guardedMain(argc, argv, started);
    if (standardOutput.flushedWhole()) return status;
    const std::string& error = standardOutput.error();
    std::cerr << "unroll: standard output could not be written" << (error.empty() ? "" : ": ")
              << error << std::endl;
    return status == kComplete ? kFailed : status;
}
