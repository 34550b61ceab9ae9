#include <ostream>

#include <opencv2/imgproc.hpp>

#include "catalogue/point_base.h"

namespace {
// The position chart: one column per degree, one row per 10 units of y.
struct ChartStyle {
    int rows = 1200;
    int cols = 360;
    double unitsPerRow = 10.0;
    int radius = 3;           // pixels
    int thickness = 3;        // pixels
    cv::Scalar colour{255, 0, 0};  // blue, in OpenCV's BGR order
};
constexpr char kChartWindow[] = "Location of Images";
}  // namespace

void PointBase::printPoints(int mode) {
    std::ostream& os = out();
    if (mode == 1) {
        for (size_t i = 0; i < points.size(); ++i) {
            os << "point " << i << std::endl;
            os << "x: " << points[i].x << std::endl;
            os << "y: " << points[i].y << std::endl;
        }
    } else if (mode == 0) {
        for (const auto& entry : paths) {
            os << "path: " << entry.second << "; \n";
            os << "x: " << entry.first.x << "; \n";
            os << "y: " << entry.first.y << "; \n";
        }
    }
}

std::string PointBase::getPath(double x, double y) { return paths[cv::Point2d(x, y)]; }

void PointBase::showPointImg() {
    const ChartStyle style;
    cv::Mat chart(style.rows, style.cols, CV_8UC3, cv::Scalar::all(0));
    for (const cv::Point2d& p : points) {
        // cv::Point2d -> cv::Point rounds with cvRound (halves to even).
        const cv::Point centre = cv::Point2d(p.x, p.y / style.unitsPerRow);
        cv::circle(chart, centre, style.radius, style.colour, style.thickness, cv::LINE_8, 0);
    }
    display.show(kChartWindow, chart);
    display.waitKey(0);
}
