/*
 * Stores each distinct text once under a stable index, and reduces a full pixel registration to
 * its kept figures.
 */
#include "refine/pair_record.h"

namespace unroll {

TextTable::TextTable() : texts_{std::string()} { indices_.emplace(std::string(), 0); }

std::uint32_t TextTable::index(const std::string& text) {
    const auto found = indices_.find(text);
    if (found != indices_.end()) return found->second;
    // Read before the push, the size is the new text's position: 1 for the first, since the
    // constructor seeds 0.
    const auto next = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(text);
    indices_.emplace(text, next);
    return next;
}

PixelPairRecord pixelPairRecord(const PixelPairRegistration& r) {
    PixelPairRecord record;
    record.offset = r.offset;
    record.rotationDeg = r.rotationDeg;
    record.overlapCentre = r.overlapCentre;
    record.overlapCovariance = r.overlapCovariance;
    // No other element of r.covariance is kept.
    record.rotationVarianceDeg2 = r.covariance(2, 2);
    record.sigma = r.sigma;
    record.textureGrey = r.textureGrey;
    record.peakRatio = r.peakRatio;
    record.correlation = r.correlation;
    return record;
}

}  // namespace unroll
