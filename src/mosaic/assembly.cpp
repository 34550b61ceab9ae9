// The mosaic assembly: canvas set-up, the group walk, tile handling and the outputs.
#include "mosaic/assembly.h"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/console_text.h"
#include "common/stopwatch.h"
#include "mosaic/blending.h"
#include "mosaic/canvas_geometry.h"
#include "mosaic/group_walk.h"
#include "mosaic/intermediate_canvas.h"
#include "mosaic/reused_buffers.h"
#include "mosaic/tile_preparation.h"
#include "mosaic/tile_steps.h"

namespace unroll {

namespace {

// A tile read and prepared ahead of its turn, and described. A library error leaves it
// NotDone (or not described), and that part is then done again in the tile's turn,
// where its error is reported as usual.
struct TileAhead {
    enum class State { NotDone, Unreadable, Prepared };
    State state = State::NotDone;
    std::string unreadable;  // why the snapshot could not be read
    cv::Mat tile;
    bool described = false;
    ImageFeatures features;
};

// The work for the next tile of a group, on a thread of its own, in two parts:
//  1. reading, preparing and describing the tile. These calls spread over OpenCV's
//     worker threads; OpenCV runs a parallel loop that starts while another thread's
//     is running on the calling thread alone, so this part is started only once the
//     current tile's heavy parallel calls are over, and the next tile's window is not
//     described before it has ended;
//  2. building the index of the tile's descriptors (one thread, no parallel loops) from
//     the generator state the tile's search will start from; this overlaps the
//     description of the next window.
class TileJob {
public:
    // May throw std::system_error when no thread can be started.
    TileJob(std::string snapshot, cv::Size size, uint64_t rngState,
            const RegistrationOptions& options)
        : options_(options), preparedFuture_(prepared_.get_future()) {
        thread_ = std::thread([this, snapshot = std::move(snapshot), size, rngState] {
            run(snapshot, size, rngState);
        });
    }
    ~TileJob() {
        if (thread_.joinable()) thread_.join();
    }
    TileJob(const TileJob&) = delete;
    TileJob& operator=(const TileJob&) = delete;

    // Waits for part 1.
    const TileAhead& prepared() {
        if (preparedFuture_.valid()) preparedFuture_.get();
        return tile_;
    }
    // Waits for part 2; null when no index was built.
    const TileIndex* index() {
        prepared();
        if (thread_.joinable()) thread_.join();
        return index_.index ? &index_ : nullptr;
    }

private:
    void run(const std::string& snapshot, cv::Size size, uint64_t rngState) {
        try {
            const cv::Mat image = readSnapshot(snapshot, tile_.unreadable);
            if (image.empty()) {
                tile_.state = TileAhead::State::Unreadable;
            } else {
                tile_.tile = prepareTile(image, size);
                tile_.state = TileAhead::State::Prepared;
            }
        } catch (...) {
            tile_ = TileAhead{};
        }
        if (tile_.state == TileAhead::State::Prepared && memoryToDescribe(tile_.tile.total())) {
            try {
                tile_.features = detectAndDescribe(createDetector(options_.sift), tile_.tile);
                tile_.described = true;
            } catch (...) {
                tile_.features = ImageFeatures{};
            }
        }
        prepared_.set_value();
        if (!tile_.described || tile_.features.descriptors.rows < 2) return;
        try {
            index_ = buildTileIndex(tile_.features.descriptors, rngState, options_);
        } catch (...) {
            index_ = TileIndex{};
        }
    }

    const RegistrationOptions options_;
    TileAhead tile_;
    TileIndex index_;
    std::promise<void> prepared_;
    std::future<void> preparedFuture_;
    std::thread thread_;
};

// Everything one call of the assembly owns.
class Assembly {
public:
    Assembly(const Catalogue& catalogue, const RunContext& context, const CanvasGeometry& geometry,
             cv::Mat canvas, const RegistrationOptions& registration, MosaicReport& report)
        : catalogue_(catalogue), context_(context), trace_(context.trace), g_(geometry),
          registration_(registration), report_(report), rngState_(registration.generatorSeed),
          canvas_(std::move(canvas)), warpedCanvas_(context.outputPath(kWarpedCanvasFile)) {}

    void walk();
    void writeResult();

private:
    void recordSingleton(cv::Point2d seed);
    void handleGroup(const std::vector<cv::Point2d>& group, int groupNumber);
    // Returns true when the tile was placed as the group's anchor.
    bool handleTile(TilePlacement& placement, bool anchorPlaced, TileJob* job,
                    const std::function<void()>& searched);
    bool placeAnchorTile(const cv::Mat& tile, TilePlacement& placement);
    void handleFurtherTile(const cv::Mat& tile, TileJob* job, const std::function<void()>& searched,
                           TilePlacement& placement);
    void afterWarpedTile();
    // Observers may look at the files: those written in the background are put in place
    // before one is told anything.
    void beforeObserver();
    void reportBackgroundFailures();
    // Once the result is in place: an earlier run's group logs beyond this run's groups,
    // and its "AAAAAAA.png" when this run warped no tile, are removed, so that the
    // directory holds this run's outputs only (and the appended "singletons.log").
    void removeStaleOutputs();
    // `memory`: the snapshot was lost for want of memory (or of a thread), not for a fault
    // of its own; the mosaic is then incomplete.
    void skip(TilePlacement& placement, const std::string& why, bool memory = false);
    // One line per file that could not be written, the first time only.
    void reportUnwritten(const std::string& file, const std::string& why);
    std::string sidecarOf(cv::Point2d p) const { return pathOf(catalogue_.paths, p); }

    const Catalogue& catalogue_;
    const RunContext& context_;
    const Trace& trace_;
    const CanvasGeometry g_;
    const RegistrationOptions& registration_;
    MosaicReport& report_;
    AssemblyTimes& times_ = report_.times;
    // The state of the generator the k-d trees and the match pictures draw on.
    uint64_t rngState_;
    cv::Mat canvas_;
    std::set<std::string> unwritten_;
    IntermediateCanvas warpedCanvas_;
};

void Assembly::walk() {
    int groupNumber = 0;
    const cv::Point2d reach = neighbourReach(catalogue_.imgWidthDeg, catalogue_.imgHeightDeg);
    for (const std::vector<cv::Point2d>& group : walkGroups(catalogue_.points, reach)) {
        if (group.size() == 1)
            recordSingleton(group.front());
        else
            handleGroup(group, groupNumber++);
    }
}

void Assembly::recordSingleton(cv::Point2d seed) {
    ++report_.singletons;
    if (context_.singletonObserver) {
        beforeObserver();
        context_.singletonObserver(seed);
    }
    const std::string file = context_.outputPath(kSingletonsLog);
    std::string why;
    if (!appendWhole(file, positionRecord(seed, sidecarOf(seed)), why)) reportUnwritten(file, why);
    context_.stepDone();
}

void Assembly::handleGroup(const std::vector<cv::Point2d>& group, int groupNumber) {
    ++report_.groups;
    const cv::Point spans = extentSpans(g_);
    trace_.groupSpans(spans.x, spans.y);

    // The log is put in place whole when the group ends.
    std::string log;
    // The first tile that can be read becomes the group's anchor.
    bool anchorPlaced = false;
    // The work for tile i + 1 starts once tile i's search is done (or its handling,
    // when it is not registered). Without a thread it is done in the tile's turn.
    std::unique_ptr<TileJob> job, nextJob;
    const cv::Size tileSize(g_.tileW, g_.tileH);
    size_t current = 0;
    const std::function<void()> startNext = [&] {
        const size_t next = current + 1;
        if (nextJob || next >= group.size()) return;
        try {
            nextJob = std::make_unique<TileJob>(snapshotPathFor(sidecarOf(group[next])), tileSize,
                                                rngState_, registration_);
        } catch (const std::system_error&) {
            nextJob.reset();
        }
    };
    for (size_t i = 0; i < group.size(); ++i) {
        const cv::Point2d p = group[i];
        current = i;
        job = std::move(nextJob);
        log += positionRecord(p, sidecarOf(p));
        trace_.tilePosition(p);
        TilePlacement placement;
        placement.position = p;
        placement.groupNumber = groupNumber;
        if (handleTile(placement, anchorPlaced, job.get(), startNext)) anchorPlaced = true;
        startNext();
        if (context_.tileObserver) {
            beforeObserver();
            context_.tileObserver(placement);
        }
        context_.stepDone();
    }
    const std::string file = context_.outputPath(groupLogName(groupNumber));
    std::string why;
    if (!replaceWhole(file, log, why)) reportUnwritten(file, why);
    trace_.groupDone(report_.rois, report_.placedImgs, report_.tempMatches);
    if (context_.groupObserver) {
        beforeObserver();
        context_.groupObserver(groupNumber, group.size());
    }
}

bool Assembly::handleTile(TilePlacement& placement, bool anchorPlaced, TileJob* job,
                          const std::function<void()>& searched) {
    const cv::Point2d p = placement.position;
    placement.snapshot = snapshotPathFor(sidecarOf(p));
    trace_.tileFile(placement.snapshot);
    try {
        Lap lap;
        cv::Mat tile;
        const TileAhead* ahead = job != nullptr ? &job->prepared() : nullptr;
        const TileAhead::State state = ahead != nullptr ? ahead->state : TileAhead::State::NotDone;
        if (state == TileAhead::State::Unreadable) {
            trace_.tileSize(g_.tileW, g_.tileH);
            skip(placement, ahead->unreadable);
            return false;
        }
        if (state == TileAhead::State::Prepared) {
            trace_.tileSize(g_.tileW, g_.tileH);
            tile = ahead->tile;
        } else {
            job = nullptr;
            std::string unreadable;
            const cv::Mat image = readSnapshot(placement.snapshot, unreadable);
            trace_.tileSize(g_.tileW, g_.tileH);
            if (image.empty()) {
                skip(placement, unreadable);
                return false;
            }
            tile = prepareTile(image, {g_.tileW, g_.tileH});
        }
        lap.to(times_.readPrepare);
        placement.grid = gridPosition(g_, p);
        trace_.tileGrid(cv::typeToString(tile.type()), g_.minX, g_.minY, placement.grid.y);
        if (!anchorPlaced) return placeAnchorTile(tile, placement);
        handleFurtherTile(tile, job, searched, placement);
    } catch (const cv::Exception& error) {
        const bool memory = error.code == cv::Error::StsNoMem;
        skip(placement, memory ? outOfMemory(oneLine(error.what())) : oneLine(error.what()), memory);
    } catch (const std::bad_alloc&) {
        skip(placement, "out of memory", true);
    } catch (const std::system_error& error) {
        // A resource the system would not give: memory, or a thread.
        const bool memory = error.code() == std::errc::not_enough_memory ||
                            error.code() == std::errc::resource_unavailable_try_again;
        skip(placement, memory ? outOfMemory(oneLine(error.what())) : oneLine(error.what()), memory);
    } catch (const std::exception& error) {
        // The libraries also throw standard errors (SIFT on a tile of a pixel or two).
        skip(placement, oneLine(error.what()));
    }
    return false;
}

bool Assembly::placeAnchorTile(const cv::Mat& tile, TilePlacement& placement) {
    const cv::Point grid = placement.grid;
    trace_.anchorAttempt(catalogue_.imgHeightDeg);
    if (clipToCanvas({grid.x, grid.y, tile.cols, tile.rows}, canvas_.size()).empty()) {
        skip(placement, "its tile at " + std::to_string(grid.x) + ", " + std::to_string(grid.y) +
                           " lies wholly outside the canvas");
        return false;
    }
    ++report_.placedImgs;
    trace_.anchorPlaced(grid, tile.size());
    warpedCanvas_.beforeChange(canvas_);
    Lap lap;
    placeAnchor(canvas_, tile, grid);
    lap.to(times_.blending);
    placement.path = TilePlacement::Path::Anchor;
    return true;
}

void Assembly::handleFurtherTile(const cv::Mat& tile, TileJob* job,
                                 const std::function<void()>& searched, TilePlacement& placement) {
    const cv::Point grid = placement.grid;
    const cv::Rect window = roiWindow(g_, grid);
    placement.window = window;
    trace_.roiAttempt();
    if (window.width <= 0 || window.height <= 0) {
        skip(placement, "its window around " + std::to_string(grid.x) + ", " +
                           std::to_string(grid.y) + " has no pixels on the canvas");
        return;
    }
    const cv::Mat roi = canvas_(window);
    const bool described = job != nullptr && job->prepared().described;
    const double toDescribe = static_cast<double>(roi.total()) + (described ? 0.0 : tile.total());
    if (!memoryToDescribe(toDescribe)) {
        skip(placement,
             outOfMemory("describing a window of " + std::to_string(window.width) + " x " +
                         std::to_string(window.height) + " pixels needs about " +
                         std::to_string(static_cast<long long>(toDescribe * kSiftBytesPerPixel)) +
                         " bytes"),
             true);
        return;
    }
    // The tile's features and index from its job when it made them, otherwise made here.
    const ImageFeatures* tileFeatures = nullptr;
    ImageFeatures ownFeatures;
    if (described) {
        tileFeatures = &job->prepared().features;
    } else {
        Lap lap;
        ownFeatures = detectAndDescribe(createDetector(registration_.sift), tile);
        tileFeatures = &ownFeatures;
        lap.to(times_.features);
        job = nullptr;
    }
    std::function<const TileIndex*()> aheadIndex;
    if (job != nullptr) aheadIndex = [job] { return job->index(); };
    const Registration registration =
        registerAndTell(roi, tile, *tileFeatures, aheadIndex, rngState_, registration_, trace_,
                        context_.display, searched, &times_);
    if (registration.warp) {
        Lap lap;
        const cv::Mat blended =
            warpBlendAndTell(roi, tile, registration.affineModel, trace_, context_.display);
        ++report_.rois;
        blended.copyTo(canvas_(window));
        lap.to(times_.blending);
        afterWarpedTile();
        context_.display.closeAll();
        placement.path = TilePlacement::Path::Warped;
        placement.affineModel = registration.affineModel;
        return;
    }
    // The template must fit inside the window; a window cut smaller at the canvas edge
    // leaves the canvas as it is.
    if (window.width < tile.cols || window.height < tile.rows) {
        skip(placement, "its window of " + std::to_string(window.width) + " x " +
                           std::to_string(window.height) +
                           " pixels is smaller than the tile; left unplaced");
        return;
    }
    Lap lap;
    const TemplateBlend blended = templateBlendAndTell(roi, tile, trace_);
    ++report_.tempMatches;
    warpedCanvas_.beforeChange(canvas_);
    blended.window.copyTo(canvas_(window));
    lap.to(times_.blending);
    placement.path = TilePlacement::Path::Template;
    placement.matchLoc = blended.matchLoc;
}

void Assembly::afterWarpedTile() {
    ++times_.intermediateRequests;
    Lap lap;
    const std::string& file = warpedCanvas_.file();
    std::string why;
    // A directory that takes no new file is reported here, at the tile, as a write on
    // the spot would report it; the writer's own failures come at the next tile.
    if (!canCreateBeside(file, why)) reportUnwritten(file, why);
    warpedCanvas_.warped(canvas_);
    reportBackgroundFailures();
    lap.to(times_.intermediateWrite);
}

void Assembly::beforeObserver() {
    Lap lap;
    warpedCanvas_.settle(canvas_);
    reportBackgroundFailures();
    lap.to(times_.intermediateWrite);
}

void Assembly::reportBackgroundFailures() {
    for (const std::string& why : warpedCanvas_.takeFailures())
        reportUnwritten(warpedCanvas_.file(), why);
}

void Assembly::skip(TilePlacement& placement, const std::string& why, bool memory) {
    ++report_.skipped;
    if (memory) ++report_.skippedForMemory;
    placement.path = TilePlacement::Path::Skipped;
    trace_.skippedSnapshot(placement.snapshot, why);
}

void Assembly::reportUnwritten(const std::string& file, const std::string& why) {
    if (unwritten_.insert(file).second) trace_.problem(cannotWriteLine(file, why));
}

void Assembly::removeStaleOutputs() {
    std::vector<std::string> stale;
    // The group logs past this run's groups, as far as they run on from it.
    for (int n = report_.groups;; ++n) {
        const std::string log = context_.outputPath(groupLogName(n));
        std::error_code ec;
        if (!std::filesystem::is_regular_file(log, ec)) break;
        stale.push_back(log);
    }
    if (times_.intermediateRequests == 0) {
        const std::string& canvas = warpedCanvas_.file();
        std::error_code ec;
        if (std::filesystem::is_regular_file(canvas, ec)) stale.push_back(canvas);
    }
    for (const std::string& file : stale) {
        std::error_code ec;
        if (!std::filesystem::remove(file, ec) && ec)
            trace_.problem(cannotRemoveStaleLine(file, ec.message()));
    }
}

void Assembly::writeResult() {
    Lap lap;
    const std::string file = context_.outputPath(kResultFile);
    report_.resultFile = file;
    std::string why;
    // The result is encoded while the writer finishes the newest "AAAAAAA.png"; its
    // failures are reported first, as they would have been during the walk.
    std::vector<unsigned char> png;
    const bool encoded = encodePng(canvas_, png, why);
    warpedCanvas_.finish(canvas_);
    reportBackgroundFailures();
    times_.intermediateFiles += warpedCanvas_.filesWritten();
    times_.backgroundWrite += warpedCanvas_.busySeconds();
    const bool written = encoded && replaceWholeBytes(file, png, why);
    lap.to(times_.finalWrite);
    if (written) removeStaleOutputs();
    if (!written) {
        report_.status = MosaicReport::Status::ResultNotWritten;
        report_.problem = cannotWriteLine(file, why);
        trace_.runProblem(report_.problem);
    } else if (report_.skippedForMemory > 0) {
        report_.status = MosaicReport::Status::Incomplete;
        report_.problem = incompleteForMemory(report_.skippedForMemory);
        trace_.runProblem(report_.problem);
    }
}

}  // namespace

PlannedCanvas planCanvas(const Catalogue& catalogue, int tileW, int tileH,
                         const RunContext& context, MosaicReport& report) {
    PlannedCanvas planned;
    const Trace& trace = context.trace;
    const std::string overwritten = outputThatIsASnapshot(
        catalogue, {context.outputPath(kResultFile), context.outputPath(kWarpedCanvasFile)});
    if (!overwritten.empty()) {
        report.status = MosaicReport::Status::Refused;
        report.problem = overwritten + ": an input is never overwritten";
        trace.cannotAssemble(report.problem);
        return planned;
    }
    const GeometryOutcome geometry =
        computeCanvasGeometry(tileW, tileH, surveyExtents(catalogue.points),
                              catalogue.imgWidthDeg, catalogue.imgHeightDeg);
    if (!geometry.ok) {
        report.status = MosaicReport::Status::NoCanvas;
        report.problem = geometry.problem;
        trace.cannotAssemble(report.problem);
        return planned;
    }
    planned.geometry = geometry.geometry;
    report.canvasCols = planned.geometry.canvasCols;
    report.canvasRows = planned.geometry.canvasRows;
    try {
        planned.canvas = freshCanvas(planned.geometry);
    } catch (const std::exception& error) {
        report.status = MosaicReport::Status::NoCanvas;
        report.problem = "cannot allocate a canvas of " +
                         std::to_string(planned.geometry.canvasRows) + " x " +
                         std::to_string(planned.geometry.canvasCols) + " pixels (" +
                         oneLine(error.what()) + ")";
        trace.cannotAssemble(report.problem);
    }
    return planned;
}

MosaicReport assembleMosaic(const Catalogue& catalogue, const RunContext& context, int tileW,
                            int tileH, const RegistrationOptions& registration) {
    Lap whole;
    MosaicReport report;
    {
        const ReusedBuffers buffers;
        PlannedCanvas planned = planCanvas(catalogue, tileW, tileH, context, report);
        if (!planned.canvas.empty()) {
            Assembly assembly(catalogue, context, planned.geometry, std::move(planned.canvas),
                              registration, report);
            context.beginStage(RunStage::Assembly, catalogue.points.size());
            assembly.walk();
            context.beginStage(RunStage::Outputs, 1);
            assembly.writeResult();
            context.stepDone();
        }
        report.times.buffersReused = ReusedBuffers::reused();
        report.times.buffersFresh = ReusedBuffers::fresh();
    }
    whole.to(report.times.total);
    return report;
}

}  // namespace unroll
