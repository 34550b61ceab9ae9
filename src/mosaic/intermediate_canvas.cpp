/*
 * Passes the mosaic canvas on to a PNG file while the assembly keeps drawing on it. The first
 * warped tile creates the background writer; from then on a flag remembers whether the newest
 * canvas still has to be posted. The other calls clear that debt first, so they must be given the
 * canvas before it is altered.
 */
#include "mosaic/intermediate_canvas.h"

#include <system_error>

#include "common/run_files.h"

namespace unroll {

void IntermediateCanvas::warped(const cv::Mat& canvas) {
    if (!writer_ && !onTheSpot_) {
        try {
            writer_ = std::make_unique<LatestPngWriter>(file_);
        } catch (const std::system_error&) {
            onTheSpot_ = true;  // no thread to be had: written here, after every tile
        }
    }
    if (onTheSpot_) {
        std::string why;
        if (writePngWhole(file_, canvas, why)) {
            ++writtenOnTheSpot_;
        } else {
            failures_.push_back(why);
        }
        return;
    }
    // Set before asking the writer, so a refusal leaves the debt standing; handOver clears it.
    heldBack_ = true;
    // Copied only when the writer would take it now.
    if (writer_->wantsImage()) handOver(canvas);
}

void IntermediateCanvas::beforeChange(const cv::Mat& canvas) {
    if (heldBack_) handOver(canvas);
}

void IntermediateCanvas::settle(const cv::Mat& canvas) {
    if (!writer_) return;
    // flush waits only for posted images, so the held-back canvas has to be posted first.
    if (heldBack_) handOver(canvas);
    writer_->flush();
}

void IntermediateCanvas::finish(const cv::Mat& canvas) {
    if (!writer_) return;
    if (heldBack_) handOver(canvas);
    writer_->finish();
}

std::vector<std::string> IntermediateCanvas::takeFailures() {
    std::vector<std::string> failures = writer_ ? writer_->takeFailures() : std::vector<std::string>();
    failures.insert(failures.begin(), failures_.begin(), failures_.end());
    failures_.clear();
    return failures;
}

void IntermediateCanvas::handOver(const cv::Mat& canvas) {
    writer_->post(canvas);
    heldBack_ = false;
}

}  // namespace unroll
