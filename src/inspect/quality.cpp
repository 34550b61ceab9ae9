/*
 * Draws the registration residuals of a mosaic as a picture, and supplies the scale, colours and
 * counts that go with it. residualScaleTop picks one top value from the measured pairs;
 * residualColour turns a residual into a colour against that top, and residualHistogram sorts
 * residuals into bins below it. qualityImage uses the first two, so its dots and its legend share
 * one scale. It paints in layers: the dimmed ground, then the pair marks, then the legend in a
 * strip of its own.
 */
#include "inspect/quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "inspect/overview.h"

namespace unroll {

namespace {

constexpr int kLegendCols = 110;
constexpr int kLegendMostRows = 256;
constexpr double kDim = 0.45;

// Where a point of the mosaic lies on the overview.
cv::Point2d onOverview(const MosaicDescription& d, cv::Size overview, double column, double row) {
    // The half moves from a pixel's index to its centre before scaling: column 0 of 10000 on an
    // overview 1000 wide lands at 0.05.
    return {(column + 0.5) * overview.width / std::max(1, d.width),
            (row + 0.5) * overview.height / std::max(1, d.height)};
}

}  // namespace

double residualScaleTop(const MosaicDescription& d) {
    double largest = 0.0;
    for (const PairQuality& p : d.pairs)
        if (p.measured && std::isfinite(p.residualPx)) largest = std::max(largest, p.residualPx);
    const double floor = 0.1;
    if (largest <= floor) return floor;
    // A largest residual of 0.37 has decade 0.1, so 0.1 and 0.2 are too small and 0.5 is returned.
    // The slack of 1e-12 keeps a rounding error in pow from pushing an exact 0.2 up to the next
    // step.
    const double decade = std::pow(10.0, std::floor(std::log10(largest)));
    for (const double step : {1.0, 2.0, 5.0, 10.0})
        if (largest <= step * decade * (1 + 1e-12)) return step * decade;
    return 10 * decade;
}

cv::Vec3b residualColour(double residualPx, double top) {
    // The colour map of all 256 levels, made once: OpenCV builds its table anew at every
    // call, which a picture of thousands of pairs would pay for each of them.
    static const cv::Mat turbo = [] {
        cv::Mat levels(1, 256, CV_8UC1), colours;
        for (int v = 0; v < 256; ++v) levels.at<unsigned char>(0, v) = static_cast<unsigned char>(v);
        cv::applyColorMap(levels, colours, cv::COLORMAP_TURBO);
        return colours;
    }();
    const double t = std::clamp(top > 0 ? residualPx / top : 0.0, 0.0, 1.0);
    return turbo.at<cv::Vec3b>(0, static_cast<int>(std::round(t * 255)));
}

std::vector<int> residualHistogram(const MosaicDescription& d, double top, int bins) {
    std::vector<int> counts(static_cast<size_t>(std::max(1, bins)), 0);
    for (const PairQuality& p : d.pairs) {
        if (!p.measured || !std::isfinite(p.residualPx)) continue;
        // With top 0.5 and 20 bins, 0.37 gives 14.8 and goes to bin 14; a residual equal to top
        // gives 20 and is clamped into bin 19. This needs top above zero, as residualScaleTop
        // returns it.
        const int bin = std::clamp(static_cast<int>(p.residualPx / top * counts.size()), 0,
                                   static_cast<int>(counts.size()) - 1);
        ++counts[bin];
    }
    return counts;
}

cv::Mat qualityImage(const MosaicDescription& d, const cv::Mat& overview) {
    const cv::Size size = overview.empty() ? overviewSize(d.width, d.height) : overview.size();
    // A short mosaic still gets 256 rows, so that the legend fits.
    const int rows = std::max(size.height, kLegendMostRows);
    cv::Mat picture(rows, size.width + kLegendCols, CV_8UC3, cv::Scalar::all(0));
    if (!overview.empty()) {
        cv::Mat ground;
        if (overview.channels() == 1) cv::cvtColor(overview, ground, cv::COLOR_GRAY2BGR);
        else ground = overview;
        // The destination already has the right size and type, so convertTo writes into picture
        // itself and not into a new buffer.
        ground.convertTo(picture(cv::Rect(0, 0, size.width, size.height)), CV_8UC3, kDim);
    }
    const double top = residualScaleTop(d);
    const int radius = std::clamp(std::min(size.width, size.height) / 60, 2, 6);
    const cv::Rect area(0, 0, size.width, size.height);
    // Shares picture's pixels but clips at the overview's edge, so a mark near the right side does
    // not spill into the legend.
    cv::Mat drawn = picture(area);
    for (const PairQuality& p : d.pairs) {
        const cv::Point2d at = onOverview(d, size, p.column, p.row);
        const cv::Point centre(static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));
        if (!p.measured) {
            const cv::Scalar grey(160, 160, 160);
            cv::line(drawn, centre - cv::Point(radius, radius), centre + cv::Point(radius, radius), grey, 1);
            cv::line(drawn, centre - cv::Point(radius, -radius), centre + cv::Point(radius, -radius), grey, 1);
            continue;
        }
        const cv::Vec3b c = residualColour(p.residualPx, top);
        cv::circle(drawn, centre, radius, cv::Scalar(c[0], c[1], c[2]), cv::FILLED, cv::LINE_AA);
        if (!p.used) cv::circle(drawn, centre, radius + 1, cv::Scalar::all(255), 1, cv::LINE_AA);
    }
    // The legend: the scale from 0 (bottom) to its top, in pixels.
    const int barX = size.width + 12, barTop = 24, barBottom = kLegendMostRows - 24, barW = 18;
    for (int y = barTop; y <= barBottom; ++y) {
        // Row 232 is 0, row 24 is top and row 128 is half of it, where the middle label stands.
        const double value = top * (barBottom - y) / (barBottom - barTop);
        const cv::Vec3b c = residualColour(value, top);
        cv::line(picture, {barX, y}, {barX + barW, y}, cv::Scalar(c[0], c[1], c[2]));
    }
    const cv::Scalar text(230, 230, 230);
    char label[32];
    std::snprintf(label, sizeof label, "%g px", top);
    cv::putText(picture, label, {barX + barW + 4, barTop + 5}, cv::FONT_HERSHEY_SIMPLEX, 0.38, text, 1, cv::LINE_AA);
    std::snprintf(label, sizeof label, "%g px", top / 2);
    cv::putText(picture, label, {barX + barW + 4, (barTop + barBottom) / 2 + 5}, cv::FONT_HERSHEY_SIMPLEX, 0.38, text, 1, cv::LINE_AA);
    cv::putText(picture, "0 px", {barX + barW + 4, barBottom + 5}, cv::FONT_HERSHEY_SIMPLEX, 0.38, text, 1, cv::LINE_AA);
    cv::putText(picture, "residual", {size.width + 8, 14}, cv::FONT_HERSHEY_SIMPLEX, 0.4, text, 1, cv::LINE_AA);
    return picture;
}

}  // namespace unroll
