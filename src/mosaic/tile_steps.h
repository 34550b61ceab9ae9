#pragma once
// The steps of one further tile of a group as the assembly takes them: each computes
// through the pure functions of registration and blending, then tells of it, console
// lines through the trace and pictures through the display, in the run's fixed order.
#include <cstdint>
#include <functional>

#include <opencv2/core.hpp>

#include "common/trace.h"
#include "display/display.h"
#include "mosaic/blending.h"
#include "mosaic/mosaic_report.h"
#include "mosaic/registration.h"

namespace unroll {

// Registers `tile` (described as `tileFeatures`) against `roi`. `aheadIndex`, when
// given, is asked for an index of the tile built ahead once the window is described
// (so that its build can overlap the description); it may give null. Tells of it: the description line, the window "matches" opened and shown (drawn
// only when the display is seen), the matches line, then `searched` is called (the heavy
// parallel work of this tile is over), then one line per good match. `rngState` is the
// generator state of the k-d trees and the picture, moved on as they move it. `times`
// may be null; it is added to.
Registration registerAndTell(const cv::Mat& roi, const cv::Mat& tile,
                             const ImageFeatures& tileFeatures,
                             const std::function<const TileIndex*()>& aheadIndex,
                             uint64_t& rngState, const RegistrationOptions& options,
                             const Trace& trace, const Display& display,
                             const std::function<void()>& searched, AssemblyTimes* times);

// The same for a tile described here, from the fresh generator state of `options`.
Registration registerAndTell(const cv::Mat& roi, const cv::Mat& tile, const Trace& trace,
                             const Display& display, const RegistrationOptions& options = {});

// Blends a warped tile into `roi` and tells of it: "imgSmall", "resultWarp" and "roi"
// shown, the distance type lines, "roiMask" and "roiMask+imgWarpedMask" shown, the
// weight type lines, "resultRoi" shown. Returns the new window.
cv::Mat warpBlendAndTell(const cv::Mat& roi, const cv::Mat& tile, const cv::Mat& affineModel,
                         const Trace& trace, const Display& display,
                         const BlendOptions& options = {});

// Places and blends `tile` by its edges and prints the two type lines.
TemplateBlend templateBlendAndTell(const cv::Mat& roi, const cv::Mat& tile, const Trace& trace,
                                   const BlendOptions& options = {});

}  // namespace unroll
