// The fixed run: catalogue the sample directory, list it, chart it, print the field of
// view and assemble the mosaic. Arguments are ignored. Exit status 1 when the run failed,
// another run has the working directory, or standard output could not be written.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <opencv2/core/utils/logger.hpp>

#include "catalogue/point_base.h"
#include "common/run_lock.h"
#include "common/threads.h"
#include "mosaic/mosaic_report.h"

namespace {

// The files this program writes, whose temporary files a killed run may have left.
bool isOutputName(const std::string& name) { return unroll::isDefaultMethodOutput(name); }

int run() {
    unroll::PointBase pointBase;
    const unroll::Trace& trace = pointBase.context().trace;
    // The working directory is this run's alone until it ends.
    const std::string& outputDir = pointBase.context().outputDir;
    const unroll::OutputDirLock lock(outputDir);
    if (lock.state() == unroll::OutputDirLock::State::InUse) {
        trace.problem(unroll::outputDirInUseLine(outputDir, lock.holder()));
        return 1;
    }
    if (!lock.problem().empty())
        trace.problem(unroll::outputDirUnlockedLine(outputDir, lock.problem()));
    unroll::removeStaleTemporaries(outputDir, isOutputName);
    if (pointBase.load("../155/2022-11-15_07-18-56/snapshots/") != 0) return 1;
    pointBase.printPoints(0);
    trace.foundPath(pointBase.getPath(206.5, 1051));
    pointBase.showPointImg();
    trace.fieldOfView(pointBase.imgHeightDeg, pointBase.imgWidthDeg);
    return pointBase.cumdump(770, 605).complete() ? 0 : 1;
}

// The run's status; a library error that escapes the run ends it with a message, never
// with an abort.
int guardedRun() {
    try {
        return run();
    } catch (const std::exception& error) {
        std::cout << "run stopped by an unexpected error: " << error.what() << std::endl;
        return 1;
    }
}

}  // namespace

int main(int, char**) {
    // The program reports problems itself, on standard output; the library's own
    // warnings would only repeat them on the error stream.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // A reader of standard output that goes away (`| head`) does not end the run: its
    // files are still written, and the status tells that the output was cut short.
    std::signal(SIGPIPE, SIG_IGN);
    // As many worker threads as the system can start, so that none fails to start later.
    unroll::fitWorkerThreads();
    const int status = guardedRun();
    std::cout.flush();
    if (std::cout.fail() || std::ferror(stdout)) return 1;
    return status;
}
