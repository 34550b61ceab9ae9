#pragma once
// The survey catalogue as a value: every snapshot position of one directory, the sidecar
// path of each and the field of view of one snapshot; loading it, and the queries on it.
// Pure functions of values, except loadCatalogue, which reads the directory.
#include <map>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/trace.h"

namespace unroll {

// Degrees of one turn: angles are reduced modulo this on loading, and a canvas or mosaic
// spans it across.
inline constexpr double kFullTurnDeg = 360.0;

// Orders and identifies survey positions by their coordinates rounded to whole units.
// Double points reach it through OpenCV's point conversion, which rounds each coordinate
// with cvRound (halves to even: 206.5 -> 206, 207.5 -> 208); the rounding is done afresh
// at every comparison and nothing rounded is stored.
struct ComparePoints {
    bool operator()(const cv::Point& a, const cv::Point& b) const;
};

// Canonical sidecar path per rounded position. The key is the position that created the
// entry; a later sidecar of the same rounded position replaces only the path.
using PathMap = std::map<cv::Point2d, std::string, ComparePoints>;

// One sidecar as loaded: its own position (x reduced as in `points`) and canonical path.
struct CataloguedSidecar {
    cv::Point2d position;
    std::string path;
};

struct Catalogue {
    // Positions (x: angle in degrees, reduced modulo 360 with its sign; y: axial position
    // in the sidecar's unit), sorted by ComparePoints after a successful load.
    std::vector<cv::Point2d> points;
    PathMap paths;
    // Field of view of one snapshot, from the sidecar read last: width in degrees and
    // height in the unit of y. Both 0 until a sidecar sets them.
    double imgWidthDeg = 0.0;
    double imgHeightDeg = 0.0;
    // Every sidecar loaded, in the order read. The path map keeps one path per rounded
    // position; this list keeps each sidecar with its own position, for methods that
    // place every snapshot. Empty for a catalogue made without loading.
    std::vector<CataloguedSidecar> sidecars;
};

struct LoadedCatalogue {
    bool ok = false;  // at least one position is catalogued
    Catalogue catalogue;
};

// How a directory is catalogued. A front end whose outputs may share the snapshot
// directory passes over the mosaic's own metadata file (kMosaicMetadataFile carrying
// kMosaicFormat, common/mosaic_format.h), silently: it is no sidecar, and its absent field
// of view would otherwise be the one taken. The fixed program catalogues as it always has.
struct CatalogueLoadOptions {
    bool passOverMosaicMetadata = false;
    // When set, told of every sidecar as it is loaded (true) or skipped (false).
    std::function<void(bool loaded)> observe;
};

// Reads every sidecar NAME.json of `dir` (not recursive) and appends its position to
// `into`, printing the trace line of each sidecar read. A sidecar that cannot be read or
// has the wrong shape is skipped with one problem line, and so is a link named NAME.json
// whose target is not named so. A sidecar whose position rounds to that of one already in
// the path map takes that one's place there (the map keeps one path per place); a
// problem line names both. The positions are sorted when at least one is catalogued;
// otherwise a problem line says so.
LoadedCatalogue loadCatalogue(const std::string& dir, Catalogue into, const Trace& trace,
                              const CatalogueLoadOptions& options = {});

// The neighbour window of a field of view: a position is a neighbour of a centre when
// |dx| is below 0.8 of the width and |dy| below 0.9 of the height. x is degrees, y units.
struct NeighbourWindow {
    static constexpr double widthFactor = 0.8;
    static constexpr double heightFactor = 0.9;
};
cv::Point2d neighbourReach(double imgWidthDeg, double imgHeightDeg);

// Splits `pending` into the positions inside the neighbour window of `centre` (plain
// differences of the stored doubles, no wrap at 360 degrees) and the rest, each in the
// order given. A NaN difference is outside.
struct NeighbourSplit {
    std::vector<cv::Point2d> moved;
    std::vector<cv::Point2d> kept;
};
NeighbourSplit splitNeighbours(cv::Point2d centre, const std::vector<cv::Point2d>& pending,
                               cv::Point2d reach);

// Smallest x, largest x, smallest y, largest y of `points`, starting from 999, 0, 900000
// and 0.
std::vector<double> surveyExtents(const std::vector<cv::Point2d>& points);

// The path stored for the rounded position of `p`; empty when there is none.
std::string pathOf(const PathMap& paths, cv::Point2d p);

// The position chart: one pixel per degree across, one per 10 units of y down, a blue
// circle per position on black (BGR).
cv::Mat positionChart(const std::vector<cv::Point2d>& points);

}  // namespace unroll
