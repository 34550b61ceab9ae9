#pragma once
// A small copy of a mosaic of any length, read from its PNG a row at a time: the image is
// never held whole, only one row of it and the copy being made.
#include <string>

#include <opencv2/core.hpp>

namespace unroll {

// The size of the overview of a mosaic of cols x rows pixels: at most kOverviewMostCols
// across (the mosaic's own width when narrower) at the same scale down, and at most
// kOverviewMostRows down, where a long mosaic is squeezed along its depth alone.
inline constexpr int kOverviewMostCols = 1024;
inline constexpr int kOverviewMostRows = 4096;
cv::Size overviewSize(int cols, int rows);

// The PNG in `path` averaged over boxes down to `size` (8-bit grey, or BGR for a colour
// one; 16-bit reduced to 8, alpha and palettes resolved). Empty, with the reason, when it
// cannot be read or is interlaced (which cannot be read a row at a time).
cv::Mat readPngOverview(const std::string& path, cv::Size size, std::string& why);

// The same overview of a mosaic read from its tiled TIFF `pyramidPath` (the same pixels as
// the PNG in `path`), whose tiles are decompressed on the worker threads; from the PNG
// when `pyramidPath` is empty or cannot be read so.
cv::Mat readMosaicOverview(const std::string& path, const std::string& pyramidPath, cv::Size size,
                           std::string& why);

}  // namespace unroll
