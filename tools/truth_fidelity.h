#pragma once
// How faithful a mosaic's grey levels are to the wall it was taken of: the mosaic against
// the generator's true wall (make_survey --truth-wall) sampled at the mosaic's pixels.
// Shares no code with the method it scores: it reads the files a run writes.
//
// Frames. Both the mosaic and the truth name angles (degrees) and depths (units) of pixel
// centres. A point of the mosaic at (angle, depth) is taken to the mosaic's pixel frame
// (angle * px_per_deg, depth * px_per_unit of the mosaic), moved by one rigid motion, the
// one that takes the solved poses to the true ones (the priors leave a survey free to move
// as a whole), and read on the true wall there. A column is taken on the turn nearest the
// solved poses' centroid, so that an arc that holds angle 0 stays whole.
//
// The figure. Over the covered pixels of the mosaic (its coverage mask less `erodePx` at
// its edges, where a tile's last pixels are partly resampled from beyond it) that land on
// the true wall, one global gain g is fitted by least squares, mosaic ~ g * truth, through
// zero: the method fixes exposure up to one factor (its gains' geometric mean), not up to
// an offset. The figure is the mean and the standard deviation of mosaic - g * truth, in
// grey levels: of the luma (0.299 R + 0.587 G + 0.114 B) for colour, and, for colour, of
// each channel with one gain shared by the channels, the channels' figures averaged.
// The truth is brought to the mosaic's scale with an area average first, as the method
// brings its snapshots to its tiles.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

// The rows of a CSV file split at every comma (the generator's and the run's tables quote
// no field), the header first; empty when it cannot be read.
std::vector<std::vector<std::string>> readCsvFields(const std::string& file);

// One piece of the true wall: the centre of its column j and row i shows angle
// firstAngleDeg + j / pxPerDeg and depth firstDepth + i / pxPerUnit.
struct TruthWallPiece {
    cv::Mat levels;  // CV_8UC1 or CV_8UC3 (BGR)
    double firstAngleDeg = 0, firstDepth = 0;
    double pxPerDeg = 1, pxPerUnit = 1;
    bool fullTurn = false;  // the piece's columns are one turn and wrap
};

// Reads DIR/truth_wall.csv and its images; false with a problem line when it cannot.
bool readTruthWall(const std::string& surveyDir, std::vector<TruthWallPiece>& wall, std::string& problem);

// Where a mosaic lies: the angle of the centre of column 0, the depth of the centre of row
// 0 and the scales (mosaic.json: azimuth.column_0_deg, depth.first_row, ...).
struct MosaicGrid {
    double column0Deg = 0, depthFirstRow = 0;
    double pxPerDeg = 1, pxPerUnit = 1;
    std::string image, coverage;  // the files, named in mosaic.json, beside it
};

// Reads a mosaic.json; false with a problem line when it cannot.
bool readMosaicGrid(const std::string& file, MosaicGrid& grid, std::string& problem);

// p -> R(phi) (p - from) + to.
// A motion of the plane: p -> linear (p - from) + to.
struct PlaneMotion {
    cv::Matx22d linear = cv::Matx22d::eye();
    cv::Point2d from, to;
    cv::Point2d apply(cv::Point2d p) const;
};

// The motion that takes `from` to `to` closest in the least-squares sense (points paired by
// index; at least one): a rotation about the centroid and a shift, or any linear map about
// the centroid and a shift (false when the points span no area).
PlaneMotion fitRigid(const std::vector<cv::Point2d>& from, const std::vector<cv::Point2d>& to);
bool fitAffine(const std::vector<cv::Point2d>& from, const std::vector<cv::Point2d>& to, PlaneMotion& motion);

struct Fidelity {
    bool ok = false;
    std::string problem;
    long long pixels = 0;   // pixels compared
    double gain = 0;        // the fitted g (of the luma)
    double mean = 0, sd = 0;              // grey levels
    bool colour = false;
    double colourMean = 0, colourSd = 0;  // per channel, the channels averaged
};

// The figure of `mosaic` (CV_8UC1 or CV_8UC3), whose pixels with `covered` (CV_8UC1,
// non-zero) set hold wall, against `wall` (of the mosaic's channels), `toTruth` taking the
// mosaic's pixel frame to the truth's.
Fidelity scoreFidelity(const cv::Mat& mosaic, const cv::Mat& covered, const MosaicGrid& grid,
                       const std::vector<TruthWallPiece>& wall, const PlaneMotion& toTruth, int erodePx = 2);

}  // namespace unroll
