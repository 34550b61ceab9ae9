#pragma once
// What a finished mosaic is, in the terms of the survey: where its rows lie along the axis
// and its columns around it, which snapshot lies where, and how well each pair of them
// agreed. The refined method fills it in; the metadata, coverage, report and viewer
// outputs are written from it alone.
#include <string>
#include <vector>

namespace unroll {

struct SnapshotFootprint {
    std::string name;       // the snapshot's file name, without directory
    double column = 0.0;    // the tile's top-left corner on the mosaic, pixels (may be
    double row = 0.0;       //   negative or past the width: columns wrap on a full turn)
    double width = 0.0;     // the tile's size on the mosaic, pixels
    double height = 0.0;
    double rollDeg = 0.0;   // the tile's turn about its centre, degrees
    double recordedAngleDeg = 0.0;  // the sidecar's own position
    double recordedDepth = 0.0;
};

struct PairQuality {
    int a = -1, b = -1;         // indices into `footprints`
    double column = 0.0;        // the centre of their overlap on the mosaic, pixels
    double row = 0.0;
    double residualPx = 0.0;    // how far the solve leaves the pair from its measurement
    bool used = false;          // accepted and used by the solve
    bool measured = false;      // registration measured an offset (used, or refused by the
                                //   solve as an outlier); residualPx means nothing otherwise
};

struct MosaicDescription {
    std::string imageFile;      // the mosaic's file name in the output directory
    std::string pyramidFile;    // its tiled pyramidal TIFF beside it; empty when none
    std::string method;         // "refined"
    int width = 0, height = 0;  // pixels
    int snapshots = 0;
    // Axial position ("depth") of the centre of row 0 and of the last row, in the unit of
    // the sidecars, and the scale.
    double depthFirstRow = 0.0, depthLastRow = 0.0;
    std::string unit;            // the unit's name ("unit" when none is given)
    double pixelsPerUnit = 0.0;  // rows per unit of depth
    double pixelsPerDegree = 0.0;
    // Angle of the centre of column 0, degrees, after the azimuth offset; columns increase
    // with the angle.
    double azimuthColumn0Deg = 0.0;
    bool fullTurn = false;       // the width is exactly one turn, and wraps
    // Pairs accepted by the solve and dropped (by registration or as its outliers), and
    // the pixel method's seam figure in grey levels (negative: none was measured).
    int pairsAccepted = 0, pairsDropped = 0;
    double seamFigure = -1.0;
    std::vector<SnapshotFootprint> footprints;
    std::vector<PairQuality> pairs;
};

}  // namespace unroll
