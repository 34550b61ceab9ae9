#pragma once
// The survey catalogue: every snapshot position of one directory, the sidecar path of
// each, and the field of view of one snapshot; and every operation of the system on it.
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "display/display.h"
#include "mosaic/mosaic_report.h"

// Orders and identifies survey positions by their coordinates rounded to whole units.
// Double points reach it through OpenCV's point conversion, which rounds each coordinate
// with cvRound (halves to even: 206.5 -> 206, 207.5 -> 208); the rounding is done afresh
// at every comparison and nothing rounded is stored.
struct ComparePoints {
    bool operator()(const cv::Point& a, const cv::Point& b) const;
};

class PointBase {
public:
    // Pending positions (x: angle in degrees, reduced modulo 360 with its sign; y: axial
    // position in the sidecar's unit). Sorted by ComparePoints after a successful load;
    // drained by getAdjacents and by the mosaic assembly.
    std::vector<cv::Point2d> points;
    // Positions moved out of `points` by getAdjacents, in the order moved.
    std::vector<cv::Point2d> neighbours;
    // Canonical sidecar path per rounded position. The key is the position that created
    // the entry; a later sidecar of the same rounded position replaces only the path.
    std::map<cv::Point2d, std::string, ComparePoints> paths;
    // Field of view of one snapshot, from the sidecar read last: width in degrees and
    // height in the unit of y. Both 0 until a sidecar sets them.
    double imgWidthDeg = 0.0;
    double imgHeightDeg = 0.0;

    // The windows the system opens. Real windows when a display is reachable.
    Display display;
    // Told how every position of every group was handled, of every singleton, and of
    // the end of every group (its number and size); each may be empty.
    TileObserver tileObserver;
    std::function<void(cv::Point2d)> singletonObserver;
    std::function<void(int groupNumber, size_t positions)> groupObserver;
    // Directory the run's logs and images go to; empty means the working directory.
    std::string outputDir;

    PointBase();
    ~PointBase();

    // Reads every sidecar NAME.json of `dir` (not recursive) and appends its position.
    // A sidecar that cannot be read or has the wrong shape is skipped with one line.
    // Returns 0 when the pending list holds at least one position, -1 otherwise.
    int load(std::string dir);

    // Moves every pending position p with |centre.y - p.y| < 0.9 * imgHeightDeg and
    // |centre.x - p.x| < 0.8 * imgWidthDeg to the end of `neighbours`, keeping their
    // order; returns the moved positions in that order.
    std::vector<cv::Point2d> getAdjacents(cv::Point2d centre);

    // Smallest x, largest x, smallest y, largest y of the pending list, starting from
    // 999, 0, 900000 and 0. Changes nothing.
    std::vector<double> getEdgeValues();

    // Mode 0 lists the path map, mode 1 the pending list; other modes print nothing.
    void printPoints(int mode);

    // The sidecar path stored for the rounded (x, y); x is not reduced. A miss adds an
    // entry with an empty path and returns the empty text.
    std::string getPath(double x, double y);

    // Plots the pending positions (one pixel per degree, one per 10 units of y) in the
    // window "Location of Images" and waits for a key.
    void showPointImg();

    // Assembles the mosaic of every pending position with tiles of tileW x tileH pixels
    // (both reduced by 0.4 when tileW is above 1000), writing "singletons.log", one log
    // per group ("0.log", "1.log", ...), "AAAAAAA.png" after every warped tile and the
    // final "result0GIOJSDFI.png". Drains the pending and neighbour lists.
    MosaicReport cumdump(int tileW, int tileH);

    // `name` inside outputDir.
    std::string outputPath(const std::string& name) const;

    // The stream all console output of the system goes to (standard output by default).
    std::ostream& out() const { return *out_; }
    // The stream for lines about problems in the data or the run (a skipped sidecar or
    // snapshot, an unusable canvas, a file not written). It is the output stream unless
    // set apart, so that a quiet front end can silence the trace and keep the problems.
    std::ostream& problems() const { return problems_ != nullptr ? *problems_ : *out_; }
    void setOutput(std::ostream& stream) { out_ = &stream; }
    void setProblemOutput(std::ostream& stream) { problems_ = &stream; }

private:
    std::ostream* out_;
    std::ostream* problems_ = nullptr;
};
