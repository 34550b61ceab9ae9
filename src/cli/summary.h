#pragma once
// The closing summary of a run whose mosaic was written: the method's figures, the mosaic,
// the files written and the time, in the texts of common/trace.h.
#include <string>
#include <vector>

#include "common/trace.h"
#include "mosaic/mosaic_report.h"
#include "refine/refine.h"

namespace unroll {

// The names of the files the method wrote into the output directory, in the order the
// summary lists them: for the default method the result, "AAAAAAA.png" when a tile was
// warped, the group logs and "singletons.log" when a position had no neighbour; for the
// refined one the mosaic and its two tables.
std::vector<std::string> outputsOf(const MosaicReport& report);
std::vector<std::string> outputsOf(const RefineReport& report);

// The summary lines of a run. `outputs` brings what the report does not hold (sidecars
// skipped, the output directory, the time, files written after the method's own); the
// mosaic and the method's files are taken from the report and listed first.
std::vector<std::string> summaryOf(const MosaicReport& report, SummaryOutputs outputs);
std::vector<std::string> summaryOf(const RefineReport& report, SummaryOutputs outputs);

// "done: shard I/N, pairs S of P, C from the cache, M measured -> FILE (12.3 s)".
std::string shardSummaryLine(const RefineReport& report, int shard, int shards, double wallSeconds);

}  // namespace unroll
