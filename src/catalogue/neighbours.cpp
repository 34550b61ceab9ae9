/*
 * Moves the pending positions around a centre out of the catalogue's list and measures the range
 * of those still pending. The free functions do the geometry on plain values, and the PointBase
 * methods apply it to the object's own lists. Repeated getAdjacents calls therefore shrink the
 * list that getEdgeValues reads.
 */
#include <cmath>

#include "catalogue/point_base.h"

namespace unroll {

cv::Point2d neighbourReach(double imgWidthDeg, double imgHeightDeg) {
    return {NeighbourWindow::widthFactor * imgWidthDeg, NeighbourWindow::heightFactor * imgHeightDeg};
}

NeighbourSplit splitNeighbours(cv::Point2d centre, const std::vector<cv::Point2d>& pending,
                               cv::Point2d reach) {
    NeighbourSplit split;
    split.kept.reserve(pending.size());
    for (const cv::Point2d& p : pending) {
        // A NaN difference fails both comparisons, so such a position stays pending.
        const bool inWindow =
            std::fabs(centre.y - p.y) < reach.y && std::fabs(centre.x - p.x) < reach.x;
        (inWindow ? split.moved : split.kept).push_back(p);
    }
    return split;
}

std::vector<double> surveyExtents(const std::vector<cv::Point2d>& points) {
    double minX = 999, maxX = 0, minY = 900000, maxY = 0;
    for (const cv::Point2d& p : points) {
        if (p.x < minX) minX = p.x;
        if (p.x > maxX) maxX = p.x;
        if (p.y < minY) minY = p.y;
        if (p.y > maxY) maxY = p.y;
    }
    return {minX, maxX, minY, maxY};
}

std::vector<cv::Point2d> PointBase::getAdjacents(cv::Point2d centre) {
    NeighbourSplit split = splitNeighbours(centre, points, neighbourReach(imgWidthDeg, imgHeightDeg));
    // The kept positions stay in their earlier order, so a sorted pending list is still sorted
    // afterwards. The former list goes away with split.
    points.swap(split.kept);
    neighbours.insert(neighbours.end(), split.moved.begin(), split.moved.end());
    return split.moved;
}

std::vector<double> PointBase::getEdgeValues() { return surveyExtents(points); }

}  // namespace unroll
