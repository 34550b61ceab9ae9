#pragma once
// The survey catalogue and every operation of the system on it: the fixed interface
// that the program entry drives. The data are the catalogue's; the run's context (output
// directory, console, windows, observers) is held beside them; the operations forward
// to the stages, which take both as arguments.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "catalogue/catalogue.h"
#include "common/run_context.h"

namespace unroll {

struct MosaicReport;  // mosaic/mosaic_report.h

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
    PathMap paths;
    // Field of view of one snapshot, from the sidecar read last: width in degrees and
    // height in the unit of y. Both 0 until a sidecar sets them.
    double imgWidthDeg = 0.0;
    double imgHeightDeg = 0.0;

    PointBase();
    ~PointBase();

    // Reads every sidecar NAME.json of `dir` (not recursive) and appends its position.
    // A sidecar that cannot be read or has the wrong shape is skipped with one line.
    // Returns 0 when the pending list holds at least one position, -1 otherwise.
    int load(std::string dir);
    // The same, catalogued as `options` ask (catalogue.h).
    int load(const std::string& dir, const CatalogueLoadOptions& options);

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
    // final "result0GIOJSDFI.png". Drains the pending and neighbour lists. Defined with
    // the assembly, in src/mosaic.
    MosaicReport cumdump(int tileW, int tileH);

    // The catalogue as it stands: the pending list, the path map and the field of view.
    Catalogue catalogue() const;
    // The run's context: where outputs and console lines go, the windows, the observers.
    // The display is chosen at its first use (real windows when a display is reachable).
    RunContext& context() { return context_; }
    const RunContext& context() const { return context_; }

private:
    RunContext context_;
    // Every sidecar loaded, each with its own position (see Catalogue::sidecars).
    std::vector<CataloguedSidecar> sidecars_;
};

}  // namespace unroll
