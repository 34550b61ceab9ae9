#pragma once
// What one mosaic assembly did.
#include <string>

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
