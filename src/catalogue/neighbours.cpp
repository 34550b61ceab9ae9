#include <cmath>

#include "catalogue/point_base.h"

namespace {
// Neighbour window factors: 0.9 of the field-of-view height along y, 0.8 of its width
// along x. Plain differences of the stored doubles, no wrap at 360 degrees.
constexpr double kWindowHeightFactor = 0.9;
constexpr double kWindowWidthFactor = 0.8;
}  // namespace

std::vector<cv::Point2d> PointBase::getAdjacents(cv::Point2d centre) {
    std::vector<cv::Point2d> moved;
    std::vector<cv::Point2d> kept;
    kept.reserve(points.size());
    for (const cv::Point2d& p : points) {
        // A NaN difference fails both comparisons, so such a position stays pending.
        const bool inWindow = std::fabs(centre.y - p.y) < kWindowHeightFactor * imgHeightDeg &&
                              std::fabs(centre.x - p.x) < kWindowWidthFactor * imgWidthDeg;
        if (inWindow) {
            moved.push_back(p);
            neighbours.push_back(p);
        } else {
            kept.push_back(p);
        }
    }
    points.swap(kept);
    return moved;
}

std::vector<double> PointBase::getEdgeValues() {
    double minX = 999, maxX = 0, minY = 900000, maxY = 0;
    for (const cv::Point2d& p : points) {
        if (p.x < minX) minX = p.x;
        if (p.x > maxX) maxX = p.x;
        if (p.y < minY) minY = p.y;
        if (p.y > maxY) maxY = p.y;
    }
    return {minX, maxX, minY, maxY};
}
