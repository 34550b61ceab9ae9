#pragma once
// From a sidecar to a prepared tile, and the anchor copy.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "catalogue/catalogue.h"

namespace unroll {

struct TileOptions {
    double claheClipLimit = 4.0;
    cv::Size claheGrid{8, 8};  // cells across, down
};

struct SnapshotLimits {
    // Most pixels a snapshot may have: the image library's own limit, looked at here in
    // the PNG header before anything is decoded, so that the refusal can say what is wrong.
    std::uint64_t maxPixels = std::uint64_t{1} << 30;
    // A colour snapshot is kept as 8-bit BGR (a grey one stays grey) instead of being
    // converted to grey.
    bool keepColour = false;
};

// Reads a snapshot as 8-bit grey (colour is converted, 16 bits are reduced to 8). Gives
// an empty image, and says why in `why`, for a path that does not exist or is not a
// regular file (a directory; a pipe, whose read would wait for ever), an empty file, a
// file that cannot be opened, a PNG whose header claims more than maxPixels, a PNG or JPEG
// (told by its first bytes, whatever its name) cut short, and a file that cannot be
// decoded (with what the image library said). Nothing is written on standard error.
// Safe to call on many threads: a PNG is decoded on the calling thread side by side with
// others (decodePng), as long as the decoded bytes in flight stay within a budget of a
// few hundred MiB (one larger snapshot decodes alone); anything else, and a PNG on which
// libpng reports an error, is decoded through OpenCV one at a time.
cv::Mat readSnapshot(const std::string& path, std::string& why, const SnapshotLimits& limits = {});

// NAME.json -> NAME.png: the last four characters are replaced by "png".
std::string snapshotPathFor(const std::string& sidecarPath);

// When one of `outputs` (files a run is about to write) is the snapshot of one of the
// catalogue's sidecars, by its path or as the same file: "the output FILE is the
// snapshot of SIDECAR", names made printable. Empty when none is.
std::string outputThatIsASnapshot(const Catalogue& catalogue,
                                  const std::vector<std::string>& outputs);

// Resizes a grey snapshot to `tile` (bilinear, aspect ratio not kept) and equalises it
// with CLAHE. `snapshot` must not be empty.
cv::Mat prepareTile(const cv::Mat& snapshot, cv::Size tile, const TileOptions& options = {});

// The part of `rect` that lies on a canvas of `canvas` size (may be empty).
cv::Rect clipToCanvas(const cv::Rect& rect, cv::Size canvas);

// Copies `tile` with its top-left corner at `at` into `canvas`, replacing the pixels;
// only the part that lies on the canvas is copied. Returns the canvas rectangle written.
cv::Rect placeAnchor(cv::Mat& canvas, const cv::Mat& tile, cv::Point at);

}  // namespace unroll
