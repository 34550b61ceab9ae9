// Every fixed console line of the system.
#include "common/trace.h"

#include <iostream>
#include <sstream>

#include "common/console_text.h"

namespace unroll {

Trace::Trace() : out_(&std::cout) {}

void Trace::sidecarRead() const { out() << "ZOTH IM GONNA DIVIDE AAAAAAAH FUCK \n"; }

void Trace::pathEntry(const std::string& sidecarPath, cv::Point2d key) const {
    out() << "path: " << sidecarPath << "; \n";
    out() << "x: " << key.x << "; \n";
    out() << "y: " << key.y << "; \n";
}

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

void Trace::refinePairs(int accepted, int dropped, int outliers) const {
    out() << "pairs: " << accepted << " accepted, " << dropped << " dropped (" << dropped - outliers
          << " by registration, " << outliers << " as outliers of the solve)" << std::endl;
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
    out() << "refine: held at most " << heldSnapshots << " prepared snapshots ("
          << std::lround(heldBytes / (1 << 20)) << " MiB) at once; composed in " << bands
          << " bands of " << bandRows << " rows" << std::endl;
}

void Trace::refineTables(const std::string& positionsFile, const std::string& pairsFile) const {
    out() << "refine: positions in " << printableName(positionsFile) << ", pairs in "
          << printableName(pairsFile) << std::endl;
}

void Trace::skippedSidecar(const std::string& path, const std::string& why) const {
    problemStream() << "skipped sidecar " << printableName(path) << ": " << why << std::endl;
}

void Trace::sidecarYields(const std::string& lost, const std::string& kept,
                          cv::Point2d place) const {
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

void Trace::noPositions() const { problemStream() << "No points detected, check path \n"; }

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
    problemStream() << "cannot assemble the mosaic: " << problem << std::endl;
}

void Trace::cannotAssembleRefined(const std::string& problem) const {
    problemStream() << "cannot assemble the refined mosaic: " << problem << std::endl;
}

void Trace::problem(const std::string& line) const { problemStream() << line << std::endl; }

std::string outOfMemory(const std::string& why) { return "out of memory (" + why + ")"; }

std::string incompleteForMemory(int snapshots) {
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
    return "'" + printableName(dir.empty() ? "." : dir) + "'";
}
}  // namespace

std::string outputDirInUseLine(const std::string& dir, long pid) {
    std::string line = "output directory " + outputDirName(dir) + " is in use by another run";
    if (pid > 0) line += " (process " + std::to_string(pid) + ")";
    return line;
}

std::string outputDirUnlockedLine(const std::string& dir, const std::string& why) {
    return "cannot lock output directory " + outputDirName(dir) + " against other runs: " + why +
           "; the run goes on without the lock";
}

std::string positionRecord(cv::Point2d p, const std::string& sidecarPath) {
    std::ostringstream record;
    record << "x: " << p.x << std::endl;
    record << "y: " << p.y << std::endl;
    record << sidecarPath << std::endl;
    return record.str();
}

}  // namespace unroll
