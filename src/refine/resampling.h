#pragma once
// Resampling a tile through an affine map, for the composition: rows of a patch whose pixel
// (x, y) shows tile point m (x, y). The maps are fixed-point (1/32 pixel, the resolution of
// the image library's interpolation tables) and made from each pixel's own patch
// coordinates, so that a pixel comes out the same whichever rows are made.
#include <opencv2/core.hpp>

namespace unroll {

// The fixed-point maps of rows `rows` of a patch `cols` wide through `m` (patch to tile),
// as cv::remap takes them: whole pixels (CV_16SC2, rows counted from `sourceTop`) and the
// 1/32 fractions (CV_16UC1, row fraction times 32 plus column fraction).
void affineMaps(const cv::Matx23d& m, int cols, cv::Range rows, int sourceTop, cv::Mat& whole,
                cv::Mat& fractions);

// Those rows resampled from `tile` (CV_32F, any channels), rows [sourceTop, sourceTop +
// tile.rows) of the whole tile, with `interpolation`, the tile continued by reflection: what
// cv::remap gives through affineMaps. Grey tiles resampled bicubically are computed here,
// eight pixels at a time, within a few millionths of the library's figures (the library
// weighs the sixteen samples at once, this the rows first).
cv::Mat resampleAffineRows(const cv::Mat& tile, int sourceTop, const cv::Matx23d& m, int cols,
                           cv::Range rows, int interpolation);

}  // namespace unroll
