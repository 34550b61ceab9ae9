#pragma once
// The default assembly made the plain way, as its reference: every library call in the
// order the method was first written in, all on the calling thread. For each further
// tile: SIFT detect on the window, then on the tile, compute on the window, then on the
// tile, one FlannBasedMatcher::knnMatch call, and "AAAAAAA.png" written after every
// warped tile before the next tile is taken; no tile is read ahead and no buffer is
// reused. The production assembly (mosaic/assembly.h) must give the same files, console
// lines and windows byte for byte; the identity tests and the benchmark hold it to that.
#include "catalogue/catalogue.h"
#include "common/run_context.h"
#include "mosaic/mosaic_report.h"
#include "mosaic/registration.h"

namespace unroll {

// What assembleMosaic(catalogue, context, tileW, tileH, options) gives, made the reference
// way. The calling thread's generator starts from options.generatorSeed and is put back
// afterwards. Stage times are filled in as the production assembly fills them.
MosaicReport referenceAssembly(const Catalogue& catalogue, const RunContext& context, int tileW,
                               int tileH, const RegistrationOptions& options = {});

}  // namespace unroll
