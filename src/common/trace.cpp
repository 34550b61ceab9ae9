// Every fixed console line of the system.
#include "common/trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "common/console_text.h"

namespace unroll {

// Turns the events and figures of a run into text. The `Trace` methods write to one of three
// streams, while the free functions further down return strings for a caller to print or store. A
// new `Trace` sends everything to standard output: the failure stream falls back to the problem
// stream, and that to the output stream, until each is set apart. It holds only pointers, so a
// stream given to it must outlive it. The closing summaries share their wording helpers with the
// console lines, so a change to a helper shows in both.
Trace::Trace() : out_(&std::cout) {}

void Trace::sidecarRead() const { out() << "ZOTH IM GONNA DIVIDE AAAAAAAH FUCK \n"; }

// These lines end in a plain newline, so they may wait in the stream's buffer until a later line
// flushes it.
void Trace::pathEntry(const std::string& sidecarPath, cv::Point2d key) const {
    out() << "path: " << sidecarPath << "; \n";
    out() << "x: " << key.x << "; \n";
    out() << "y: " << key.y << "; \n";
}

// Unlike `pathEntry`, this flushes after each line, so the point's index is already out before its
// coordinates are written.
void Trace::pendingEntry(size_t index, cv::Point2d p) const {
    out() << "point " << index << std::endl;
    out() << "x: " << p.x << std::endl;
    out() << "y: " << p.y << std::endl;
}

void Trace::foundPath(const std::string& sidecarPath) const { out() << sidecarPath << "\n"; }

void Trace::fieldOfView(double imgHeightDeg, double imgWidthDeg) const {
    out() << "IMG HEIGHT:" << imgHeightDeg << "\n";
    out() << "IMG WIDTH DEG:" << imgWidthDeg << "\n";
}

// Two bare numbers on lines of their own, with no labels: a reader can tell them apart only by
// their order, x before y.
void Trace::groupSpans(int xSpan, int ySpan) const { out() << xSpan << "\n" << ySpan << "\n"; }

void Trace::tilePosition(cv::Point2d p) const {
    out() << "x: " << p.x << std::endl;
    out() << "y: " << p.y << std::endl;
}

void Trace::tileFile(const std::string& snapshot) const {
    out() << "file: " << snapshot << std::endl;
}

void Trace::tileSize(int tileW, int tileH) const {
    out() << "w:" << tileW << " h: " << tileH << "\n";
}

// The type runs straight into `minX` with no separator: a type "T" and a `minX` of 12.5 give
// "T12.5". `minY` and `gridY` follow on their own lines.
void Trace::tileGrid(const std::string& tileType, double minX, double minY, int gridY) const {
    out() << tileType << minX << "\n" << minY << "\n";
    out() << gridY << "\n";
}

void Trace::anchorAttempt(double imgHeightDeg) const {
    out() << "AM TRYING  TO PLACE TO \n \n";
    out() << "imgHeightDeg" << imgHeightDeg << "\n";
}

void Trace::anchorPlaced(cv::Point grid, cv::Size tile) const {
    out() << "X: " << grid.x << " Y:" << grid.y << " W: " << tile.width << " H: " << tile.height
          << "\n";
}

void Trace::roiAttempt() const { out() << "AM DOING ROI \n \n"; }

void Trace::windowDescribed(const std::string& roiType) const {
    out() << " SIZE \n" << roiType << " \n";
}

void Trace::matchesFound() const { out() << "TU BY MALI BYT MATCHE " << std::endl; }

void Trace::goodMatch(float distance) const {
    out() << "GOOD MATCH DISTANCE " << distance << std::endl;
}

// The value comes first and its label follows with no space between, as in `warpWeightTypes` and
// `templateTypes`; text that searches these lines has to expect that order.
void Trace::warpDistanceTypes(const std::string& roiDist, const std::string& imgDist) const {
    out() << roiDist << "ROI TYPE \n";
    out() << imgDist << "img TYPE \n";
}

void Trace::warpWeightTypes(const std::string& resultWarp,
                            const std::string& roiOverlapAlpha) const {
    out() << resultWarp << "resultWarp type \n";
    out() << roiOverlapAlpha << "roiOverlapAlpha type \n";
    out() << "AAAAAAAAAAAAA \n";
}

void Trace::templateTypes(const std::string& imgMaskFinal, const std::string& imgNew) const {
    out() << imgMaskFinal << "imgMaskFinal TYPE \n";
    out() << imgNew << "imgNew TYPE \n";
}

// The second and third lines begin with a space, because each line break sits inside the label
// before it. The three lines share one flush at the end.
void Trace::groupDone(int rois, int placedImgs, int tempMatches) const {
    out() << "ROIS: " << rois << "\n PlacedImgs: " << placedImgs
          << "\n tempMatches: " << tempMatches << std::endl;
}

void Trace::refineStarted(int snapshots, cv::Size tile, double pxPerDeg, double pxPerUnit) const {
    out() << "refine: " << snapshots << " snapshots, tiles " << tile.width << " x " << tile.height
          << " px, " << pxPerDeg << " px per degree, " << pxPerUnit << " px per unit" << std::endl;
}

void Trace::refineCrowdedPairs(int leftOut, int overlapping, int perSnapshot) const {
    out() << "refine: " << leftOut << " of " << overlapping
          << " overlapping pairs left out: each snapshot keeps its " << perSnapshot
          << " closest" << std::endl;
}

namespace {
// "A accepted, D dropped (R by registration, O as outliers of the solve)".
std::string pairCounts(int accepted, int dropped, int outliers) {
    // `outliers` is a part of `dropped`, not an addition to it, so the share of registration is
    // the difference: 30 dropped with 4 outliers reads "30 dropped (26 by registration, 4 as
    // outliers of the solve)". A caller must keep `outliers` no greater than `dropped`, or the
    // difference goes negative. The console line and the closing summary both take their wording
    // from here.
    return std::to_string(accepted) + " accepted, " + std::to_string(dropped) + " dropped (" +
           std::to_string(dropped - outliers) + " by registration, " + std::to_string(outliers) +
           " as outliers of the solve)";
}
}  // namespace

void Trace::refinePairs(int accepted, int dropped, int outliers) const {
    out() << "pairs: " << pairCounts(accepted, dropped, outliers) << std::endl;
}

void Trace::refineUnpaired(int unpaired, int snapshots) const {
    out() << "refine: " << unpaired << " of " << snapshots
          << " snapshots have no accepted pair and stay at their recorded place" << std::endl;
}

void Trace::refineWrote(const std::string& file, int cols, int rows, double firstDepth) const {
    out() << "refine: wrote " << printableName(file) << " (" << cols << " x " << rows << " px, depths from "
          << firstDepth << ")" << std::endl;
}

void Trace::refineWrotePyramid(const std::string& file) const {
    out() << "refine: wrote " << printableName(file) << " (pyramidal BigTIFF)" << std::endl;
}

void Trace::refineSwept(int heldSnapshots, double heldBytes, int bands, int bandRows) const {
    // `heldBytes` is a double, so the division keeps its fraction and `lround` picks the nearest
    // whole MiB: 1572864 bytes are 1.5 MiB and print as 2. Under half a MiB prints as 0.
    out() << "refine: held at most " << heldSnapshots << " prepared snapshots ("
          << std::lround(heldBytes / (1 << 20)) << " MiB) at once; composed in " << bands
          << " bands of " << bandRows << " rows" << std::endl;
}

void Trace::refineTables(const std::string& positionsFile, const std::string& pairsFile) const {
    out() << "refine: positions in " << printableName(positionsFile) << ", pairs in "
          << printableName(pairsFile) << std::endl;
}

void Trace::inspectionWritten(const std::string& dir, const std::vector<std::string>& files) const {
    out() << "inspect: wrote";
    // The separator goes before each name, a space for the first and a comma for the rest, so
    // nothing trails the last one. With an empty list the line reads "inspect: wrote in DIR".
    for (size_t k = 0; k < files.size(); ++k) out() << (k == 0 ? " " : ", ") << printableName(files[k]);
    out() << " in " << printableName(dir) << std::endl;
}

void Trace::pairsFromCache(int fromCache, int measured) const {
    out() << "pairs: " << fromCache << " from the cache, " << measured << " measured" << std::endl;
}

void Trace::pairShardMeasured(int shard, int shards, int share, int pairs, int fromCache,
                              int measured) const {
    out() << "pairs: shard " << shard << "/" << shards << " has " << share << " of " << pairs
          << " pairs: " << fromCache << " from the cache, " << measured << " measured" << std::endl;
}

void Trace::pairJournalNotUsed(const std::string& file, const std::string& why) const {
    // `why` continues the sentence after "it", so it has to start with a verb, as in "is empty".
    problemStream() << "pair cache " << printableName(file) << " not used: it " << why << std::endl;
}

void Trace::pairJournalDamaged(const std::string& file, int records) const {
    // Only a count of exactly 1 takes the singular; 0 reads "0 damaged records".
    problemStream() << "pair cache " << printableName(file) << ": " << records << " damaged record"
                    << (records == 1 ? "" : "s") << " ignored" << std::endl;
}

void Trace::pairJournalForeign(const std::string& file, int records) const {
    problemStream() << "pair cache " << printableName(file) << ": " << records << " record"
                    << (records == 1 ? "" : "s")
                    << " of other snapshots or settings not used" << std::endl;
}

void Trace::refineSeams(double seamFigure) const {
    out() << "refine: seam figure " << seamFigure << " grey levels" << std::endl;
}

void Trace::stageTimes(const std::vector<std::pair<std::string, double>>& seconds) const {
    // The line is put together in a string and written in one piece at the end.
    std::string line = "times:";
    char figure[32];
    for (size_t i = 0; i < seconds.size(); ++i) {
        // `snprintf` fixes two decimals here without touching the precision of the output stream,
        // which the other lines rely on. A stage "tiles" of 1.414 seconds adds "tiles 1.41 s". A
        // figure too long for the buffer is cut, not written past its end.
        std::snprintf(figure, sizeof figure, " %.2f s", seconds[i].second);
        line += (i == 0 ? " " : ", ") + seconds[i].first + figure;
    }
    out() << line << std::endl;
}

void Trace::skippedSidecar(const std::string& path, const std::string& why) const {
    problemStream() << "skipped sidecar " << printableName(path) << ": " << why << std::endl;
}

void Trace::sidecarYields(const std::string& lost, const std::string& kept,
                          cv::Point2d place) const {
    // The place is shown through `cvRound`, as whole numbers, since the message is about two
    // positions that meet only after rounding. The name that lost its place comes first, the one
    // that keeps it second.
    problemStream() << "sidecar " << printableName(lost) << " rounds to the place of "
                    << printableName(kept) << " (" << cvRound(place.x) << ", " << cvRound(place.y)
                    << "), which takes it over in the path map: the default method assembles "
                       "only that one"
                    << std::endl;
}

void Trace::cannotListDirectory(const std::string& dir, const std::string& why) const {
    problemStream() << "cannot list snapshot directory " << printableName(dir) << ": " << why
                    << std::endl;
}

void Trace::listingBrokeOff(const std::string& dir, const std::string& why) const {
    problemStream() << "listing of snapshot directory " << printableName(dir)
                    << " broke off: " << why << std::endl;
}

// This goes to the failure stream, not the problem stream, and ends without a flush, unlike
// `cannotAssemble`.
void Trace::noPositions() const { failureStream() << "No points detected, check path \n"; }

void Trace::skippedSnapshot(const std::string& snapshot, const std::string& why) const {
    problemStream() << "skipped snapshot " << printableName(snapshot) << ": " << why << std::endl;
}

void Trace::skippedPosition(cv::Point2d p, const std::string& why) const {
    problemStream() << "skipped position " << p.x << ", " << p.y << ": " << why << std::endl;
}

void Trace::cannotRegisterPair(const std::string& a, const std::string& b,
                               const std::string& why) const {
    problemStream() << "cannot register " << printableName(a) << " with " << printableName(b)
                    << ": " << why << std::endl;
}

void Trace::cannotAssemble(const std::string& problem) const {
    failureStream() << "cannot assemble the mosaic: " << problem << std::endl;
}

void Trace::cannotAssembleRefined(const std::string& problem) const {
    failureStream() << "cannot assemble the refined mosaic: " << problem << std::endl;
}

// The line is written untouched, without `printableName`, so whoever builds it must have made its
// file names printable, as `cannotWriteLine` does.
void Trace::problem(const std::string& line) const { problemStream() << line << std::endl; }

void Trace::runProblem(const std::string& line) const { failureStream() << line << std::endl; }

std::string outOfMemory(const std::string& why) { return "out of memory (" + why + ")"; }

std::string incompleteForMemory(int snapshots) {
    // The verb changes with the plural: 1 gives "1 snapshot was left out", 3 gives "3 snapshots
    // were left out".
    return "the mosaic is incomplete: " + std::to_string(snapshots) + " snapshot" +
           (snapshots == 1 ? " was" : "s were") + " left out for want of memory";
}

std::string cannotWriteLine(const std::string& file, const std::string& why) {
    return "cannot write " + printableName(file) + ": " + why;
}

std::string cannotRemoveStaleLine(const std::string& file, const std::string& why) {
    return "cannot remove " + printableName(file) + ", left by an earlier run: " + why;
}

namespace {
std::string outputDirName(const std::string& dir) {
    // An empty directory is replaced by "." before it is made printable, so the quotes are not
    // left around nothing. Both lock messages name the directory through this helper and so agree.
    return "'" + printableName(dir.empty() ? "." : dir) + "'";
}
}  // namespace

std::string outputDirInUseLine(const std::string& dir, long pid) {
    std::string line = "output directory " + outputDirName(dir) + " is in use by another run";
    // A negative `pid` is left out just like 0.
    if (pid > 0) line += " (process " + std::to_string(pid) + ")";
    return line;
}

std::string outputDirUnlockedLine(const std::string& dir, const std::string& why) {
    return "cannot lock output directory " + outputDirName(dir) + " against other runs: " + why +
           "; the run goes on without the lock";
}

std::string positionRecord(cv::Point2d p, const std::string& sidecarPath) {
    // The string stream is new, so numbers have its default six significant digits whatever the
    // console stream is set to: 123.4567 is recorded as 123.457. The record ends in a newline, so
    // records can be appended one after another.
    std::ostringstream record;
    record << "x: " << p.x << std::endl;
    record << "y: " << p.y << std::endl;
    record << sidecarPath << std::endl;
    return record.str();
}

namespace {

// The unit of a stage's steps; empty for a stage of one step.
const char* stepUnit(RunStage stage) {
    // The switch has no default, so a compiler that checks enum switches can point out a stage
    // added later. The empty result for the last two stages matters to `progressText`, which then
    // drops the count and the time left.
    switch (stage) {
    case RunStage::Catalogue: return "sidecars";
    case RunStage::Assembly: return "snapshots";
    case RunStage::Tiles: return "snapshots";
    case RunStage::Pairs: return "pairs";
    case RunStage::Outputs: return "files";
    case RunStage::Solve:
    case RunStage::Composition: break;
    }
    return "";
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// "1 sidecar", "2 sidecars".
std::string counted(int n, const std::string& one, const std::string& many) {
    // Zero takes the plural: "0 sidecars".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The lines every summary ends with: the mosaic, the outputs and the done line.
void closingLines(std::vector<std::string>& lines, const SummaryOutputs& o,
                  const std::string& done) {
    // The labels of the summary are padded to 11 characters, here and in `summaryLines`, so that
    // the values line up in one column. A new label needs the same width.
    lines.push_back("mosaic:    " + printableName(o.mosaicFile) + ", " +
                    std::to_string(o.mosaicCols) + " x " + std::to_string(o.mosaicRows) + " px");
    // A long list of logs is cut short: the directory tells where the rest are.
    constexpr size_t kNamesShown = 5;
    // The "." for an empty directory also keeps `dir` from being empty here, which `back()` on the
    // next line needs.
    std::string dir = o.outputDir.empty() ? "." : printableName(o.outputDir);
    // A slash is added only where none stands, so "out" and "out/" both show as "out/".
    if (dir.back() != '/') dir += '/';
    std::string names;
    // Seven files show as five names and " and 2 more"; exactly five show without that tail, and
    // none at all leaves empty brackets.
    for (size_t i = 0; i < o.files.size() && i < kNamesShown; ++i)
        names += (i ? ", " : "") + printableName(o.files[i]);
    if (o.files.size() > kNamesShown)
        names += " and " + std::to_string(o.files.size() - kNamesShown) + " more";
    lines.push_back("outputs:   " + dir + " (" + names + ")");
    if (!o.viewerPage.empty()) lines.push_back("viewer:    " + printableName(o.viewerPage));
    // The done line must stay last: the header promises that a summary ends with it.
    lines.push_back(done);
}

}  // namespace

std::string stageName(RunStage stage) {
    switch (stage) {
    case RunStage::Catalogue: return "catalogue";
    case RunStage::Assembly: return "assembly";
    case RunStage::Tiles: return "tiles";
    case RunStage::Pairs: return "pairs";
    case RunStage::Solve: return "solve";
    case RunStage::Composition: return "composition";
    case RunStage::Outputs: return "outputs";
    }
    return "";
}

std::string clockText(double seconds) {
    // Negative values, and NaN, fail the comparison and count as 0. For 3725.9 the total is 3725,
    // which splits into 1 hour, 62 % 60 = 2 minutes and 5 seconds: "1:02:05".
    const long total = seconds > 0 ? static_cast<long>(std::floor(seconds)) : 0;
    const long h = total / 3600, m = total / 60 % 60, s = total % 60;
    char text[32];
    // Minutes are padded to two digits only when hours stand before them: 65 seconds give "1:05",
    // not "01:05".
    if (h > 0)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", h, m, s);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", m, s);
    return text;
}

std::string progressText(const ProgressState& state, int columns) {
    constexpr int kBarCells = 24;
    const std::string unit = stepUnit(state.stage);
    std::string text = std::to_string(state.stageNumber) + "/" + std::to_string(state.stages) +
                       " " + stageName(state.stage);
    // Holding `done` to `total` keeps the bar within its cells, and keeps the unsigned `total -
    // done` below from wrapping round to a huge number. With an unknown total the count passes as
    // it is.
    const size_t done = state.total > 0 ? std::min(state.done, state.total) : state.done;
    std::string left;
    if (state.total == 0) {
        text += ": " + std::to_string(done) + " " + unit + ",";
    } else {
        // Integer division rounds down, so the last cell fills only when every step is done: 120
        // of 480 fills 6 of the 24 cells, 479 of 480 fills 23.
        const int filled = static_cast<int>(done * kBarCells / state.total);
        text += " [" + std::string(filled, '#') + std::string(kBarCells - filled, '-') + "]";
        // A stage without a unit keeps its bar but gets neither count nor time left, so `left`
        // stays empty and is skipped at the end.
        if (!unit.empty()) {
            text += " " + std::to_string(done) + "/" + std::to_string(state.total) + " " + unit + ",";
            // The remaining steps are taken to cost as much as those done so far: 120 of 480 steps
            // in 3 seconds leave 3 * 360 / 120 = 9, shown as "0:09". The check on `done` avoids a
            // division by zero. `stageSeconds` stands first so that the whole sum is done in
            // doubles.
            left = done > 0 ? clockText(state.stageSeconds * (state.total - done) / done)
                            : std::string("-:--");
        }
    }
    // Zero groups are shown; only a negative number hides this part.
    if (state.groups >= 0) text += " " + std::to_string(state.groups) + " groups,";
    text += " " + clockText(state.elapsedSeconds) + " elapsed";
    if (!left.empty()) text += ", " + left + " left";
    // The test comes before the cast, because a width of 0 or less would otherwise become a huge
    // unsigned number. At 80 columns 79 characters remain, and a width of 1 or less gives an empty
    // line. The cut falls on the end, so the time left goes first.
    const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
    return text.substr(0, room);
}

std::string doneLine(const GreedyFigures& f, const std::string& file, double seconds) {
    return "done: anchor " + std::to_string(f.anchors) + ", warped " + std::to_string(f.warped) +
           ", template " + std::to_string(f.templates) + ", singletons " +
           std::to_string(f.singletons) + ", skipped " + std::to_string(f.skipped) + " -> " +
           printableName(file) + " (" + secondsText(seconds) + ")";
}

std::string doneLine(const RefinedFigures& f, const std::string& file, double seconds) {
    // `dropped` is given whole here, outliers included; only the "pairs:" line splits it by cause.
    return "done: placed " + std::to_string(f.placed) + ", unpaired " +
           std::to_string(f.unpaired) + ", skipped " + std::to_string(f.skipped) + ", pairs " +
           std::to_string(f.accepted) + " accepted, " + std::to_string(f.dropped) + " dropped -> " +
           printableName(file) + " (" + secondsText(seconds) + ")";
}

std::string shardDoneLine(int shard, int shards, int share, int pairs, int fromCache, int measured,
                          const std::string& file, double seconds) {
    return "done: shard " + std::to_string(shard) + "/" + std::to_string(shards) + ", pairs " +
           std::to_string(share) + " of " + std::to_string(pairs) + ", " + std::to_string(fromCache) +
           " from the cache, " + std::to_string(measured) + " measured -> " + printableName(file) + " (" +
           secondsText(seconds) + ")";
}

std::vector<std::string> summaryLines(const GreedyFigures& f, const SummaryOutputs& o) {
    std::vector<std::string> lines;
    // Placed is the sum of the three ways to place a tile: 2 anchors, 30 by features and 5 by
    // template give "37 placed". Singletons and skipped snapshots are counted apart from it.
    // Skipped sidecars come from the outputs, not from the method's figures.
    lines.push_back("snapshots: " + std::to_string(f.anchors + f.warped + f.templates) +
                    " placed (" + counted(f.anchors, "anchor", "anchors") + ", " +
                    std::to_string(f.warped) + " by features, " + std::to_string(f.templates) +
                    " by edge template), " + counted(f.singletons, "singleton", "singletons") +
                    " only logged, " + std::to_string(f.skipped) + " skipped; " +
                    counted(o.sidecarsSkipped, "sidecar", "sidecars") + " skipped");
    closingLines(lines, o, doneLine(f, o.mosaicFile, o.seconds));
    return lines;
}

std::vector<std::string> summaryLines(const RefinedFigures& f, const SummaryOutputs& o) {
    std::vector<std::string> lines;
    // The unpaired snapshots are among the placed ones, so they stand in brackets and are not
    // added: 40 placed with 3 unpaired means 37 have an accepted pair.
    lines.push_back("snapshots: " + std::to_string(f.placed) + " placed (" +
                    std::to_string(f.unpaired) + " without an accepted pair), " +
                    std::to_string(f.skipped) + " skipped; " +
                    counted(o.sidecarsSkipped, "sidecar", "sidecars") + " skipped");
    lines.push_back("pairs:     " + pairCounts(f.accepted, f.dropped, f.outliers));
    closingLines(lines, o, doneLine(f, o.mosaicFile, o.seconds));
    return lines;
}

std::string viewerNotWrittenLine(const std::string& reason) { return "viewer not written: " + reason; }

std::string viewerNoOpenSeadragon(const std::string& dir, const std::string& sourceDir) {
    return "OpenSeadragon is not installed (" + printableName(dir) + " is missing); install it with 'npm ci' in " +
           printableName(sourceDir) + " (scripts/setup.sh does)";
}

std::string viewerBadDescription(int width, int height, double pixelsPerDegree) {
    // A stream is used instead of `std::to_string`, which would give the scale six decimals: 12.5
    // stays "12.5" and does not become "12.500000".
    std::ostringstream line;
    line << "the mosaic's description gives " << width << " x " << height << " pixels at " << pixelsPerDegree
         << " pixels per degree: it needs a size and a scale above 0 and finite depths";
    return line.str();
}

std::string viewerBadLayerId(const std::string& id) {
    // This only words the refusal. It tests nothing itself, so the rule it states has to match the
    // check of its caller.
    return "layer name '" + printableName(id) + "' is not letters, digits and '_' (or is 'mosaic')";
}

std::string viewerCannotReadImage(const std::string& file, const std::string& why) {
    return "cannot read " + printableName(file) + " (" + why + ")";
}

std::string viewerSizeMismatch(const std::string& file, int width, int height, int describedWidth,
                               int describedHeight) {
    std::ostringstream line;
    // The size found in the file comes first, the described one second. All four are plain ints,
    // so swapped arguments would compile and turn the message round.
    line << printableName(file) << " is " << width << " x " << height << " pixels, its description says "
         << describedWidth << " x " << describedHeight;
    return line.str();
}

std::string viewerCannotCut(const std::string& file, const std::string& why) {
    return "cannot cut " + printableName(file) + " into tiles (" + why + ")";
}

std::string viewerLayerLeftOut(const std::string& id, const std::string& file, const std::string& why) {
    // Unlike the reasons above, which go into `viewerNotWrittenLine`, this is a whole line of its
    // own: the viewer exists and lacks just this layer.
    return "viewer written without its " + printableName(id) + " layer: cannot use " + printableName(file) + " (" +
           why + ")";
}

}  // namespace unroll
