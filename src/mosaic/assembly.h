#pragma once
// The mosaic assembly of a catalogue: canvas set-up, the group walk, tile handling and
// the outputs.
#include "catalogue/catalogue.h"
#include "mosaic/canvas_geometry.h"
#include "common/run_context.h"
#include "mosaic/mosaic_report.h"
#include "mosaic/registration.h"

namespace unroll {

// Assembles the mosaic of every position of `catalogue` with tiles of tileW x tileH
// pixels (both reduced by 0.4 when tileW is above 1000), writing into the context's
// output directory "singletons.log", one log per group ("0.log", "1.log", ...),
// "AAAAAAA.png" after every warped tile and the final "result0GIOJSDFI.png"; the console
// lines go through the context's trace and the pictures to its display. Never throws.
//
// The work is scheduled for speed without changing a byte of what is written or shown:
// one scale space per image, the search spread over OpenCV's threads, the next tile
// read, prepared, described and indexed on a helper thread, "AAAAAAA.png" written in the
// background, and large buffers reused while the call lasts.
MosaicReport assembleMosaic(const Catalogue& catalogue, const RunContext& context, int tileW,
                            int tileH, const RegistrationOptions& registration = {});

// The first steps of every assembly of `catalogue`, before any work: no output may be a
// snapshot of the survey (else status Refused), then its canvas geometry and the fresh
// canvas (else NoCanvas). When any of it fails, `report` says why (its one line, also
// told through the trace) and the canvas is empty.
struct PlannedCanvas {
    CanvasGeometry geometry;
    cv::Mat canvas;
};
PlannedCanvas planCanvas(const Catalogue& catalogue, int tileW, int tileH,
                         const RunContext& context, MosaicReport& report);

}  // namespace unroll
