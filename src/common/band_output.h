#pragma once
// Images written band by band: a mosaic of any length is composed a band of rows at a
// time, and each band goes to the file as soon as it is done, so that nothing holds the
// whole image. A writer fills a temporary file beside its target and puts it in place
// only when `finish` succeeds: an output is complete or absent, never torn.
#include <memory>
#include <string>
#include <vector>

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

// Chunks of a PNG's rows filtered and compressed ahead of their writing (PngBandStream).
struct CompressedPngBand {
    int cols = 0, type = -1;
    int firstRow = 0, rows = 0;           // the image's rows the chunks hold
    std::vector<unsigned char> deflated;  // deflate blocks, each chunk's ending on a byte
    unsigned long adler = 1;              // the Adler-32 of the filtered rows
};

// A PNG streamed band by band whose rows are compressed in chunks of a fixed number of
// rows from the top, each its own run of deflate blocks within the one zlib stream: the
// whole chunks within a band can be compressed ahead, side by side on any threads, and the
// writer compresses only the chunks that straddle two bands. The bytes depend only on the
// image, whatever its bands: not those of encodePngUnlimited (png_encoding.h), but its
// encoding (the Sub filter, zlib's fastest level and its run-length strategy).
class PngBandStream : public BandWriter {
public:
    // The whole chunks within the band `rows`, the image's rows from `firstRow`, filtered
    // and compressed on this thread, any thread. (A band given to writeRows without its
    // chunks has them compressed side by side on the worker threads.) Throws std::bad_alloc
    // when out of memory.
    virtual CompressedPngBand compress(const cv::Mat& rows, int firstRow) const = 0;
    // Appends the band `rows` below the rows before it, its whole chunks taken from `ahead`
    // (compress of these rows) and the rest compressed here. False, with the reason, when
    // the band is not of the image's width and type, runs past its rows, or `ahead` is not
    // of this band; the writer is then unusable.
    virtual bool writeRows(const cv::Mat& rows, const CompressedPngBand& ahead, std::string& why) = 0;
    using BandWriter::writeRows;
};

std::unique_ptr<PngBandStream> openPngBandStream(const std::string& path, int cols, int rows,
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
