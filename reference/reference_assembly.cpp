/*
 * Paints a mosaic onto one shared canvas, one tile after another. planCanvas supplies the canvas
 * and its geometry, then run() walks the groups of neighbouring positions. A position with no
 * neighbours is only logged, while in a larger group the first usable tile becomes the anchor.
 * Later tiles are registered against the canvas window around their grid position, then either
 * warped or template matched and copied back. Since that window holds what earlier tiles painted,
 * the order of the tiles affects the result. A tile that fails is skipped and the run goes on.
 */
#include "reference_assembly.h"

#include <set>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

#include "common/console_text.h"
#include "common/stopwatch.h"
#include "mosaic/assembly.h"
#include "mosaic/canvas_geometry.h"
#include "mosaic/group_walk.h"
#include "mosaic/tile_preparation.h"
#include "mosaic/tile_steps.h"

namespace unroll {

namespace {

constexpr char kMatchesWindow[] = "matches";

// Serves a single run: the canvas is painted in place and the report's counts only grow. Apart
// from the canvas, the constructor's arguments are held by reference and must outlive the object.
class ReferenceRun {
public:
    ReferenceRun(const Catalogue& catalogue, const RunContext& context, const CanvasGeometry& g,
                 cv::Mat canvas, const RegistrationOptions& options, MosaicReport& report)
        : catalogue_(catalogue), context_(context), trace_(context.trace), g_(g),
          options_(options), report_(report), canvas_(std::move(canvas)) {}

    void run() {
        // Numbers only the groups that have tiles to assemble. Groups of 4, 1 and 3 positions give
        // numbers 0, none and 1, so the group logs are numbered without gaps.
        int groupNumber = 0;
        const cv::Point2d reach = neighbourReach(catalogue_.imgWidthDeg, catalogue_.imgHeightDeg);
        for (const std::vector<cv::Point2d>& group : walkGroups(catalogue_.points, reach)) {
            if (group.size() == 1) {
                singleton(group.front());
            } else {
                // The loop variable hides the method of the same name, hence the explicit this.
                this->group(group, groupNumber++);
            }
        }
        const std::string file = context_.outputPath(kResultFile);
        report_.resultFile = file;
        Lap lap;
        std::string why;
        const bool written = writePngWhole(file, canvas_, why);
        lap.to(report_.times.finalWrite);
        // Only a failure to write the final picture changes the report's status; the other files
        // go through unwritten(), which just traces the problem.
        if (!written) {
            report_.status = MosaicReport::Status::ResultNotWritten;
            report_.problem = cannotWriteLine(file, why);
            trace_.problem(report_.problem);
        }
    }

private:
    // The lookup uses rounded coordinates. Positions with x 206.0 and 206.5 and the same y share
    // one key, so both get the path stored last.
    std::string sidecarOf(cv::Point2d p) const { return pathOf(catalogue_.paths, p); }

    void singleton(cv::Point2d seed) {
        ++report_.singletons;
        if (context_.singletonObserver) context_.singletonObserver(seed);
        const std::string file = context_.outputPath(kSingletonsLog);
        std::string why;
        if (!appendWhole(file, positionRecord(seed, sidecarOf(seed)), why)) unwritten(file, why);
    }

    // Collects the group's log in memory and writes it once, after the last tile. A position is
    // logged before its tile is tried, so skipped tiles are listed too.
    void group(const std::vector<cv::Point2d>& group, int groupNumber) {
        ++report_.groups;
        const cv::Point spans = extentSpans(g_);
        trace_.groupSpans(spans.x, spans.y);
        std::string log;
        // Stays false until a tile is really placed: if the first snapshot cannot be read, the
        // second tile is tried as the anchor.
        bool anchorPlaced = false;
        for (const cv::Point2d& p : group) {
            log += positionRecord(p, sidecarOf(p));
            trace_.tilePosition(p);
            TilePlacement placement;
            placement.position = p;
            placement.groupNumber = groupNumber;
            placement.snapshot = snapshotPathFor(sidecarOf(p));
            trace_.tileFile(placement.snapshot);
            // An exception costs this tile only. The two specific types derive from
            // std::exception, so their handlers must stand before the general one.
            try {
                if (tile(placement, anchorPlaced)) anchorPlaced = true;
            } catch (const cv::Exception& error) {
                skip(placement, oneLine(error.what()));
            } catch (const std::bad_alloc&) {
                skip(placement, "out of memory");
            } catch (const std::exception& error) {
                skip(placement, oneLine(error.what()));
            }
            // Called for skipped tiles as well, with the placement filled in as far as the tile
            // got. It stands outside the try block, so an observer's exception is not taken for a
            // tile failure.
            if (context_.tileObserver) context_.tileObserver(placement);
        }
        const std::string file = context_.outputPath(groupLogName(groupNumber));
        std::string why;
        if (!replaceWhole(file, log, why)) unwritten(file, why);
        // These are running totals for the whole run, not counts for this group.
        trace_.groupDone(report_.rois, report_.placedImgs, report_.tempMatches);
        if (context_.groupObserver) context_.groupObserver(groupNumber, group.size());
    }

    // Returns true when the tile was placed as the group's anchor.
    bool tile(TilePlacement& placement, bool anchorPlaced) {
        Lap lap;
        std::string unreadable;
        const cv::Mat image = readSnapshot(placement.snapshot, unreadable);
        trace_.tileSize(g_.tileW, g_.tileH);
        if (image.empty()) {
            skip(placement, unreadable);
            return false;
        }
        const cv::Mat tile = prepareTile(image, {g_.tileW, g_.tileH});
        lap.to(report_.times.readPrepare);
        const cv::Point grid = gridPosition(g_, placement.position);
        placement.grid = grid;
        trace_.tileGrid(cv::typeToString(tile.type()), g_.minX, g_.minY, grid.y);
        if (!anchorPlaced) {
            trace_.anchorAttempt(catalogue_.imgHeightDeg);
            // An anchor may hang over the edge. A tile 200 wide at x = -50 still has 150 columns
            // inside and is accepted if its rows overlap too.
            if (clipToCanvas({grid.x, grid.y, tile.cols, tile.rows}, canvas_.size()).empty()) {
                skip(placement, "its tile at " + std::to_string(grid.x) + ", " +
                                    std::to_string(grid.y) + " lies wholly outside the canvas");
                return false;
            }
            ++report_.placedImgs;
            trace_.anchorPlaced(grid, tile.size());
            Lap blending;
            placeAnchor(canvas_, tile, grid);
            blending.to(report_.times.blending);
            placement.path = TilePlacement::Path::Anchor;
            return true;
        }
        const cv::Rect window = roiWindow(g_, grid);
        placement.window = window;
        trace_.roiAttempt();
        if (window.width <= 0 || window.height <= 0) {
            skip(placement, "its window around " + std::to_string(grid.x) + ", " +
                                std::to_string(grid.y) + " has no pixels on the canvas");
            return false;
        }
        // A view that shares the canvas's pixels, not a copy, so registration sees what earlier
        // tiles painted there.
        const cv::Mat roi = canvas_(window);
        const Registration registration = registerTile(roi, tile);
        if (registration.warp) {
            Lap blending;
            const cv::Mat blended =
                warpBlendAndTell(roi, tile, registration.affineModel, trace_, context_.display);
            ++report_.rois;
            // The temporary header shares the canvas's pixels, so copying into it paints the
            // canvas. The blended picture must have the window's size and type.
            blended.copyTo(canvas_(window));
            blending.to(report_.times.blending);
            // Requests are counted before the write and files after it succeeds, so the difference
            // is the number of failed writes.
            ++report_.times.intermediateRequests;
            const std::string file = context_.outputPath(kWarpedCanvasFile);
            std::string why;
            if (writePngWhole(file, canvas_, why))
                ++report_.times.intermediateFiles;
            else
                unwritten(file, why);
            blending.to(report_.times.intermediateWrite);
            context_.display.closeAll();
            placement.path = TilePlacement::Path::Warped;
            placement.affineModel = registration.affineModel;
            return false;
        }
        // Template matching slides the tile inside the window, so the tile must fit both ways. A
        // window cut to 150 x 300 cannot take a 200 x 200 tile. The warp route above does not need
        // this.
        if (window.width < tile.cols || window.height < tile.rows) {
            skip(placement, "its window of " + std::to_string(window.width) + " x " +
                                std::to_string(window.height) +
                                " pixels is smaller than the tile; left unplaced");
            return false;
        }
        Lap blending;
        const TemplateBlend blended = templateBlendAndTell(roi, tile, trace_);
        ++report_.tempMatches;
        blended.window.copyTo(canvas_(window));
        blending.to(report_.times.blending);
        placement.path = TilePlacement::Path::Template;
        placement.matchLoc = blended.matchLoc;
        return false;
    }

    // Matches window descriptors (query) to tile descriptors (train), keeps the distinct ones and
    // estimates a model that maps tile coordinates to window coordinates.
    Registration registerTile(const cv::Mat& roi, const cv::Mat& tile) {
        Lap lap;
        const cv::Ptr<cv::SIFT> sift = createDetector(options_.sift);
        std::vector<cv::KeyPoint> roiKeypoints, imgKeypoints;
        cv::Mat roiDescriptors, imgDescriptors;
        sift->detect(roi, roiKeypoints, cv::noArray());
        sift->detect(tile, imgKeypoints, cv::noArray());
        trace_.windowDescribed(cv::typeToString(roi.type()));
        // compute may drop key points it cannot describe. Match indices therefore refer to these
        // vectors as they stand after the call, not as detect left them.
        sift->compute(roi, roiKeypoints, roiDescriptors);
        sift->compute(tile, imgKeypoints, imgDescriptors);
        lap.to(report_.times.features);

        std::vector<std::vector<cv::DMatch>> knnMatches;
        // Two train descriptors at least, or no entry could hold two matches.
        if (!roiDescriptors.empty() && imgDescriptors.rows >= 2) {
            cv::FlannBasedMatcher matcher(
                cv::makePtr<cv::flann::KDTreeIndexParams>(options_.flannTrees),
                cv::makePtr<cv::flann::SearchParams>(options_.flannChecks, options_.flannEps,
                                                     options_.flannSorted));
            matcher.knnMatch(roiDescriptors, imgDescriptors, knnMatches, 2, cv::noArray(), false);
        }
        // Draws the matches before the ratio test, and only when something will be displayed.
        if (context_.display.shows()) {
            cv::Mat picture;
            cv::drawMatches(roi, roiKeypoints, tile, imgKeypoints, knnMatches, picture,
                            cv::Scalar::all(-1), cv::Scalar::all(-1),
                            std::vector<std::vector<char>>(), cv::DrawMatchesFlags::DEFAULT);
            context_.display.namedWindow(kMatchesWindow);
            context_.display.show(kMatchesWindow, picture);
        }
        trace_.matchesFound();
        Registration result;
        for (const std::vector<cv::DMatch>& entry : knnMatches) {
            // Keeps a match only if it is clearly nearer than the runner-up. With a ratio of 0.7
            // and a second distance of 100, a first distance of 60 passes (70 > 60) and 75 does
            // not. Two equal zero distances fail as well.
            if (entry.size() < 2 || !(entry[1].distance * options_.ratio > entry[0].distance))
                continue;
            result.goodMatches.push_back(entry[0]);
            trace_.goodMatch(entry[0].distance);
        }
        lap.to(report_.times.matching);

        std::vector<cv::Point2d> imgPoints, roiPoints;
        for (const cv::DMatch& m : result.goodMatches) {
            // trainIdx belongs to the tile and queryIdx to the window because of the argument
            // order in knnMatch. Both vectors must grow together, since the estimate pairs them by
            // index.
            imgPoints.push_back(roundedPosition(imgKeypoints[m.trainIdx].pt));
            roiPoints.push_back(roundedPosition(roiKeypoints[m.queryIdx].pt));
        }
        // With too few matches the model stays empty. The estimate can also come back empty, so
        // the routing below gets both the count and the model.
        if (result.goodMatches.size() >= options_.minGoodMatches) {
            result.affineModel = cv::estimateAffinePartial2D(
                cv::Mat(imgPoints), cv::Mat(roiPoints), cv::noArray(), cv::RANSAC,
                options_.ransacThreshold, options_.ransacMaxIters, options_.ransacConfidence,
                options_.refineIters);
        }
        result.warp = routesToWarp(result.goodMatches.size(), result.affineModel, options_);
        lap.to(report_.times.estimation);
        return result;
    }

    void skip(TilePlacement& placement, const std::string& why) {
        ++report_.skipped;
        placement.path = TilePlacement::Path::Skipped;
        trace_.skippedSnapshot(placement.snapshot, why);
    }

    void unwritten(const std::string& file, const std::string& why) {
        // insert reports true only for a new path, so a file that fails after every warped tile
        // gives one problem line.
        if (unwritten_.insert(file).second) trace_.problem(cannotWriteLine(file, why));
    }

    const Catalogue& catalogue_;
    const RunContext& context_;
    const Trace& trace_;
    const CanvasGeometry& g_;
    const RegistrationOptions& options_;
    MosaicReport& report_;
    cv::Mat canvas_;
    std::set<std::string> unwritten_;
};

}  // namespace

MosaicReport referenceAssembly(const Catalogue& catalogue, const RunContext& context, int tileW,
                               int tileH, const RegistrationOptions& options) {
    Lap whole;
    MosaicReport report;
    PlannedCanvas planned = planCanvas(catalogue, tileW, tileH, context, report);
    // Without a canvas the report goes back as planCanvas left it, before the generator is
    // touched.
    if (planned.canvas.empty()) return report;
    // A reference to the calling thread's own generator, so setting its state affects later OpenCV
    // draws on this thread.
    cv::RNG& rng = cv::theRNG();
    const uint64_t saved = rng.state;
    rng.state = options.generatorSeed;
    // The run keeps a reference to planned.geometry, which stays valid because only the canvas
    // member is moved out.
    ReferenceRun(catalogue, context, planned.geometry, std::move(planned.canvas), options, report)
        .run();
    rng.state = saved;
    whole.to(report.times.total);
    return report;
}

}  // namespace unroll
