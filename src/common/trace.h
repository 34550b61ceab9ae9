#pragma once
// The console lines of a run. Every fixed line the system prints is made by one call of
// `Trace`, and every such text is written in trace.cpp and nowhere else. Lines about
// problems in the data or the run go to the problem stream, which is the trace's own
// stream unless set apart (a quiet front end silences the trace and keeps the problems).
// Doubles use the stream's default format; lines end with a flushing newline where the
// run has always flushed them.
#include <cstddef>
#include <iosfwd>
#include <string>

#include <opencv2/core.hpp>

namespace unroll {

class Trace {
public:
    // Both kinds of line on standard output.
    Trace();
    explicit Trace(std::ostream& out) : out_(&out) {}

    std::ostream& out() const { return *out_; }
    std::ostream& problemStream() const { return problems_ != nullptr ? *problems_ : *out_; }
    void setOutput(std::ostream& stream) { out_ = &stream; }
    void setProblemOutput(std::ostream& stream) { problems_ = &stream; }

    // Catalogue.
    void sidecarRead() const;
    void pathEntry(const std::string& sidecarPath, cv::Point2d key) const;
    void pendingEntry(size_t index, cv::Point2d p) const;
    void foundPath(const std::string& sidecarPath) const;
    void fieldOfView(double imgHeightDeg, double imgWidthDeg) const;

    // Mosaic assembly: a group, its tiles, registration and the blends.
    void groupSpans(int xSpan, int ySpan) const;
    void tilePosition(cv::Point2d p) const;
    void tileFile(const std::string& snapshot) const;
    void tileSize(int tileW, int tileH) const;
    void tileGrid(const std::string& tileType, double minX, double minY, int gridY) const;
    void anchorAttempt(double imgHeightDeg) const;
    void anchorPlaced(cv::Point grid, cv::Size tile) const;
    void roiAttempt() const;
    void windowDescribed(const std::string& roiType) const;
    void matchesFound() const;
    void goodMatch(float distance) const;
    void warpDistanceTypes(const std::string& roiDist, const std::string& imgDist) const;
    void warpWeightTypes(const std::string& resultWarp, const std::string& roiOverlapAlpha) const;
    void templateTypes(const std::string& imgMaskFinal, const std::string& imgNew) const;
    void groupDone(int rois, int placedImgs, int tempMatches) const;

    // Refined mosaic.
    void refineStarted(int snapshots, cv::Size tile, double pxPerDeg, double pxPerUnit) const;
    void refineCrowdedPairs(int leftOut, int overlapping, int perSnapshot) const;
    void refinePairs(int accepted, int dropped, int outliers) const;
    void refineUnpaired(int unpaired, int snapshots) const;
    void refineWrote(const std::string& file, int cols, int rows, double firstDepth) const;
    void refineWrotePyramid(const std::string& file) const;
    void refineSwept(int heldSnapshots, double heldBytes, int bands, int bandRows) const;
    void refineTables(const std::string& positionsFile, const std::string& pairsFile) const;

    // Problems: one line each, file names made printable.
    void skippedSidecar(const std::string& path, const std::string& why) const;
    void sidecarYields(const std::string& lost, const std::string& kept, cv::Point2d place) const;
    void cannotListDirectory(const std::string& dir, const std::string& why) const;
    void listingBrokeOff(const std::string& dir, const std::string& why) const;
    void noPositions() const;
    void skippedSnapshot(const std::string& snapshot, const std::string& why) const;
    void skippedPosition(cv::Point2d p, const std::string& why) const;
    void cannotRegisterPair(const std::string& a, const std::string& b,
                            const std::string& why) const;
    void cannotAssemble(const std::string& problem) const;
    void cannotAssembleRefined(const std::string& problem) const;
    // A report's problem line as it stands (it names its file already).
    void problem(const std::string& line) const;

private:
    std::ostream* out_;
    std::ostream* problems_ = nullptr;
};

// "out of memory (WHY)": the reason of a snapshot lost for want of memory.
std::string outOfMemory(const std::string& why);

// The problem of a mosaic written without the snapshots that memory could not hold.
std::string incompleteForMemory(int snapshots);

// "cannot write FILE: WHY", FILE made printable: the problem of an output not written.
std::string cannotWriteLine(const std::string& file, const std::string& why);

// "cannot remove FILE, left by an earlier run: WHY", FILE made printable.
std::string cannotRemoveStaleLine(const std::string& file, const std::string& why);

// "output directory 'DIR' is in use by another run (process PID)", the process left out
// when `pid` is 0; an empty `dir` is the working directory, '.'.
std::string outputDirInUseLine(const std::string& dir, long pid);

// "cannot lock output directory 'DIR' against other runs: WHY; the run goes on without
// the lock".
std::string outputDirUnlockedLine(const std::string& dir, const std::string& why);

// The three lines that record one position in the run logs: "x: ", "y: " and the path.
std::string positionRecord(cv::Point2d p, const std::string& sidecarPath);

}  // namespace unroll
