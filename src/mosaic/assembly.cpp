// The mosaic assembly: canvas set-up, the group walk, tile handling and the outputs.
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <ostream>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "catalogue/console_text.h"
#include "catalogue/point_base.h"
#include "mosaic/assembly_method.h"
#include "mosaic/blending.h"
#include "mosaic/canvas_geometry.h"
#include "mosaic/conversions.h"
#include "mosaic/latest_png_writer.h"
#include "mosaic/registration.h"
#include "mosaic/reused_buffers.h"
#include "mosaic/run_files.h"
#include "mosaic/tile_preparation.h"

namespace {

constexpr char kResultFile[] = "result0GIOJSDFI.png";
constexpr char kSingletonsLog[] = "singletons.log";
constexpr char kWarpedCanvasFile[] = "AAAAAAA.png";

// The grey square outline drawn on the fresh canvas.
struct CanvasMark {
    cv::Point from{3, 3};
    cv::Point to{15, 15};
    cv::Scalar colour{128, 128, 0, 0};
    int thickness = 2;
    int lineType = 2;
    int shift = 0;
};

// Seconds since the previous lap (or since construction), added to a stage.
class Lap {
public:
    void to(double& stage) {
        const auto now = std::chrono::steady_clock::now();
        stage += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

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
//  2. building the index of the tile's descriptors (one thread, no parallel loops),
//     from the state the driving thread's generator had when the job was started;
//     this overlaps the description of the next window.
class TileJob {
public:
    TileJob(std::string snapshot, cv::Size size, bool buildIndex, uint64_t rngState)
        : preparedFuture_(prepared_.get_future()) {
        thread_ = std::thread([this, snapshot = std::move(snapshot), size, buildIndex, rngState] {
            run(snapshot, size, buildIndex, rngState);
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
    void run(const std::string& snapshot, cv::Size size, bool buildIndex, uint64_t rngState) {
        const RegistrationOptions options;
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
        if (tile_.state == TileAhead::State::Prepared) {
            try {
                tile_.features = detectAndDescribe(createDetector(options), tile_.tile);
                tile_.described = true;
            } catch (...) {
                tile_.features = ImageFeatures{};
            }
        }
        prepared_.set_value();
        if (!buildIndex || !tile_.described || tile_.features.descriptors.rows < 2) return;
        try {
            index_ = buildTileIndex(tile_.features.descriptors, rngState, options);
        } catch (...) {
            index_ = TileIndex{};
        }
    }

    TileAhead tile_;
    TileIndex index_;
    std::promise<void> prepared_;
    std::future<void> preparedFuture_;
    std::thread thread_;
};

// Everything one call of the assembly owns.
class Assembly {
public:
    Assembly(PointBase& base, const CanvasGeometry& geometry, MosaicReport& report,
             const AssemblyMethod& method, AssemblyTimes& times)
        : base_(base), os_(base.out()), problems_(base.problems()), g_(geometry), report_(report),
          method_(method), times_(times) {}

    bool allocateCanvas();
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
    void writeWarpedCanvas();
    // Called before the canvas changes other than by a warped tile's write-back (which
    // hands the canvas over itself when it is done): a canvas held back from the
    // background writer is then handed over first, as it is the newest after a warp.
    void beforeCanvasChange();
    // Observers may look at the files: those written in the background are put in place
    // before one is told anything.
    void beforeObserver();
    void reportBackgroundFailures();
    void skip(TilePlacement& placement, const std::string& why);
    // One line per file that could not be written, the first time only.
    void reportUnwritten(const std::string& file, const std::string& why);

    PointBase& base_;
    std::ostream& os_;
    std::ostream& problems_;
    const CanvasGeometry& g_;
    MosaicReport& report_;
    const AssemblyMethod& method_;
    AssemblyTimes& times_;
    cv::Mat canvas_;
    std::set<std::string> unwritten_;
    std::string warpedCanvasFile_;
    std::unique_ptr<LatestPngWriter> writer_;  // made at the first warped tile
    // The canvas is as the last warped tile left it and the writer has not been given it.
    bool heldBack_ = false;
};

bool Assembly::allocateCanvas() {
    try {
        canvas_ = cv::Mat::zeros(g_.canvasRows, g_.canvasCols, CV_8UC1);
    } catch (const std::exception& error) {
        report_.status = MosaicReport::Status::NoCanvas;
        report_.problem = "cannot allocate a canvas of " + std::to_string(g_.canvasRows) + " x " +
                          std::to_string(g_.canvasCols) + " pixels (" + oneLine(error.what()) + ")";
        problems_ << "cannot assemble the mosaic: " << report_.problem << std::endl;
        return false;
    }
    const CanvasMark mark;
    cv::rectangle(canvas_, mark.from, mark.to, mark.colour, mark.thickness, mark.lineType,
                  mark.shift);
    return true;
}

void Assembly::walk() {
    int groupNumber = 0;
    std::vector<cv::Point2d>& pending = base_.points;
    std::vector<cv::Point2d>& neighbours = base_.neighbours;
    while (!pending.empty()) {
        const cv::Point2d seed = pending.front();
        std::vector<cv::Point2d> group{seed};
        pending.erase(pending.begin());
        base_.getAdjacents(seed);
        if (neighbours.empty()) {
            recordSingleton(seed);
            continue;
        }
        // Breadth first: each position taken from the front of the neighbour list adds
        // its own still pending neighbours to the back.
        while (!neighbours.empty()) {
            const cv::Point2d p = neighbours.front();
            group.push_back(p);
            base_.getAdjacents(p);
            neighbours.erase(neighbours.begin());
        }
        handleGroup(group, groupNumber++);
    }
}

void Assembly::recordSingleton(cv::Point2d seed) {
    ++report_.singletons;
    if (base_.singletonObserver) {
        beforeObserver();
        base_.singletonObserver(seed);
    }
    const std::string file = base_.outputPath(kSingletonsLog);
    std::string why;
    if (!appendWhole(file, positionRecord(seed, base_.paths[seed]), why))
        reportUnwritten(file, why);
}

void Assembly::handleGroup(const std::vector<cv::Point2d>& group, int groupNumber) {
    ++report_.groups;
    // Formed in double, so that extents near the int limits cannot overflow.
    const int xSpan = conv::saturateToInt(static_cast<double>(conv::roundHalfAway(g_.maxX)) -
                                          conv::roundHalfAway(g_.minX));
    const int ySpan = conv::saturateToInt(static_cast<double>(conv::roundHalfAway(g_.maxY)) -
                                          conv::roundHalfAway(g_.minY));
    os_ << xSpan << "\n" << ySpan << "\n";

    // The log is put in place whole when the group ends.
    std::string log;
    // The first tile that can be read becomes the group's anchor.
    bool anchorPlaced = false;
    // The work for tile i + 1 starts once tile i's search is done (or its handling,
    // when it is not registered).
    std::unique_ptr<TileJob> job, nextJob;
    const cv::Size tileSize(g_.tileW, g_.tileH);
    size_t current = 0;
    const std::function<void()> startNext = [&] {
        const size_t next = current + 1;
        if (!method_.tileAhead || nextJob || next >= group.size()) return;
        nextJob = std::make_unique<TileJob>(snapshotPathFor(base_.paths[group[next]]), tileSize,
                                            method_.registration.matchingBlocks != 1,
                                            cv::theRNG().state);
    };
    for (size_t i = 0; i < group.size(); ++i) {
        const cv::Point2d p = group[i];
        current = i;
        job = std::move(nextJob);
        log += positionRecord(p, base_.paths[p]);
        os_ << "x: " << p.x << std::endl;
        os_ << "y: " << p.y << std::endl;
        TilePlacement placement;
        placement.position = p;
        placement.groupNumber = groupNumber;
        if (handleTile(placement, anchorPlaced, job.get(), startNext)) anchorPlaced = true;
        startNext();
        if (base_.tileObserver) {
            beforeObserver();
            base_.tileObserver(placement);
        }
    }
    const std::string file = base_.outputPath(std::to_string(groupNumber) + ".log");
    std::string why;
    if (!replaceWhole(file, log, why)) reportUnwritten(file, why);
    os_ << "ROIS: " << report_.rois << "\n PlacedImgs: " << report_.placedImgs
        << "\n tempMatches: " << report_.tempMatches << std::endl;
    if (base_.groupObserver) {
        beforeObserver();
        base_.groupObserver(groupNumber, group.size());
    }
}

bool Assembly::handleTile(TilePlacement& placement, bool anchorPlaced, TileJob* job,
                          const std::function<void()>& searched) {
    const cv::Point2d p = placement.position;
    placement.snapshot = snapshotPathFor(base_.paths[p]);
    os_ << "file: " << placement.snapshot << std::endl;
    try {
        Lap lap;
        cv::Mat tile;
        const TileAhead* ahead = job != nullptr ? &job->prepared() : nullptr;
        const TileAhead::State state = ahead != nullptr ? ahead->state : TileAhead::State::NotDone;
        if (state == TileAhead::State::Unreadable) {
            os_ << "w:" << g_.tileW << " h: " << g_.tileH << "\n";
            skip(placement, ahead->unreadable);
            return false;
        }
        if (state == TileAhead::State::Prepared) {
            os_ << "w:" << g_.tileW << " h: " << g_.tileH << "\n";
            tile = ahead->tile;
        } else {
            job = nullptr;
            std::string unreadable;
            const cv::Mat image = readSnapshot(placement.snapshot, unreadable);
            os_ << "w:" << g_.tileW << " h: " << g_.tileH << "\n";
            if (image.empty()) {
                skip(placement, unreadable);
                return false;
            }
            tile = prepareTile(image, {g_.tileW, g_.tileH});
        }
        lap.to(times_.readPrepare);
        placement.grid = gridPosition(g_, p);
        os_ << cv::typeToString(tile.type()) << g_.minX << "\n" << g_.minY << "\n";
        os_ << placement.grid.y << "\n";
        if (!anchorPlaced) return placeAnchorTile(tile, placement);
        handleFurtherTile(tile, job, searched, placement);
    } catch (const cv::Exception& error) {
        skip(placement, oneLine(error.what()));
    } catch (const std::bad_alloc&) {
        skip(placement, "out of memory");
    } catch (const std::exception& error) {
        // The libraries also throw standard errors (SIFT on a tile of a pixel or two).
        skip(placement, oneLine(error.what()));
    }
    return false;
}

bool Assembly::placeAnchorTile(const cv::Mat& tile, TilePlacement& placement) {
    const cv::Point grid = placement.grid;
    os_ << "AM TRYING  TO PLACE TO \n \n";
    os_ << "imgHeightDeg" << base_.imgHeightDeg << "\n";
    if (clipToCanvas({grid.x, grid.y, tile.cols, tile.rows}, canvas_.size()).empty()) {
        skip(placement, "its tile at " + std::to_string(grid.x) + ", " + std::to_string(grid.y) +
                           " lies wholly outside the canvas");
        return false;
    }
    ++report_.placedImgs;
    os_ << "X: " << grid.x << " Y:" << grid.y << " W: " << tile.cols << " H: " << tile.rows << "\n";
    beforeCanvasChange();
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
    os_ << "AM DOING ROI \n \n";
    if (window.width <= 0 || window.height <= 0) {
        skip(placement, "its window around " + std::to_string(grid.x) + ", " +
                           std::to_string(grid.y) + " has no pixels on the canvas");
        return;
    }
    const cv::Mat roi = canvas_(window);
    RegistrationAhead ahead;
    ahead.searched = searched;
    if (job != nullptr && job->prepared().described) {
        ahead.tileFeatures = &job->prepared().features;
        ahead.tileIndex = [job] { return job->index(); };
    }
    RegistrationTimes stages;
    const Registration registration =
        registerTile(roi, tile, os_, base_.display, RegistrationOptions{}, method_.registration,
                     &ahead, &stages);
    times_.indexAhead += stages.indexAhead;
    times_.features += stages.features;
    times_.matching += stages.matching;
    times_.estimation += stages.estimation;
    if (registration.warp) {
        Lap lap;
        const cv::Mat blended = warpBlend(roi, tile, registration.affineModel, os_, base_.display,
                                          BlendOptions{}, method_.blend);
        ++report_.rois;
        heldBack_ = false;  // replaced by the canvas handed over below
        blended.copyTo(canvas_(window));
        lap.to(times_.blending);
        writeWarpedCanvas();
        base_.display.closeAll();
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
    const TemplateBlend blended = templateBlend(roi, tile, os_, BlendOptions{}, method_.blend);
    ++report_.tempMatches;
    beforeCanvasChange();
    blended.window.copyTo(canvas_(window));
    lap.to(times_.blending);
    placement.path = TilePlacement::Path::Template;
    placement.matchLoc = blended.matchLoc;
}

void Assembly::writeWarpedCanvas() {
    ++times_.intermediateRequests;
    if (!method_.writeIntermediate) return;
    Lap lap;
    if (warpedCanvasFile_.empty()) warpedCanvasFile_ = base_.outputPath(kWarpedCanvasFile);
    const std::string& file = warpedCanvasFile_;
    std::string why;
    if (!method_.intermediateInBackground) {
        if (!writePngWhole(file, canvas_, why)) reportUnwritten(file, why);
        else ++times_.intermediateFiles;
        lap.to(times_.intermediateWrite);
        return;
    }
    // A directory that takes no new file is reported here, at the tile, as the write on
    // the spot would report it; the helper's own failures come at the next tile.
    if (!canCreateBeside(file, why)) reportUnwritten(file, why);
    if (!writer_) writer_ = std::make_unique<LatestPngWriter>(file);
    // Copied only when the writer would take it now; otherwise a newer canvas, or the
    // canvas before its next change, is handed over instead.
    heldBack_ = !writer_->wantsImage();
    if (!heldBack_) writer_->post(canvas_);
    reportBackgroundFailures();
    lap.to(times_.intermediateWrite);
}

void Assembly::beforeCanvasChange() {
    if (!heldBack_) return;
    Lap lap;
    writer_->post(canvas_);
    heldBack_ = false;
    lap.to(times_.intermediateWrite);
}

void Assembly::beforeObserver() {
    if (!writer_ || !method_.filesBeforeObservers) return;
    Lap lap;
    if (heldBack_) writer_->post(canvas_);
    heldBack_ = false;
    writer_->flush();
    reportBackgroundFailures();
    lap.to(times_.intermediateWrite);
}

void Assembly::reportBackgroundFailures() {
    if (!writer_) return;
    for (const std::string& why : writer_->takeFailures()) reportUnwritten(warpedCanvasFile_, why);
}

void Assembly::skip(TilePlacement& placement, const std::string& why) {
    ++report_.skipped;
    placement.path = TilePlacement::Path::Skipped;
    problems_ << "skipped snapshot " << printableName(placement.snapshot) << ": " << why << std::endl;
}

void Assembly::reportUnwritten(const std::string& file, const std::string& why) {
    if (unwritten_.insert(file).second)
        problems_ << "cannot write " << printableName(file) << ": " << why << std::endl;
}

void Assembly::writeResult() {
    Lap lap;
    const std::string file = base_.outputPath(kResultFile);
    report_.resultFile = file;
    std::string why;
    // The result is encoded while the helper finishes the newest "AAAAAAA.png"; its
    // failures are reported first, as they would have been during the walk.
    std::vector<unsigned char> png;
    const bool encoded = encodePng(canvas_, png, why);
    if (writer_) {
        if (heldBack_) writer_->post(canvas_);
        heldBack_ = false;
        writer_->finish();
        reportBackgroundFailures();
        times_.intermediateFiles += writer_->filesWritten();
        times_.backgroundWrite += writer_->busySeconds();
    }
    const bool written = encoded && replaceWholeBytes(file, png, why);
    lap.to(times_.finalWrite);
    if (!written) {
        report_.status = MosaicReport::Status::ResultNotWritten;
        report_.problem = "cannot write " + printableName(file) + ": " + why;
        problems_ << report_.problem << std::endl;
    }
}

}  // namespace

MosaicReport assembleMosaic(PointBase& base, int tileW, int tileH, const AssemblyMethod& method) {
    AssemblyTimes times;
    Lap whole;
    MosaicReport report;
    const GeometryOutcome geometry = computeCanvasGeometry(
        tileW, tileH, base.getEdgeValues(), base.imgWidthDeg, base.imgHeightDeg);
    if (!geometry.ok) {
        report.status = MosaicReport::Status::NoCanvas;
        report.problem = geometry.problem;
        base.problems() << "cannot assemble the mosaic: " << geometry.problem << std::endl;
        return report;
    }
    {
        std::optional<ReusedBuffers> buffers;
        if (method.reuseBuffers) buffers.emplace();
        {
            Assembly assembly(base, geometry.geometry, report, method, times);
            if (assembly.allocateCanvas()) {
                assembly.walk();
                assembly.writeResult();
            }
        }
        if (buffers) {
            times.buffersReused = ReusedBuffers::reused();
            times.buffersFresh = ReusedBuffers::fresh();
        }
    }
    whole.to(times.total);
    if (method.times != nullptr) *method.times = times;
    return report;
}

MosaicReport PointBase::cumdump(int tileW, int tileH) {
    return assembleMosaic(*this, tileW, tileH, AssemblyMethod{});
}
