#pragma once
// The refined mosaic: every overlapping pair of snapshots is registered on its own, one
// robust least-squares solve places all snapshots at once (recorded positions as weak
// priors, periodic in angle), and the tiles are feather-blended onto a canvas exactly one
// turn wide, trimmed to the surveyed depths.
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "common/run_context.h"
#include "mosaic/canvas_geometry.h"
#include "inspect/mosaic_description.h"
#include "mosaic/features.h"
#include "refine/exposure_solve.h"
#include "refine/pixel_registration.h"
#include "mosaic/tile_preparation.h"

namespace unroll {

// The file names the refined run writes into the output directory. They differ from the
// names of the default assembly, so that both methods can write into one directory and
// neither result is mistaken for the other. The tables are CSV and not JSON: an output
// directory that is also the snapshot directory must not gain files that the next run
// catalogues as sidecars.
inline constexpr char kRefinedMosaicFile[] = "refined_mosaic.png";
// The pixel method's pyramidal BigTIFF beside the PNG, for mosaics of any length.
inline constexpr char kRefinedPyramidFile[] = "refined_mosaic.tif";
inline constexpr char kRefinedPositionsFile[] = "refined_positions.csv";
inline constexpr char kRefinedPairsFile[] = "refined_pairs.csv";
// The journal of measured pairs (refine/pair_cache.h), not JSON for the same reason.
inline constexpr char kPairJournalFile[] = "refined_pairs.cache";

// Whether `name` (a file name, no directory) is one the refined method writes.
inline bool isRefinedMethodOutput(const std::string& name) {
    return name == kRefinedMosaicFile || name == kRefinedPyramidFile ||
           name == kRefinedPositionsFile || name == kRefinedPairsFile || name == kPairJournalFile;
}

// How the pairs are registered and the snapshots placed.
enum class PairMethod {
    // SIFT features on equalised tiles, a partial affine model, and one solve of
    // translations; `unroll --refine-pairs features` chooses it.
    Features,
    // On the pixels of the snapshots' own grey (no equalisation): translation and rotation
    // with their uncertainty, and one solve of position and roll per snapshot; the
    // snapshots composed in their own tone and colour. The default.
    Pixels,
};

// Where measured pairs are kept and found again (refine/pair_cache.h).
struct PairJournalOptions {
    // Keep the journal kPairJournalFile in the output directory: append every pair measured,
    // and take the pairs found there instead of measuring them again.
    bool keep = false;
    // Directories whose journals the pairs may also be taken from (shards' output
    // directories); only read.
    std::vector<std::string> from;
    // Measure only shard `shard` (1..shards) of the pairs, keep them in the journal and
    // stop before the solve; shards 0 measures them all and goes on.
    int shard = 0;
    int shards = 0;
};
inline OverlapSamplingOptions sparseOverlapSampling() {
    OverlapSamplingOptions o;
    o.step = 32;
    return o;
}

struct RefineOptions {
    PairMethod pairMethod = PairMethod::Pixels;
    // How far a pair's measured offset may lie from the offset its recorded positions
    // predict, in degrees across and units of y down. 0 derives the bound from the
    // survey: `boundFraction` of the field of view in each direction.
    double maxOffsetErrorDeg = 0.0;
    double maxOffsetErrorUnits = 0.0;
    double boundFraction = 0.25;

    // SIFT features, detected once per prepared tile. The count caps memory and matching
    // time on large tiles (the strongest features are kept).
    SiftOptions sift{/*features=*/2000};
    // Lowe's ratio test on the two nearest descriptors (strictly below).
    float ratio = 0.8f;
    // RANSAC partial affine model (rotation, uniform scale, translation), pixels.
    double ransacThreshold = 2.0;
    size_t ransacMaxIters = 4000;
    double ransacConfidence = 0.999;
    // Quality a pair must reach to be accepted: RANSAC inliers, and inliers as a share of
    // the matches that passed the ratio test and the bound.
    int minInliers = 15;
    double minInlierRatio = 0.3;
    // Largest rotation and scale change a pair may show; snapshots of one survey are
    // taken square to the wall at one distance, so more than this is a false match.
    double maxRotationDeg = 3.0;
    double maxScaleChange = 0.05;

    // The pixel method's registration, the floor added to every pair's uncertainty (pixels
    // per axis, degrees of rotation), and the pull of each roll toward 0 (degrees).
    PixelRegistrationOptions pixels;
    double pairSigmaFloorPx = 0.02;
    double pairSigmaFloorDeg = 0.002;
    double rollPriorSigmaDeg = 1.0;

    // Most pairs each snapshot keeps, those of smallest predicted offset, where more lie
    // in its neighbour window (a crowded survey); a pair stays when either snapshot keeps it.
    size_t maxPairsPerSnapshot = 16;

    // Global solve: pair offsets are trusted to about `pairSigmaPx`; a recorded position
    // counts as a measurement of about `priorSigmaPx` (0: the offset bound, in pixels).
    double pairSigmaPx = 0.5;
    double priorSigmaPx = 0.0;
    // Cauchy loss scale of the reweighted solve: starts wide and is halved down to the
    // final scale, so that a false pair that slipped through loses its pull.
    double robustStartPx = 16.0;
    double robustEndPx = 1.0;
    // A pair whose residual after the solve exceeds this is counted as an outlier.
    double outlierResidualPx = 3.0;

    // Composition divides every tile by the brightness falloff the survey's tiles share,
    // estimated from their mean when there are enough of them to average the texture.
    bool shadingCorrection = true;
    size_t shadingMinSnapshots = 8;

    // What the description of the mosaic says of its axes: the angle the survey's angle 0
    // lies at, degrees, and the name of the unit of depth.
    double azimuthOffsetDeg = 0.0;
    std::string depthUnit = "unit";
    // The pixel method sweeps along the axis: a snapshot is read and prepared when the
    // sweep reaches its depth and let go once the sweep has passed every pair it is in (and,
    // in the second sweep, every band of the mosaic it lies in). At most this many bytes of
    // prepared snapshots are held at once; a survey that would need more at one depth is
    // refused before any snapshot is read.
    std::uint64_t cacheBytes = std::uint64_t{2048} << 20;
    // The mosaic is composed a band of rows at a time, a few bands side by side: the rows
    // of a band follow from this many bytes for the bands being made at once.
    std::uint64_t bandBytes = std::uint64_t{256} << 20;
    // The overlaps' samples for the exposure solve, taken as the pairs are registered:
    // patches of 16 px every 32 px, so that what is kept of a pair stays small.
    OverlapSamplingOptions exposureSampling = sparseOverlapSampling();

    TileOptions tile;
    CanvasLimits limits;

    PairJournalOptions journal;
};

struct RefineReport {
    enum class Status {
        Complete,          // the mosaic and both tables were written (a shard: its journal)
        NothingToPlace,    // no snapshot could be read
        NoCanvas,          // the field of view, tile size or canvas size cannot be used
        Refused,           // the mosaic would overwrite a snapshot of the survey
        ResultNotWritten,  // the mosaic or a table could not be written
        Incomplete,        // written, but snapshots were lost for want of memory
        Failed,            // the run broke off (out of memory, a library error)
    };
    Status status = Status::Complete;
    std::string problem;  // one line, when not Complete

    int snapshots = 0;      // snapshots read and placed on the canvas
    int skipped = 0;        // positions whose snapshot could not be read or placed
    int skippedForMemory = 0;  // of them, those lost for want of memory
    int unpaired = 0;       // placed snapshots without an accepted pair: at their recorded place
    int pairsTried = 0;     // overlapping pairs registered
    int pairsAccepted = 0;  // pairs used by the solve
    int pairsDropped = 0;   // pairs refused by registration or as outliers of the solve
    int pairsOutliers = 0;  // of the dropped: accepted by registration, refused by the solve
    int pairsFromCache = 0; // pairs taken from a journal instead of measured
    int pairsMeasured = 0;  // pairs measured by this run (a shard: of its share)
    int shardPairs = 0;     // a shard run: the pairs of its share
    bool shardOnly = false; // a shard run: pairs measured into the journal, no solve, no mosaic
    std::string journalFile;
    int canvasCols = 0, canvasRows = 0;
    // The pixel method's sweeps: the most prepared snapshots held at once and their bytes,
    // and the bands the mosaic was composed in.
    int heldSnapshots = 0;
    double heldBytes = 0.0;
    int viewsKept = 0;  // snapshots composed from the view read for their pairs, not read again
    int bands = 0, bandRows = 0;
    double seamFigure = 0.0;  // pixel method: how much the seams show, grey levels
    std::string resultFile, positionsFile, pairsFile;
    // Once the mosaic is written: where it lies on the wall, which snapshot lies where and
    // how well each pair agreed.
    MosaicDescription description;
    std::string pyramidFile;  // the pixel method's BigTIFF

    bool complete() const { return status == Status::Complete; }
};

// Assembles the refined mosaic of every position of `catalogue` with prepared tiles of
// tileW x tileH pixels (both reduced by 0.4 when tileW is above 1000, as the default
// assembly does). Writes kRefinedMosaicFile, kRefinedPositionsFile and
// kRefinedPairsFile into the context's output directory, prints a short trace and the
// line "pairs: N accepted, M dropped ..." through its trace, with one line per problem.
// Never throws.
RefineReport refineMosaic(const Catalogue& catalogue, const RunContext& context, int tileW,
                          int tileH, const RefineOptions& options = {});

}  // namespace unroll
