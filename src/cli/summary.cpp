#include "cli/summary.h"

#include <cstdio>

#include "catalogue/console_text.h"

std::string summaryLine(const MosaicReport& report, double wallSeconds) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", wallSeconds);
    return "done: anchor " + std::to_string(report.placedImgs) + ", warped " +
           std::to_string(report.rois) + ", template " + std::to_string(report.tempMatches) +
           ", singletons " + std::to_string(report.singletons) + ", skipped " +
           std::to_string(report.skipped) + " -> " + printableName(report.resultFile) + " (" +
           seconds + ")";
}
