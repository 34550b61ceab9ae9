#include "catalogue/point_base.h"

#include <iostream>

bool ComparePoints::operator()(const cv::Point& a, const cv::Point& b) const {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
}

PointBase::PointBase() : display(defaultDisplay()), out_(&std::cout) {}

PointBase::~PointBase() = default;

std::string PointBase::outputPath(const std::string& name) const {
    if (outputDir.empty()) return name;
    return outputDir + (outputDir.back() == '/' ? "" : "/") + name;
}
