#pragma once
// Composition of snapshots onto a canvas by their solved poses. A tile of w x h pixels
// placed at p = (x, y) with roll theta (radians) puts its pixel u at the canvas point
//     p + c + R(theta) (u - c),   c = (w/2, h/2),   R(theta) = [cos -sin; sin cos],
// in image axes (y down: a positive roll turns the tile clockwise as seen). Canvas x is
// periodic over one turn. Every tile is corrected first, (t - offset) / (gain * shading),
// then resampled once into a patch of the canvas and blended, either by feathering (a
// weight falling from the tile's centre to its edges, resampled with the tile) or by
// multi-band blending (each canvas point owned by the tile whose feather weight is the
// highest there, the ownership masks blended band by band of a Laplacian pyramid: coarse
// bands mix wide, fine detail narrow). A seam figure tells how much the seams show.
//
// Of the canvas size there are only the sums and weights (for multi-band, of every level
// of the pyramid), the 8-bit results and coverage and seam maps, and a sparse sample of
// the seam crossings; all else of a tile, the ownership of its pixels included, is worked
// out in its patch from the poses alone, so that the canvas can later be made band of rows
// by band of rows.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace unroll {

struct PosedTile {
    PosedTile(cv::Mat tile_ = cv::Mat(), cv::Point2d topLeft_ = {}, double roll_ = 0,
              double gain_ = 1, double offset_ = 0)
        : tile(std::move(tile_)), topLeft(topLeft_), roll(roll_), gain(gain_), offset(offset_) {}
    // A tile that is not drawn but shapes the others (see `size`).
    static PosedTile shape(cv::Size size, cv::Point2d topLeft, double roll) {
        PosedTile t(cv::Mat(), topLeft, roll);
        t.size = size;
        return t;
    }

    cv::Mat tile;          // CV_8UC1 or CV_8UC3; every tile of one composition of one type
    cv::Point2d topLeft;   // p, canvas pixels; x taken modulo the turn
    double roll = 0;       // theta, radians, about c = (w/2, h/2)
    double gain = 1;       // the tile's exposure gain, divided out (> 0)
    double offset = 0;     // grey levels added by the camera, taken off before the gain
    // With `tile` empty and this size given, the tile is not drawn but shapes the others:
    // where its footprint lies decides which tile owns a pixel and where seams run. A band
    // of the canvas (composePoseBand) is given so the neighbours of the tiles it draws.
    cv::Size size;
};

enum class PoseBlend {
    Feather,    // weighted average with the feather weights
    MultiBand,  // Laplacian pyramid of the tiles, ownership masks blended per band
    LeastSeam,  // both; the image keeps the one with the lower seam figure
};

struct PoseCompositionOptions {
    // Canvas columns of one full turn (pixels per 360 degrees); x is periodic over it.
    int turnCols = 0;
    // Canvas rows with row 0 at y = 0, tiles cut at both ends; 0: the rows the tiles
    // reach, row 0 the topmost.
    int rows = 0;
    // An arc short of a full turn gets this margin on both sides, in widths of the widest
    // tile. When the uncovered part of the turn is narrower than both margins together,
    // the canvas is the full turn.
    double marginTileWidths = 0.1;
    PoseBlend blend = PoseBlend::Feather;
    // The one resampling of every tile: cv::INTER_CUBIC or cv::INTER_LANCZOS4
    // (cv::INTER_LINEAR is taken too).
    int interpolation = cv::INTER_CUBIC;
    // Multi-band: levels of the pyramid below full resolution (1 to 8). The coarsest band
    // mixes tiles over about 2^(bands + 1) px; keep that below half the overlaps' width.
    int bands = 5;
    // One seam crossing in about this many (picked by its place) is sampled for the seam
    // figure; 1 takes them all.
    int seamSampling = 4;
    // Pixels on each side of the seam figure's coarse steps (1 to 64).
    int seamReach = 8;
};

// Bits of PoseCanvas::seams at a pixel: a seam lies between it and its right neighbour,
// and between it and the one below.
constexpr unsigned char kSeamRight = 1;
constexpr unsigned char kSeamBelow = 2;

// One crossing of a seam as one tile that covers it sees it, at two scales: the step to
// the neighbour, and the step between the means of `reach` pixels on either side (the
// second pixel and those after it, less the first and those before it), which exposure
// differences show in and texture does not.
struct SeamStep {
    std::int64_t key = 0;  // 2 * (row * columns + column) of the first pixel, + 1 for the
                           // crossing down to the pixel below, + 0 for the one to the right
    float fine[3] = {0, 0, 0};    // per channel, the tile's corrected levels
    float coarse[3] = {0, 0, 0};  // per channel; NaN where the tile does not hold the span
};

// The sampled seam crossings of a canvas with what every tile covering them sees, sorted
// by key.
struct SeamSample {
    int reach = 0;  // pixels on each side of the coarse steps
    std::vector<SeamStep> steps;
};

// The sums of seamFigure: per scale (fine, coarse) the closest differences and the
// crossings counted. Tallies of bands add up to the tally of their canvas.
struct SeamTally {
    bool valid = true;  // false: a crossing lay outside the image, or it did not fit
    double sum[2] = {0, 0};
    double count[2] = {0, 0};
    SeamTally& operator+=(const SeamTally& other);
};

struct PoseCanvas {
    bool ok = false;
    std::string problem;  // why there is no canvas, when !ok

    cv::Mat image;     // the tiles' type; 0 where no tile lies
    cv::Mat coverage;  // CV_8UC1, 255 where some tile lies, 0 elsewhere
    // CV_8UC1: kSeamRight | kSeamBelow where some tile's edge, or the border between the
    // parts two tiles own (where each weighs the most), runs between neighbouring pixels.
    cv::Mat seams;
    // What seamFigure() measures an image of this canvas against.
    SeamSample seamSample;

    bool fullTurn = false;  // the canvas is one turn, its columns wrapping
    // Column j shows x = firstColumnX + j (modulo turnCols), the angle
    // 360 deg * x / turnCols; 0 <= firstColumnX < turnCols (0 for a full turn).
    int firstColumnX = 0;
    // The column of angle 0: (turnCols - firstColumnX) % turnCols; at or past the last
    // column when the arc leaves angle 0 out.
    int originColumn = 0;
    int firstRowY = 0;  // row i of the whole canvas shows y = firstRowY + i
    int firstRow = 0;   // a band: the canvas row of its row 0 (0 for the whole canvas)

    PoseBlend blend = PoseBlend::Feather;  // what the image holds: Feather or MultiBand
    // The seam figure of the image, and of each blend made (NaN for one not made).
    double seamFigure = 0;
    double featherSeamFigure = 0;
    double multiBandSeamFigure = 0;
    // What the feather figure was made of; a band's to be added to the other bands'.
    SeamTally seamTally;
};

// Where a canvas lies: its columns (a turn, or an arc), and its rows.
struct PoseCanvasFrame {
    bool fullTurn = true;
    int firstColumnX = 0;  // as PoseCanvas::firstColumnX
    int cols = 0;
    int firstRowY = 0;     // as PoseCanvas::firstRowY
    int rows = 0;
};

// Rows [firstRow, firstRow + rows) of a canvas.
struct PoseBand {
    int firstRow = 0;
    int rows = 0;
};

// The canvas point of tile pixel u is M (u, 1) with this M, for a tile of `size`.
cv::Matx23d tileToCanvas(cv::Point2d topLeft, double roll, cv::Size size);

// Composes `tiles` (empty ones passed over) with the shared `shading` (CV_32FC1 of the
// tiles' size, positive; empty for none). Returns !ok with a problem for tiles of mixed or
// unsupported types, a shading of another size, gains that are not positive, poses that
// are not finite, a tile wider than the turn, options out of range, and when OpenCV cannot
// allocate the canvas. Throws nothing.
PoseCanvas composePoses(const std::vector<PosedTile>& tiles, const cv::Mat& shading,
                        const PoseCompositionOptions& options);

// The frame composePoses gives `tiles` (drawn or only shaping, see PosedTile::size);
// with a problem and an empty frame when it cannot.
PoseCanvasFrame poseCanvasFrame(const std::vector<PosedTile>& tiles,
                                const PoseCompositionOptions& options, std::string& problem);

// The canvas rows [start, end) of `frame` that a tile's patch (its footprint and the reach
// of the resampling) takes: the rows it adds to.
cv::Range posePatchRows(const PosedTile& tile, const PoseCanvasFrame& frame,
                        const PoseCompositionOptions& options);

// Which tiles a band draws, from the patch rows of every tile (posePatchRows): those whose
// patch meets the band widened by `seamReach` rows each side (kBandDraws; 0 for the others).
// No other tile reaches the rows a band is made of.
constexpr unsigned char kBandDraws = 2;
std::vector<unsigned char> bandRoles(const std::vector<cv::Range>& patchRows, PoseBand band,
                                     const PoseCompositionOptions& options);

// One band of the canvas of `frame` (feather blending only): its image, coverage and seam
// map are those rows of composePoses' canvas, to the bit, and its seam tally adds up with
// the other bands' to the canvas' seam figure. `tiles` holds every tile that bandRoles
// says the band draws (one whose pixels are not at hand given by its size only, to shape
// the others' seams); their relative order is that of the whole composition (ties of
// ownership go to the earlier). No seam sample is kept. Throws nothing.
PoseCanvas composePoseBand(const std::vector<PosedTile>& tiles, const cv::Mat& shading,
                           const PoseCompositionOptions& options, const PoseCanvasFrame& frame,
                           PoseBand band);

// How much the seams show, in grey levels: at each crossing of `sample`, the absolute
// difference (channels averaged) between the step of `image` across the seam and the step
// of the tile covering it that agrees best, averaged over the crossings at each of the two
// scales of SeamStep, and the two averages averaged (the fine one alone where no tile holds
// a coarse span). 0 when every step across a seam is one that some tile shows there; a
// gain or shading mismatch, a misplaced tile or a ghost raises it. The wall the tiles were
// taken of scores about their resampling and rounding noise. `image` CV_8U or CV_32F, of
// the canvas' size and the tiles' channels; NaN when there is nothing to compare or the
// image does not fit.
double seamFigure(const cv::Mat& image, const SeamSample& sample);

// The sums behind seamFigure, and the figure of a tally (NaN for none or an invalid one).
SeamTally seamTally(const cv::Mat& image, const SeamSample& sample);
double seamFigureOf(const SeamTally& tally);

}  // namespace unroll
