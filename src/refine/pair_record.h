#pragma once
// What a run of the pixel method keeps of a pair once it is registered, until the tables
// are written: the figures the pose solve and the pairs table read, in the precision they
// are written with, and the reason it was dropped as an index into the run's texts.
// Every pair of a survey is kept this long, so that what a pair costs sets how the run's
// memory grows with the survey's length.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "refine/pixel_registration.h"

namespace unroll {

// Texts kept once each, looked up by a small index: the reasons pairs are dropped for
// repeat over a survey (most are fixed texts, the rest carry a figure of three digits).
// Index 0 is the empty text.
class TextTable {
public:
    TextTable();
    std::uint32_t index(const std::string& text);
    const std::string& text(std::uint32_t index) const { return texts_[index]; }
    size_t size() const { return texts_.size(); }

private:
    std::vector<std::string> texts_;
    std::unordered_map<std::string, std::uint32_t> indices_;
};

// The pixel registration of a pair (pixel_registration.h) as the solve and the pairs table
// read it, each figure as the registration gave it.
struct PixelPairRecord {
    cv::Point2d offset;        // pixels
    double rotationDeg = 0.0;  // theta
    cv::Point2d overlapCentre;  // pixels, tile b
    cv::Matx22d overlapCovariance = cv::Matx22d::zeros();
    double rotationVarianceDeg2 = 0.0;  // the covariance's (theta, theta) element
    cv::Vec3d sigma;
    double textureGrey = 0.0, peakRatio = 0.0, correlation = 0.0;
};

PixelPairRecord pixelPairRecord(const PixelPairRegistration& registration);

}  // namespace unroll
