/*
 * Turns the report of a finished run into the lines shown at its end. Both summaryOf overloads go
 * through one template, in which the report's type picks the outputsOf that names the files and
 * the figuresOf that gathers the counts. The names are merged into the caller's outputs, and
 * summaryLines words the result. The line of a shard takes its own way, straight to shardDoneLine.
 */
#include "cli/summary.h"

#include <filesystem>
#include <utility>

namespace unroll {

namespace {

std::string nameOf(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// The report's mosaic and files first, then those the front end adds.
void takeMosaic(SummaryOutputs& outputs, const std::string& file, int cols, int rows,
                std::vector<std::string> files) {
    outputs.mosaicFile = file;
    outputs.mosaicCols = cols;
    outputs.mosaicRows = rows;
    // The caller's files are copied behind the method's before the move below replaces them.
    files.insert(files.end(), outputs.files.begin(), outputs.files.end());
    outputs.files = std::move(files);
}

}  // namespace

std::vector<std::string> outputsOf(const MosaicReport& report) {
    std::vector<std::string> files = {kResultFile};
    if (report.times.intermediateRequests > 0) files.push_back(kWarpedCanvasFile);
    for (int n = 0; n < report.groups; ++n) files.push_back(groupLogName(n));
    if (report.singletons > 0) files.push_back(kSingletonsLog);
    return files;
}

std::vector<std::string> outputsOf(const RefineReport& report) {
    std::vector<std::string> files;
    // An empty path gets no entry; the others are cut to their last component, so "out/a.png" is
    // listed as "a.png".
    for (const std::string* file :
         {&report.resultFile, &report.pyramidFile, &report.positionsFile, &report.pairsFile,
          &report.journalFile})
        if (!file->empty()) files.push_back(nameOf(*file));
    return files;
}

namespace {

GreedyFigures figuresOf(const MosaicReport& r) {
    // Filled by position, so the order must follow the one GreedyFigures declares.
    return {r.placedImgs, r.rois, r.tempMatches, r.singletons, r.skipped};
}

RefinedFigures figuresOf(const RefineReport& r) {
    return {r.snapshots, r.unpaired, r.skipped, r.pairsAccepted, r.pairsDropped, r.pairsOutliers};
}

template <typename Report>
std::vector<std::string> summaryFor(const Report& report, SummaryOutputs outputs) {
    takeMosaic(outputs, report.resultFile, report.canvasCols, report.canvasRows, outputsOf(report));
    return summaryLines(figuresOf(report), outputs);
}

}  // namespace

std::vector<std::string> summaryOf(const MosaicReport& report, SummaryOutputs outputs) {
    return summaryFor(report, std::move(outputs));
}

std::vector<std::string> summaryOf(const RefineReport& report, SummaryOutputs outputs) {
    return summaryFor(report, std::move(outputs));
}

std::string shardSummaryLine(const RefineReport& report, int shard, int shards, double wallSeconds) {
    return shardDoneLine(shard, shards, report.shardPairs, report.pairsTried, report.pairsFromCache,
                         report.pairsMeasured, report.journalFile, wallSeconds);
}

}  // namespace unroll
