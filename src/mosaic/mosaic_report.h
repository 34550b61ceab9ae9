#pragma once
// What one mosaic assembly did.
#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

namespace unroll {

// The files of the default assembly, in its output directory.
inline constexpr char kResultFile[] = "result0GIOJSDFI.png";
inline constexpr char kSingletonsLog[] = "singletons.log";
inline constexpr char kWarpedCanvasFile[] = "AAAAAAA.png";
// "0.log", "1.log", ...: the log of a group.
inline std::string groupLogName(int groupNumber) { return std::to_string(groupNumber) + ".log"; }

// Whether `name` (a file name, no directory) is one the default assembly writes.
bool isDefaultMethodOutput(const std::string& name);

// Wall seconds of one assembly per stage, as seen by the thread that drives it: work
// done on helper threads counts only where that thread waits for it.
struct AssemblyTimes {
    double readPrepare = 0;        // reading, resizing and equalising snapshots
    double features = 0;           // SIFT detection and description
    double matching = 0;           // FLANN index and search, ratio test
    double estimation = 0;         // RANSAC model
    double blending = 0;           // warped and edge-template blends, anchor copies
    double intermediateWrite = 0;  // "AAAAAAA.png": writing it, or handing a copy over
    double finalWrite = 0;         // "result0GIOJSDFI.png", and waiting for "AAAAAAA.png"
    double total = 0;              // the whole call
    // On the helper thread that writes "AAAAAAA.png" in the background.
    double backgroundWrite = 0;    // seconds encoding and writing
    int intermediateFiles = 0;     // files written (newer canvases replace waiting ones)
    int intermediateRequests = 0;  // warped tiles, each asking for a rewrite
    int indexAhead = 0;            // tile indexes built ahead and used
    size_t buffersReused = 0;      // large image buffers handed out again (ReusedBuffers)
    size_t buffersFresh = 0;       // and taken fresh from the system
};

struct MosaicReport {
    enum class Status {
        Complete,          // every group handled and the result written
        NoCanvas,          // the field of view, tile size or canvas size cannot be used
        Refused,           // an output would overwrite a snapshot of the survey
        Incomplete,        // the result was written, but snapshots were lost for memory
        ResultNotWritten,  // the assembly ran but its final image could not be written
    };
    Status status = Status::Complete;
    std::string problem;  // one line, when not Complete

    int placedImgs = 0;   // anchor tiles copied
    int rois = 0;         // tiles placed by warped blending
    int tempMatches = 0;  // tiles placed by the edge-template fallback
    int singletons = 0;   // positions without neighbours, only logged
    int skipped = 0;      // snapshots that could not be read or placed
    int skippedForMemory = 0;  // of them, those lost for want of memory (or a thread)
    int groups = 0;       // groups of two or more positions
    int canvasCols = 0, canvasRows = 0;  // the canvas, once its geometry is set up
    std::string resultFile;
    AssemblyTimes times;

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

}  // namespace unroll
