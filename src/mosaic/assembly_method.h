#pragma once
// How the mosaic assembly schedules its work, and the time it spends in each stage.
// Every method produces the same result image, logs and console output; they differ in
// the library calls made, the threads used and the time taken. PointBase::cumdump
// assembles with AssemblyMethod{} (the fast method).
#include "mosaic/blending.h"
#include "mosaic/mosaic_report.h"
#include "mosaic/registration.h"

class PointBase;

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

struct AssemblyMethod {
    RegistrationMethod registration{/*oneScaleSpace=*/true, /*matchingBlocks=*/0};
    BlendMethod blend{/*distancesSideBySide=*/true};
    // The next tile of a group is read, prepared and described on a helper thread while
    // the current one is blended, and its descriptors indexed while the next window is
    // described. It depends only on its snapshot file.
    bool tileAhead = true;
    // "AAAAAAA.png" is written by a helper thread from a copy of the canvas: each warped
    // tile hands over the canvas as it then is, a copy not yet taken is replaced by the
    // newer one, and the newest is in place before the assembly returns. Otherwise it
    // is written on the spot after every warped tile.
    bool intermediateInBackground = true;
    // An observer of the run (PointBase's tile, singleton and group observers) is told
    // of a tile only once the files are as the on-the-spot writes would have left them.
    // False suits observers that never look at the files, such as progress displays.
    bool filesBeforeObservers = true;
    // Large image buffers are kept and handed out again while the assembly runs
    // (ReusedBuffers), instead of being returned to the system and faulted in afresh.
    bool reuseBuffers = true;
    // For measurements only: false leaves "AAAAAAA.png" unwritten.
    bool writeIntermediate = true;
    // Filled in when given.
    AssemblyTimes* times = nullptr;

    // The library calls in the order of the reference design, all on one thread:
    // detect (window, tile), compute (window, tile), one knnMatch call, and
    // "AAAAAAA.png" written after every warped tile before the next is taken.
    static AssemblyMethod exactSequence() {
        AssemblyMethod m;
        m.registration = RegistrationMethod{};
        m.blend = BlendMethod{};
        m.tileAhead = false;
        m.intermediateInBackground = false;
        m.reuseBuffers = false;
        return m;
    }
};

// The assembly of PointBase::cumdump(tileW, tileH), made the way `method` says.
MosaicReport assembleMosaic(PointBase& base, int tileW, int tileH, const AssemblyMethod& method);
