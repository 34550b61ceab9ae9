#pragma once
// Composition of placed tiles onto a canvas one turn wide: every tile is moved to its
// sub-pixel place, wrapped at the right edge to continue at the left, and blended with
// the others as a weighted average. The weights fall linearly from the tile's centre to
// its edges, so that seams fade and a grey level shared by the tiles stays that level.
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

struct PlacedTile {
    cv::Mat tile;         // 8-bit grey
    cv::Point2d topLeft;  // canvas pixels; x is taken modulo the canvas width
};

struct RingCanvas {
    cv::Mat image;     // CV_8UC1, 0 where no tile lies
    cv::Mat coverage;  // CV_8UC1, 255 where some tile lies, 0 elsewhere
};

// Feather weight of every pixel of a tile of `size`: the product of a tent across and
// a tent down, 1 at the centre and falling towards 0 at the edges (never 0 inside).
cv::Mat featherWeights(cv::Size size);

// The brightness falloff that all tiles of a survey share (lens vignetting, and what the
// tile equalisation leaves of it), as a CV_32F field of the tile size with mean 1: a
// least-squares fit of 1, x^2, y^2 and x^2 y^2 (x, y from -1 to 1 across the tile) to the
// mean of the tiles. The feather weights favour tile centres, so without this a
// vignetted survey would come out brighter than its tiles. Empty when `tiles` is empty.
cv::Mat estimateShading(const std::vector<cv::Mat>& tiles);

// The same fit to a mean tile already made (CV_64F), for tiles summed as they come.
cv::Mat shadingOfMean(const cv::Mat& mean);

// Blends `tiles` onto a canvas of `cols` x `rows` pixels whose columns wrap, each tile
// divided by `shading` first when one is given. Rows outside the canvas are cut. May
// throw cv::Exception (out of memory).
RingCanvas composeRing(const std::vector<PlacedTile>& tiles, int cols, int rows,
                       const cv::Mat& shading = cv::Mat());

}  // namespace unroll
