#pragma once
// The closing line of a complete run.
#include <string>

#include "mosaic/mosaic_report.h"
#include "refine/refine.h"

namespace unroll {

// "done: anchor A, warped W, template T, singletons S, skipped K -> FILE (12.3 s)".
std::string summaryLine(const MosaicReport& report, double wallSeconds);

// "done: placed P, unpaired U, skipped K, pairs A accepted, D dropped -> FILE (12.3 s)".
std::string summaryLine(const RefineReport& report, double wallSeconds);

// "done: shard I/N, pairs S of P, C from the cache, M measured -> FILE (12.3 s)".
std::string shardSummaryLine(const RefineReport& report, int shard, int shards, double wallSeconds);

}  // namespace unroll
