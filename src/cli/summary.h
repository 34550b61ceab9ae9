#pragma once
// The closing line of a complete run.
#include <string>

#include "mosaic/mosaic_report.h"

// "done: anchor A, warped W, template T, singletons S, skipped K -> FILE (12.3 s)".
std::string summaryLine(const MosaicReport& report, double wallSeconds);
