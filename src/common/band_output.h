#pragma once
// Images written band by band: a mosaic of any length is composed a band of rows at a
// time, and each band goes to the file as soon as it is done, so that nothing holds the
// whole image. A writer fills a temporary file beside its target and puts it in place
// only when `finish` succeeds: an output is complete or absent, never torn.
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace unroll {

class BandWriter {
public:
    virtual ~BandWriter() = default;  // without a successful finish, the temporary goes
    // Appends `rows` (the image's full width and type, any number of rows) below what was
    // written before. False, with the reason, when it cannot; the writer is then unusable.
    virtual bool writeRows(const cv::Mat& rows, std::string& why) = 0;
    // Once every row is written: completes the file and moves it onto its name.
    virtual bool finish(std::string& why) = 0;
};

// The physical size of a pixel, for the resolution tags of the formats that have them.
struct PixelScale {
    double pixelsPerUnitX = 0.0;  // 0: not given
    double pixelsPerUnitY = 0.0;
    std::string unit;             // the unit's name, as the survey gives it
};

// PNG, streamed through libpng with its row and column limits raised (PNG's own limit is
// 2^31 - 1), the same encoding as `encodePngUnlimited`. 8-bit grey, BGR or BGRA.
std::unique_ptr<BandWriter> openPngBandWriter(const std::string& path, int cols, int rows,
                                              int type, std::string& why);

// A tiled, pyramidal BigTIFF (every level half the one above until a level fits in one
// tile), readable by libtiff, GDAL and vips. 8-bit grey, BGR (stored as RGB) or BGRA
// (RGB with unassociated alpha); any other type is refused. Level 0 is the first
// directory, and each lower level (the 2 x 2 block means of the one above) follows it as
// a reduced-resolution directory: GDAL lists them as overviews, vips as pages. Tiles of
// 256 x 256, deflate with horizontal differencing (see tiff_output.h for the settings).
// The writer holds one row of tiles per level whatever the height; the lower levels wait
// in temporary files beside `path` (named as run_files.h names its temporaries) until
// finish appends them. The resolution tags and the ImageDescription come from `scale`.
std::unique_ptr<BandWriter> openTiffPyramidWriter(const std::string& path, int cols, int rows,
                                                  int type, const PixelScale& scale,
                                                  std::string& why);

}  // namespace unroll
