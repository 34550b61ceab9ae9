/*
 * Orders positions by x, with y deciding ties, and bundles the point base's members into one
 * Catalogue value.
 */
#include "catalogue/point_base.h"

namespace unroll {

bool ComparePoints::operator()(const cv::Point& a, const cv::Point& b) const {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
}

PointBase::PointBase() = default;

PointBase::~PointBase() = default;

Catalogue PointBase::catalogue() const {
    return {points, paths, imgWidthDeg, imgHeightDeg, sidecars_};
}

}  // namespace unroll
