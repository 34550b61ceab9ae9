// The fixed run: catalogue the sample directory, list it, chart it, print the field of
// view and assemble the mosaic. Arguments are ignored. Exit status 1 when the run failed,
// another run has the working directory, or standard output could not be written.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <opencv2/core/utils/logger.hpp>

#include "catalogue/point_base.h"
#include "common/run_lock.h"
#include "mosaic/mosaic_report.h"

namespace {

// "0.log", "1.log", ... as groupLogName gives them.
bool isGroupLogName(const std::string& name) {
    const std::string end = ".log";
    if (name.size() <= end.size() || name.size() > end.size() + 10 ||
        name.compare(name.size() - end.size(), end.size(), end) != 0)
        return false;
    const std::string number = name.substr(0, name.size() - end.size());
    if (number.find_first_not_of("0123456789") != std::string::npos) return false;
    const long n = std::strtol(number.c_str(), nullptr, 10);
    return n <= INT_MAX && unroll::groupLogName(static_cast<int>(n)) == name;
}

// The files this program writes, whose temporary files a killed run may have left.
bool isOutputName(const std::string& name) {
    return name == unroll::kResultFile || name == unroll::kWarpedCanvasFile ||
           name == unroll::kSingletonsLog || isGroupLogName(name);
}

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
    const int status = guardedRun();
    std::cout.flush();
    if (std::cout.fail() || std::ferror(stdout)) return 1;
    return status;
}
