#include "mosaic/tile_preparation.h"

#include <opencv2/imgproc.hpp>

std::string snapshotPathFor(const std::string& sidecarPath) {
    const size_t keep = sidecarPath.size() >= 4 ? sidecarPath.size() - 4 : 0;
    return sidecarPath.substr(0, keep) + "png";
}

cv::Mat prepareTile(const cv::Mat& snapshot, cv::Size tile, const TileOptions& options) {
    // A fresh destination, so that the snapshot itself is never equalised in place.
    cv::Mat img;
    cv::resize(snapshot, img, tile, 1.0, 0, cv::INTER_LINEAR);
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(options.claheClipLimit, options.claheGrid);
    clahe->apply(img, img);
    return img;
}

cv::Rect clipToCanvas(const cv::Rect& rect, cv::Size canvas) {
    // In 64 bits: a rectangle near the int limits must not overflow on its far edge.
    const long long x0 = std::max<long long>(rect.x, 0);
    const long long y0 = std::max<long long>(rect.y, 0);
    const long long x1 = std::min<long long>(static_cast<long long>(rect.x) + rect.width, canvas.width);
    const long long y1 = std::min<long long>(static_cast<long long>(rect.y) + rect.height, canvas.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
            static_cast<int>(y1 - y0)};
}

cv::Rect placeAnchor(cv::Mat& canvas, const cv::Mat& tile, cv::Point at) {
    const cv::Rect target = clipToCanvas({at.x, at.y, tile.cols, tile.rows}, canvas.size());
    if (target.empty()) return target;
    const cv::Rect source(target.x - at.x, target.y - at.y, target.width, target.height);
    cv::Mat destination = canvas(target);
    tile(source).copyTo(destination);
    return target;
}
