#pragma once
// quality.png: how well the pairs were registered, drawn where they overlap: each pair's
// residual after the solve as a coloured dot over a dimmed overview of the mosaic, with
// the colour scale beside it.
#include <vector>

#include <opencv2/core.hpp>

#include "inspect/mosaic_description.h"

namespace unroll {

// The top of the colour scale: the largest residual of a measured pair, rounded up to 1,
// 2 or 5 times a power of ten (at least 0.1 px).
double residualScaleTop(const MosaicDescription& d);

// The colour (BGR) of a residual on a scale from 0 to `top`, dark blue to dark red.
cv::Vec3b residualColour(double residualPx, double top);

// The picture: `overview` (the mosaic reduced to overviewSize, grey or BGR; empty for a
// black ground) dimmed, each measured pair a dot of its residual's colour at its overlap
// (ringed white when the solve refused it), each pair registration dropped a grey cross,
// and a legend strip on the right.
cv::Mat qualityImage(const MosaicDescription& d, const cv::Mat& overview);

// Residuals of the measured pairs, and a histogram of them: `bins` counts over [0, top).
std::vector<int> residualHistogram(const MosaicDescription& d, double top, int bins);

}  // namespace unroll
