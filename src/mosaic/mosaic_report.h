#pragma once
// What one mosaic assembly did.
#include <functional>
#include <string>

#include <opencv2/core.hpp>

struct MosaicReport {
    enum class Status {
        Complete,          // every group handled and the result written
        NoCanvas,          // the field of view, tile size or canvas size cannot be used
        ResultNotWritten,  // the assembly ran but its final image could not be written
    };
    Status status = Status::Complete;
    std::string problem;  // one line, when not Complete

    int placedImgs = 0;   // anchor tiles copied
    int rois = 0;         // tiles placed by warped blending
    int tempMatches = 0;  // tiles placed by the edge-template fallback
    int singletons = 0;   // positions without neighbours, only logged
    int skipped = 0;      // snapshots that could not be read or placed
    int groups = 0;       // groups of two or more positions
    std::string resultFile;

    bool complete() const { return status == Status::Complete; }
};

// How one position of a group was handled, for observers of a run (progress displays,
// accuracy measurements). Reported once per position of every group, in walk order.
struct TilePlacement {
    enum class Path { Anchor, Warped, Template, Skipped };
    Path path = Path::Skipped;
    cv::Point2d position;  // the survey position
    std::string snapshot;  // the snapshot path
    cv::Point grid;        // expected top-left pixel on the canvas
    cv::Rect window;       // canvas window searched (further tiles)
    cv::Mat affineModel;   // tile -> window, for Warped
    cv::Point matchLoc;    // tile's top-left corner inside the window, for Template
    int groupNumber = 0;
};

using TileObserver = std::function<void(const TilePlacement&)>;
