#include "mosaic/intermediate_canvas.h"

namespace unroll {

void IntermediateCanvas::warped(const cv::Mat& canvas) {
    if (!writer_) writer_ = std::make_unique<LatestPngWriter>(file_);
    heldBack_ = true;
    // Copied only when the writer would take it now.
    if (writer_->wantsImage()) handOver(canvas);
}

void IntermediateCanvas::beforeChange(const cv::Mat& canvas) {
    if (heldBack_) handOver(canvas);
}

void IntermediateCanvas::settle(const cv::Mat& canvas) {
    if (!writer_) return;
    if (heldBack_) handOver(canvas);
    writer_->flush();
}

void IntermediateCanvas::finish(const cv::Mat& canvas) {
    if (!writer_) return;
    if (heldBack_) handOver(canvas);
    writer_->finish();
}

std::vector<std::string> IntermediateCanvas::takeFailures() {
    return writer_ ? writer_->takeFailures() : std::vector<std::string>();
}

void IntermediateCanvas::handOver(const cv::Mat& canvas) {
    writer_->post(canvas);
    heldBack_ = false;
}

}  // namespace unroll
