// `unroll`: the mosaic of any survey directory, with the tile size, the output directory
// and the windows chosen on the command line, a progress bar on a terminal and a closing
// summary. Exit status 0 complete, 1 failed run (or standard output not written), 2 usage
// error.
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
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "catalogue/point_base.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/summary.h"
#include "common/console_text.h"
#include "common/run_lock.h"
#include "common/threads.h"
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
    return isDefaultMethodOutput(name) || isRefinedMethodOutput(name);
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

// The refined method on the loaded catalogue.
int runRefined(PointBase& base, const CliOptions& options, std::ostream& console,
               Clock::time_point started) {
    RefineOptions refine;
    refine.maxOffsetErrorDeg = options.refineBoundDeg;
    refine.maxOffsetErrorUnits = options.refineBoundUnits;
    if (options.refinePixels) refine.pairMethod = PairMethod::Pixels;
    if (options.refineCacheMiB > 0)
        refine.cacheBytes = static_cast<std::uint64_t>(options.refineCacheMiB) << 20;
    const RefineReport report =
        refineMosaic(base.catalogue(), base.context(), options.tileW, options.tileH, refine);
    console.flush();
    if (report.status == RefineReport::Status::Incomplete) {
        if (!options.quiet) console << summaryLine(report, secondsSince(started)) << std::endl;
        return failedRun(report.problem);
    }
    if (!report.complete()) return failedRun("no mosaic: " + report.problem);
    if (!options.quiet) console << summaryLine(report, secondsSince(started)) << std::endl;
    return kComplete;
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

    // Standard output, passed through a buffer that keeps the progress bar at the bottom
    // when both share a terminal.
    BarAwareBuffer consoleBuffer(std::cout.rdbuf());
    std::ostream console(&consoleBuffer);
    NullBuffer nothing;
    std::ostream silent(&nothing);

    PointBase base;
    RunContext& context = base.context();
    context.display = chooseDisplay(options);
    context.outputDir = options.outputDir;
    context.trace.setOutput(options.quiet ? silent : console);
    context.trace.setProblemOutput(console);
    if (!lock.problem().empty())
        context.trace.problem(outputDirUnlockedLine(options.outputDir, lock.problem()));

    if (base.load(options.snapshotDir) != 0)
        return failedRun("nothing to assemble: no sidecar NAME.json could be loaded from '" +
                         printableName(options.snapshotDir) + "'");
    base.printPoints(0);
    base.showPointImg();
    context.trace.fieldOfView(base.imgHeightDeg, base.imgWidthDeg);

    if (options.refine) return runRefined(base, options, console, started);

    std::optional<ProgressBar> bar;
    if (isatty(STDERR_FILENO)) {
        bar.emplace(std::cerr, terminalColumns(STDERR_FILENO));
        if (isatty(STDOUT_FILENO)) consoleBuffer.setBar(&*bar);
        context.tileObserver = [&bar](const TilePlacement&) { bar->snapshotHandled(); };
        context.singletonObserver = [&bar](cv::Point2d) { bar->snapshotHandled(); };
        context.groupObserver = [&bar](int, size_t) { bar->groupDone(); };
        bar->start(base.points.size());
    }
    const MosaicReport report = base.cumdump(options.tileW, options.tileH);
    console.flush();
    consoleBuffer.setBar(nullptr);
    bar.reset();

    if (report.status == MosaicReport::Status::Incomplete) {
        if (!options.quiet) console << summaryLine(report, secondsSince(started)) << std::endl;
        return failedRun(report.problem);
    }
    if (!report.complete()) return failedRun("no mosaic: " + report.problem);
    if (!options.quiet) {
        console << summaryLine(report, secondsSince(started)) << std::endl;
    }
    return kComplete;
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
