// The browser test's fixture: a synthetic mosaic with known marks, its coverage mask and
// quality picture, a description with a known scale, offset and footprints, and the
// viewer written from them. `viewer_fixture DIR` writes DIR/viewer and DIR/fixture.json,
// which tells the test where the marks and footprints are. Exit status 1 when the viewer
// is not written, with its problem line on standard error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "inspect/viewer.h"

using namespace unroll;

namespace {

// One turn of 720 columns (2 px per degree), column 0 centred on 30 degrees; 1200 rows of
// 0.1 m from 100 m. Marks are 3 pixels wide, centred on the pixel that stands for the
// round value, so that their centre line is the value itself.
constexpr int kWidth = 720, kHeight = 1200;
constexpr double kPxPerDeg = 2.0, kAzimuth0 = 30.0, kDepth0 = 100.0, kDepthStep = 0.1;
constexpr double kMarkDepth = 140.0;     // row 400
constexpr double kMarkAzimuth = 90.0;    // column 120
constexpr int kSeamMarkLeft = kWidth - 4, kSeamMarkRight = 3;  // columns either side of the seam
constexpr int kUnimagedTop = 900, kUnimagedBottom = 1000;      // rows left unimaged
constexpr int kTile = 128;  // five levels, the top one of 6 x 10 tiles
constexpr int kBackground = 110, kMark = 250;

int rowOf(double depth) { return static_cast<int>(std::lround((depth - kDepth0) / kDepthStep)); }
int columnOf(double azimuth) { return static_cast<int>(std::lround((azimuth - kAzimuth0) * kPxPerDeg)); }

cv::Mat mosaicImage() {
    cv::Mat mosaic(kHeight, kWidth, CV_8UC1);
    for (int r = 0; r < kHeight; ++r) mosaic.row(r).setTo(kBackground + (r % 200) / 10);
    const int markRow = rowOf(kMarkDepth), markColumn = columnOf(kMarkAzimuth);
    mosaic.rowRange(markRow - 1, markRow + 2).setTo(kMark);
    mosaic.colRange(markColumn - 1, markColumn + 2).setTo(kMark);
    mosaic.colRange(kSeamMarkLeft - 1, kSeamMarkLeft + 2).setTo(kMark);
    mosaic.colRange(kSeamMarkRight - 1, kSeamMarkRight + 2).setTo(kMark);
    mosaic.rowRange(kUnimagedTop, kUnimagedBottom).setTo(0);
    return mosaic;
}

struct Footprint {
    const char* name;
    double column, row, width, height, roll;
};
// A row of snapshots, one across the seam, and a rolled one.
constexpr Footprint kFootprints[] = {
    {"snap_a.png", 200, 100, 80, 100, 0},
    {"snap_b.png", 260, 100, 80, 100, 0},
    {"snap_seam.png", -40, 600, 80, 100, 0},
    {"snap_rolled.png", 400, 600, 80, 100, 20},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: viewer_fixture DIR\n";
        return 2;
    }
    const std::string dir = argv[1];
    cv::Mat mask(kHeight, kWidth, CV_8UC1, cv::Scalar(255));
    mask.rowRange(kUnimagedTop, kUnimagedBottom).setTo(0);
    cv::Mat quality(kHeight / 8, kWidth / 8, CV_8UC3);
    for (int r = 0; r < quality.rows; ++r)  // red at the top to green at the bottom (BGR)
        quality.row(r).setTo(cv::Scalar(0, r * 255 / quality.rows, 255 - r * 255 / quality.rows));
    if (!cv::imwrite(dir + "/mosaic.png", mosaicImage()) || !cv::imwrite(dir + "/coverage_mask.png", mask) ||
        !cv::imwrite(dir + "/quality.png", quality)) {
        std::cerr << "cannot write the fixture's images in " << dir << "\n";
        return 1;
    }

    MosaicDescription d;
    d.imageFile = "mosaic.png";
    d.method = "refined";
    d.width = kWidth;
    d.height = kHeight;
    d.depthFirstRow = kDepth0;
    d.depthLastRow = kDepth0 + (kHeight - 1) * kDepthStep;
    d.unit = "m";
    d.pixelsPerUnit = 1 / kDepthStep;
    d.pixelsPerDegree = kPxPerDeg;
    d.azimuthColumn0Deg = kAzimuth0;
    d.fullTurn = true;
    for (const Footprint& f : kFootprints) {
        SnapshotFootprint s;
        s.name = f.name;
        s.column = f.column;
        s.row = f.row;
        s.width = f.width;
        s.height = f.height;
        s.rollDeg = f.roll;
        s.recordedAngleDeg = kAzimuth0 + (f.column + f.width / 2 - 0.5) / kPxPerDeg;
        s.recordedDepth = kDepth0 + (f.row + f.height / 2 - 0.5) * kDepthStep;
        d.footprints.push_back(s);
    }
    d.snapshots = static_cast<int>(d.footprints.size());

    ViewerOptions options;
    options.tileSize = kTile;
    const std::vector<ViewerLayer> layers = {
        {"coverage", "coverage", dir + "/coverage_mask.png", ViewerLayer::Kind::Coverage, true},
        {"quality", "quality", dir + "/quality.png", ViewerLayer::Kind::Picture, false},
    };
    const ViewerReport report = writeViewer(d, dir + "/mosaic.png", layers, dir, options);
    if (!report.written || !report.problem.empty()) {
        std::cerr << report.problem << "\n";
        return 1;
    }

    // What the test looks for, in image pixels (centres at + 0.5).
    std::ofstream truth(dir + "/fixture.json");
    truth << "{\"width\":" << kWidth << ",\"height\":" << kHeight << ",\"tileSize\":" << kTile
          << ",\"depthStep\":" << kDepthStep << ",\"pixelsPerDegree\":" << kPxPerDeg
          << ",\"markDepth\":" << kMarkDepth << ",\"markAzimuth\":" << kMarkAzimuth
          << ",\"markRow\":" << rowOf(kMarkDepth) << ",\"markColumn\":" << columnOf(kMarkAzimuth)
          << ",\"seamMarkLeft\":" << kSeamMarkLeft << ",\"seamMarkRight\":" << kSeamMarkRight
          << ",\"unimaged\":[" << kUnimagedTop << "," << kUnimagedBottom << "]"
          << ",\"background\":" << kBackground << ",\"mark\":" << kMark << ",\"footprints\":[";
    for (size_t i = 0; i < std::size(kFootprints); ++i) {
        const Footprint& f = kFootprints[i];
        truth << (i ? "," : "") << "{\"name\":\"" << f.name << "\",\"column\":" << f.column << ",\"row\":" << f.row
              << ",\"width\":" << f.width << ",\"height\":" << f.height << ",\"roll\":" << f.roll << "}";
    }
    truth << "]}\n";
    return truth ? 0 : 1;
}
