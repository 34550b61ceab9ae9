#pragma once
// The console lines of a run. Every fixed line the system prints is made by one call of
// `Trace`, and every such text is written in trace.cpp and nowhere else. Lines about
// problems in the data or the run go to the problem stream, which is the trace's own
// stream unless set apart (a front end may silence the trace and keep the problems).
// The line that ends a run, whose problem the run's report returns as well, goes to the
// failure stream, the problem stream unless set apart (a front end that states the
// report's problem in its own words sets it apart, so that the problem is told once).
// Doubles use the stream's default format; lines end with a flushing newline where the
// run has always flushed them. The front end's progress line and closing summary are
// written here too, as texts.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

class Trace {
public:
    // Both kinds of line on standard output.
    Trace();
    explicit Trace(std::ostream& out) : out_(&out) {}

    std::ostream& out() const { return *out_; }
    std::ostream& problemStream() const { return problems_ != nullptr ? *problems_ : *out_; }
    std::ostream& failureStream() const {
        return failures_ != nullptr ? *failures_ : problemStream();
    }
    void setOutput(std::ostream& stream) { out_ = &stream; }
    void setProblemOutput(std::ostream& stream) { problems_ = &stream; }
    void setFailureOutput(std::ostream& stream) { failures_ = &stream; }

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
    // The files beside the mosaic (src/inspect), named, are written into `dir`.
    void inspectionWritten(const std::string& dir, const std::vector<std::string>& files) const;
    // The journal of measured pairs: how many pairs it gave and how many were measured, or
    // a shard's part of them; and one line per journal not used, or only in part.
    void pairsFromCache(int fromCache, int measured) const;
    void pairShardMeasured(int shard, int shards, int share, int pairs, int fromCache,
                           int measured) const;
    void pairJournalNotUsed(const std::string& file, const std::string& why) const;
    void pairJournalDamaged(const std::string& file, int records) const;
    void pairJournalForeign(const std::string& file, int records) const;
    // The pixel method's seam figure (RefineReport::seamFigure), grey levels.
    void refineSeams(double seamFigure) const;
    // The wall seconds of each stage of the run and of each step after it, in order:
    // "times: catalogue 0.02 s, tiles 1.41 s, ...".
    void stageTimes(const std::vector<std::pair<std::string, double>>& seconds) const;

    // Problems: one line each, file names made printable.
    void skippedSidecar(const std::string& path, const std::string& why) const;
    void sidecarYields(const std::string& lost, const std::string& kept, cv::Point2d place) const;
    void cannotListDirectory(const std::string& dir, const std::string& why) const;
    void listingBrokeOff(const std::string& dir, const std::string& why) const;
    void noPositions() const;  // on the failure stream
    void skippedSnapshot(const std::string& snapshot, const std::string& why) const;
    void skippedPosition(cv::Point2d p, const std::string& why) const;
    void cannotRegisterPair(const std::string& a, const std::string& b,
                            const std::string& why) const;
    // On the failure stream: the run ends with the report's problem.
    void cannotAssemble(const std::string& problem) const;
    void cannotAssembleRefined(const std::string& problem) const;
    // A problem line as it stands (it names its file already).
    void problem(const std::string& line) const;
    // The same on the failure stream: the report's problem, which fails the run or leaves
    // its mosaic incomplete.
    void runProblem(const std::string& line) const;

private:
    std::ostream* out_;
    std::ostream* problems_ = nullptr;
    std::ostream* failures_ = nullptr;
};

// The stages of a run, as a progress display names them. The default method catalogues,
// walks its groups (registering and blending each tile) and writes its result; the
// refined method catalogues, prepares its tiles, registers its pairs, solves, composes
// and writes its outputs.
enum class RunStage { Catalogue, Assembly, Tiles, Pairs, Solve, Composition, Outputs };

// "catalogue", "assembly", "tiles", ...
std::string stageName(RunStage stage);

// Where a run stands, for its progress line.
struct ProgressState {
    RunStage stage = RunStage::Catalogue;
    int stageNumber = 1;  // the stage's place among the run's stages, from 1
    int stages = 1;
    size_t done = 0;   // steps of the stage done
    size_t total = 0;  // steps of the stage; 0 when not known yet
    int groups = -1;   // groups of neighbours finished; below 0 not shown
    double elapsedSeconds = 0;  // since the run started
    double stageSeconds = 0;    // since the stage began
};

// "m:ss", or "h:mm:ss" from an hour on; whole seconds, rounded down.
std::string clockText(double seconds);

// One line: "3/6 pairs [####----...] 120/480 pairs, 0:03 elapsed, 0:07 left", the bar the
// share of the stage's steps done and the time left of the stage estimated from its pace
// so far ("-:--" before its first step). A stage of unknown length shows its count and
// no bar; a stage of one step has no count. Never longer than `columns` - 1 characters,
// so that it never wraps a terminal line.
std::string progressText(const ProgressState& state, int columns = 80);

// What the closing summary of a front-end run tells besides its method's own figures.
struct SummaryOutputs {
    int sidecarsSkipped = 0;
    std::string mosaicFile;  // the mosaic's path as written
    int mosaicCols = 0, mosaicRows = 0;
    std::string outputDir;           // as given; empty for the working directory
    std::vector<std::string> files;  // the names written there, in order
    std::string viewerPage;          // the viewer's page to open, when one was written
    double seconds = 0;              // wall time of the whole run
};

// The default method's figures: tiles copied as anchors, placed by feature registration
// and by the edge template, positions without neighbours, snapshots not read or placed.
struct GreedyFigures {
    int anchors = 0, warped = 0, templates = 0, singletons = 0, skipped = 0;
};

// The refined method's figures: snapshots placed, of them without an accepted pair,
// positions skipped, pairs accepted, dropped, and of the dropped those the solve refused.
struct RefinedFigures {
    int placed = 0, unpaired = 0, skipped = 0, accepted = 0, dropped = 0, outliers = 0;
};

// The closing summary: a few lines (snapshots, pairs, the mosaic, the outputs), the last
// one the "done: ..." line (doneLine).
std::vector<std::string> summaryLines(const GreedyFigures& figures, const SummaryOutputs& outputs);
std::vector<std::string> summaryLines(const RefinedFigures& figures, const SummaryOutputs& outputs);

// "done: anchor A, warped W, template T, singletons S, skipped K -> FILE (12.3 s)".
std::string doneLine(const GreedyFigures& figures, const std::string& file, double seconds);
// "done: placed P, unpaired U, skipped K, pairs A accepted, D dropped -> FILE (12.3 s)".
std::string doneLine(const RefinedFigures& figures, const std::string& file, double seconds);
// "done: shard I/N, pairs S of P, C from the cache, M measured -> FILE (12.3 s)".
std::string shardDoneLine(int shard, int shards, int share, int pairs, int fromCache, int measured,
                          const std::string& file, double seconds);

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

// The viewer's problem lines. "viewer not written: REASON" for a viewer that could not be
// made (the previous one, if any, stays), with the reasons below, and one line per layer
// left out of a viewer that was written.
std::string viewerNotWrittenLine(const std::string& reason);
std::string viewerNoOpenSeadragon(const std::string& dir, const std::string& sourceDir);
std::string viewerBadDescription(int width, int height, double pixelsPerDegree);
std::string viewerBadLayerId(const std::string& id);
std::string viewerCannotReadImage(const std::string& file, const std::string& why);
std::string viewerSizeMismatch(const std::string& file, int width, int height, int describedWidth,
                               int describedHeight);
std::string viewerCannotCut(const std::string& file, const std::string& why);
std::string viewerLayerLeftOut(const std::string& id, const std::string& file, const std::string& why);

}  // namespace unroll
