#pragma once
// The tiled, pyramidal BigTIFF of band_output.h: its settings and the arithmetic it is
// made of, for the writer, its tests and its benchmark.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/band_output.h"

namespace unroll {

// How the tiles of every level are encoded.
enum class TiffCompression { None, Lzw, Deflate };

struct TiffPyramidOptions {
    int tileSize = 256;  // pixels, height of a tile and width (see levelTileWidth); 16 .. 4096
                         // in steps of 16
    TiffCompression compression = TiffCompression::Deflate;
    bool predictor = true;  // horizontal differencing before LZW or deflate
    int deflateLevel = 1;   // 1 (fastest) .. 12 (smallest), libdeflate's levels
};

// The writer of band_output.h with the given settings.
std::unique_ptr<BandWriter> openTiffPyramidWriter(const std::string& path, int cols, int rows,
                                                  int type, const PixelScale& scale,
                                                  const TiffPyramidOptions& options,
                                                  std::string& why);

// The sizes of the levels: `level0` first, then each the one above halved (rounded up)
// until a level fits in one tile of `tileSize` pixels.
std::vector<cv::Size> pyramidLevelSizes(cv::Size level0, int tileSize);

// The width of the tiles of a level `levelWidth` pixels wide: `tileSize`, or for a level
// narrower than that its width rounded up to 16 pixels (TIFF's step), so that the narrow
// levels of a long image are not mostly padding. Every tile is `tileSize` rows high.
int levelTileWidth(int levelWidth, int tileSize);

// `image` (8-bit, any channels) halved in both directions, rounded up: each pixel the
// mean of the 2 x 2 block above it, rounded half up; at an odd right or bottom edge the
// mean of the 2 or 1 pixels the block has.
cv::Mat halveByMean(const cv::Mat& image);

// The resolution tags of a PixelScale. TIFF knows only inches and centimetres: metres,
// centimetres and millimetres become pixels per centimetre, "in" and "inch" (any case)
// pixels per inch, and any other unit keeps its values with no unit. Not given unless
// both scales are positive and finite.
struct TiffResolution {
    enum class Unit { None, Inch, Centimetre };
    bool given = false;
    Unit unit = Unit::None;
    double x = 0.0;  // pixels per unit across
    double y = 0.0;  // pixels per unit down
};
TiffResolution tiffResolution(const PixelScale& scale);

// The ImageDescription of the mosaic: "unroll mosaic", and when the scale is given
// "; pixels per UNIT: X across, Y down" with the survey's own unit name (printable ASCII,
// anything else as '?', at most 32 characters).
std::string tiffDescription(const PixelScale& scale);

// Reads the full-size level (the first directory) of a tiled TIFF of 8-bit samples stored
// contiguously, uncompressed or deflated (with or without horizontal differencing), as
// this writer makes it: a row of tiles at a time, the tiles decompressed on the worker
// threads, each band of rows handed to `take` top to bottom with the level's size (grey,
// RGB or RGBA as stored; `take` returning false stops the reading). False, with the
// reason, for a file it cannot read so or when `take` stopped it.
bool readTiffRows(const std::string& path,
                  const std::function<bool(const cv::Mat& rows, cv::Size image)>& take, std::string& why);

}  // namespace unroll
