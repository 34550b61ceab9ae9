#include "cli/summary.h"

#include <cstdio>

#include "common/console_text.h"

namespace unroll {

namespace {
std::string secondsText(double wallSeconds) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", wallSeconds);
    return seconds;
}
}  // namespace

std::string summaryLine(const MosaicReport& report, double wallSeconds) {
    const std::string seconds = secondsText(wallSeconds);
    return "done: anchor " + std::to_string(report.placedImgs) + ", warped " +
           std::to_string(report.rois) + ", template " + std::to_string(report.tempMatches) +
           ", singletons " + std::to_string(report.singletons) + ", skipped " +
           std::to_string(report.skipped) + " -> " + printableName(report.resultFile) + " (" +
           seconds + ")";
}

std::string summaryLine(const RefineReport& report, double wallSeconds) {
    return "done: placed " + std::to_string(report.snapshots) + ", unpaired " +
           std::to_string(report.unpaired) + ", skipped " + std::to_string(report.skipped) +
           ", pairs " + std::to_string(report.pairsAccepted) + " accepted, " +
           std::to_string(report.pairsDropped) + " dropped -> " +
           printableName(report.resultFile) + " (" + secondsText(wallSeconds) + ")";
}

std::string shardSummaryLine(const RefineReport& report, int shard, int shards, double wallSeconds) {
    return "done: shard " + std::to_string(shard) + "/" + std::to_string(shards) + ", pairs " +
           std::to_string(report.shardPairs) + " of " + std::to_string(report.pairsTried) + ", " +
           std::to_string(report.pairsFromCache) + " from the cache, " +
           std::to_string(report.pairsMeasured) + " measured -> " +
           printableName(report.journalFile) + " (" + secondsText(wallSeconds) + ")";
}

}  // namespace unroll
