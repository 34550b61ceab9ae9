#pragma once
// From a sidecar to a prepared tile, and the anchor copy.
#include <string>

#include <opencv2/core.hpp>

struct TileOptions {
    double claheClipLimit = 4.0;
    cv::Size claheGrid{8, 8};  // cells across, down
};

// NAME.json -> NAME.png: the last four characters are replaced by "png".
std::string snapshotPathFor(const std::string& sidecarPath);

// Resizes a grey snapshot to `tile` (bilinear, aspect ratio not kept) and equalises it
// with CLAHE. `snapshot` must not be empty.
cv::Mat prepareTile(const cv::Mat& snapshot, cv::Size tile, const TileOptions& options = {});

// The part of `rect` that lies on a canvas of `canvas` size (may be empty).
cv::Rect clipToCanvas(const cv::Rect& rect, cv::Size canvas);

// Copies `tile` with its top-left corner at `at` into `canvas`, replacing the pixels;
// only the part that lies on the canvas is copied. Returns the canvas rectangle written.
cv::Rect placeAnchor(cv::Mat& canvas, const cv::Mat& tile, cv::Point at);
