// The mosaic assembly: canvas set-up, the group walk, tile handling and the outputs.
#include <set>
#include <ostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "catalogue/console_text.h"
#include "catalogue/point_base.h"
#include "mosaic/blending.h"
#include "mosaic/canvas_geometry.h"
#include "mosaic/conversions.h"
#include "mosaic/registration.h"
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

// Everything one call of the assembly owns.
class Assembly {
public:
    Assembly(PointBase& base, const CanvasGeometry& geometry, MosaicReport& report)
        : base_(base), os_(base.out()), problems_(base.problems()), g_(geometry), report_(report) {}

    bool allocateCanvas();
    void walk();
    void writeResult();

private:
    void recordSingleton(cv::Point2d seed);
    void handleGroup(const std::vector<cv::Point2d>& group, int groupNumber);
    // Returns true when the tile was placed as the group's anchor.
    bool handleTile(TilePlacement& placement, bool anchorPlaced);
    bool placeAnchorTile(const cv::Mat& tile, TilePlacement& placement);
    void handleFurtherTile(const cv::Mat& tile, TilePlacement& placement);
    void skip(TilePlacement& placement, const std::string& why);
    // One line per file that could not be written, the first time only.
    void reportUnwritten(const std::string& file, const std::string& why);

    PointBase& base_;
    std::ostream& os_;
    std::ostream& problems_;
    const CanvasGeometry& g_;
    MosaicReport& report_;
    cv::Mat canvas_;
    std::set<std::string> unwritten_;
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
    if (base_.singletonObserver) base_.singletonObserver(seed);
    const std::string file = base_.outputPath(kSingletonsLog);
    std::string why;
    if (!appendWhole(file, positionRecord(seed, base_.paths[seed]), why))
        reportUnwritten(file, why);
}

void Assembly::handleGroup(const std::vector<cv::Point2d>& group, int groupNumber) {
    ++report_.groups;
    const int xSpan = conv::roundHalfAway(g_.maxX) - conv::roundHalfAway(g_.minX);
    const int ySpan = conv::roundHalfAway(g_.maxY) - conv::roundHalfAway(g_.minY);
    os_ << xSpan << "\n" << ySpan << "\n";

    // The log is put in place whole when the group ends.
    std::string log;
    // The first tile that can be read becomes the group's anchor.
    bool anchorPlaced = false;
    for (const cv::Point2d& p : group) {
        log += positionRecord(p, base_.paths[p]);
        os_ << "x: " << p.x << std::endl;
        os_ << "y: " << p.y << std::endl;
        TilePlacement placement;
        placement.position = p;
        placement.groupNumber = groupNumber;
        if (handleTile(placement, anchorPlaced)) anchorPlaced = true;
        if (base_.tileObserver) base_.tileObserver(placement);
    }
    const std::string file = base_.outputPath(std::to_string(groupNumber) + ".log");
    std::string why;
    if (!replaceWhole(file, log, why)) reportUnwritten(file, why);
    os_ << "ROIS: " << report_.rois << "\n PlacedImgs: " << report_.placedImgs
        << "\n tempMatches: " << report_.tempMatches << std::endl;
    if (base_.groupObserver) base_.groupObserver(groupNumber, group.size());
}

bool Assembly::handleTile(TilePlacement& placement, bool anchorPlaced) {
    const cv::Point2d p = placement.position;
    placement.snapshot = snapshotPathFor(base_.paths[p]);
    os_ << "file: " << placement.snapshot << std::endl;
    try {
        const cv::Mat image = cv::imread(placement.snapshot, cv::IMREAD_GRAYSCALE);
        os_ << "w:" << g_.tileW << " h: " << g_.tileH << "\n";
        if (image.empty()) {
            skip(placement, "cannot be read as an image");
            return false;
        }
        const cv::Mat tile = prepareTile(image, {g_.tileW, g_.tileH});
        placement.grid = gridPosition(g_, p);
        os_ << cv::typeToString(tile.type()) << g_.minX << "\n" << g_.minY << "\n";
        os_ << placement.grid.y << "\n";
        if (!anchorPlaced) return placeAnchorTile(tile, placement);
        handleFurtherTile(tile, placement);
    } catch (const cv::Exception& error) {
        skip(placement, oneLine(error.what()));
    } catch (const std::bad_alloc&) {
        skip(placement, "out of memory");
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
    placeAnchor(canvas_, tile, grid);
    placement.path = TilePlacement::Path::Anchor;
    return true;
}

void Assembly::handleFurtherTile(const cv::Mat& tile, TilePlacement& placement) {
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
    const Registration registration = registerTile(roi, tile, os_, base_.display);
    if (registration.warp) {
        const cv::Mat blended = warpBlend(roi, tile, registration.affineModel, os_, base_.display);
        ++report_.rois;
        blended.copyTo(canvas_(window));
        const std::string file = base_.outputPath(kWarpedCanvasFile);
        std::string why;
        if (!writePngWhole(file, canvas_, why)) reportUnwritten(file, why);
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
    const TemplateBlend blended = templateBlend(roi, tile, os_);
    ++report_.tempMatches;
    blended.window.copyTo(canvas_(window));
    placement.path = TilePlacement::Path::Template;
    placement.matchLoc = blended.matchLoc;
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
    const std::string file = base_.outputPath(kResultFile);
    report_.resultFile = file;
    std::string why;
    if (!writePngWhole(file, canvas_, why)) {
        report_.status = MosaicReport::Status::ResultNotWritten;
        report_.problem = "cannot write " + printableName(file) + ": " + why;
        problems_ << report_.problem << std::endl;
    }
}

}  // namespace

MosaicReport PointBase::cumdump(int tileW, int tileH) {
    MosaicReport report;
    const GeometryOutcome geometry =
        computeCanvasGeometry(tileW, tileH, getEdgeValues(), imgWidthDeg, imgHeightDeg);
    if (!geometry.ok) {
        report.status = MosaicReport::Status::NoCanvas;
        report.problem = geometry.problem;
        problems() << "cannot assemble the mosaic: " << geometry.problem << std::endl;
        return report;
    }
    Assembly assembly(*this, geometry.geometry, report);
    if (!assembly.allocateCanvas()) return report;
    assembly.walk();
    assembly.writeResult();
    return report;
}
