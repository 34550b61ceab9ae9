#pragma once
// "AAAAAAA.png", the canvas as the last warped tile left it, kept up to date by a
// background writer without copying the canvas after every tile.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "mosaic/latest_png_writer.h"

namespace unroll {

// The rule that keeps the file right: after a warped tile the canvas is handed to the
// writer only when the writer would take it at once; otherwise it is held back, and
// handed over before the canvas changes again in any other way, before anyone looks at
// the files, and at the end. So the file always ends up as the newest warped canvas,
// while canvases that a newer one replaces are never copied. When the writer's thread
// cannot be started, every warped canvas is written on the spot.
class IntermediateCanvas {
public:
    explicit IntermediateCanvas(std::string file) : file_(std::move(file)) {}

    const std::string& file() const { return file_; }
    // The canvas was just changed by a warped tile.
    void warped(const cv::Mat& canvas);
    // The canvas is about to change other than by a warped tile's write-back.
    void beforeChange(const cv::Mat& canvas);
    // Waits until the newest warped canvas is in place (or its write has failed).
    void settle(const cv::Mat& canvas);
    // settle(), then stops the writer.
    void finish(const cv::Mat& canvas);
    // Reasons of the writes that failed since the last call, oldest first.
    std::vector<std::string> takeFailures();
    int filesWritten() const {
        return writtenOnTheSpot_ + (writer_ ? writer_->filesWritten() : 0);
    }
    double busySeconds() const { return writer_ ? writer_->busySeconds() : 0.0; }

private:
    void handOver(const cv::Mat& canvas);

    std::string file_;
    std::unique_ptr<LatestPngWriter> writer_;  // made at the first warped tile
    bool heldBack_ = false;  // the newest warped canvas has not been handed over
    // When no writer thread can be started, the file is written on the spot instead.
    bool onTheSpot_ = false;
    int writtenOnTheSpot_ = 0;
    std::vector<std::string> failures_;
};

}  // namespace unroll
