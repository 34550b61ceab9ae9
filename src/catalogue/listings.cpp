#include <opencv2/imgproc.hpp>

#include "catalogue/point_base.h"

namespace unroll {

namespace {
// The position chart: one column per degree, one row per 10 units of y.
struct ChartStyle {
    int rows = 1200;
    int cols = static_cast<int>(kFullTurnDeg);  // one column per degree
    double unitsPerRow = 10.0;
    int radius = 3;                // pixels
    int thickness = 3;             // pixels
    cv::Scalar colour{255, 0, 0};  // blue, in OpenCV's BGR order
};
constexpr char kChartWindow[] = "Location of Images";
}  // namespace

std::string pathOf(const PathMap& paths, cv::Point2d p) {
    const auto found = paths.find(p);
    return found != paths.end() ? found->second : std::string();
}

cv::Mat positionChart(const std::vector<cv::Point2d>& points) {
    const ChartStyle style;
    cv::Mat chart(style.rows, style.cols, CV_8UC3, cv::Scalar::all(0));
    for (const cv::Point2d& p : points) {
        // cv::Point2d -> cv::Point rounds with cvRound (halves to even).
        const cv::Point centre = cv::Point2d(p.x, p.y / style.unitsPerRow);
        cv::circle(chart, centre, style.radius, style.colour, style.thickness, cv::LINE_8, 0);
    }
    return chart;
}

void PointBase::printPoints(int mode) {
    const Trace& trace = context_.trace;
    if (mode == 1) {
        for (size_t i = 0; i < points.size(); ++i) trace.pendingEntry(i, points[i]);
    } else if (mode == 0) {
        for (const auto& entry : paths) trace.pathEntry(entry.second, entry.first);
    }
}

std::string PointBase::getPath(double x, double y) { return paths[cv::Point2d(x, y)]; }

void PointBase::showPointImg() {
    context_.display.show(kChartWindow, positionChart(points));
    context_.display.waitKey(0);
}

}  // namespace unroll
