// The refined mosaic run: snapshots in, pairs registered, one global solve, one blended
// canvas and two tables out.
#include "refine/refine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <numeric>
#include <sstream>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "common/band_output.h"
#include "common/console_text.h"
#include "common/run_files.h"
#include "common/threads.h"
#include "inspect/mosaic_metadata.h"
#include "refine/pair_cache.h"
#include "refine/pair_record.h"
#include "refine/pair_registration.h"
#include "refine/pixel_registration.h"
#include "refine/placement_solve.h"
#include "refine/exposure_solve.h"
#include "refine/pose_composition.h"
#include "refine/pose_solve.h"
#include "refine/ring_composition.h"
#include "refine/sweep_schedule.h"

namespace unroll {

namespace {

// While blending, the canvas costs this many bytes per pixel, as measured: the float sums
// and weights, the output and coverage bytes, and the per-tile temporaries and copies.
constexpr double kBlendBytesPerPixel = 17.0;
// The bands of the mosaic made side by side, at most, and the fewest rows a band has
// where the memory allows (each is made with the seam figure's reach of rows each side).
constexpr int kMostBandsAtOnce = 32;
constexpr int kMinBandRows = 32;
// Most pixel rows a position may lie from depth 0: a canvas row is an int.
constexpr double kMostRows = std::numeric_limits<int>::max();

// An angle difference reduced to [-180, 180).
double angleDifference(double degrees) {
    double d = std::fmod(degrees + kFullTurnDeg / 2, kFullTurnDeg);
    if (d < 0) d += kFullTurnDeg;
    return d - kFullTurnDeg / 2;
}

// An angle reduced to [0, 360).
double wrapAngle(double degrees) {
    double a = std::fmod(degrees, kFullTurnDeg);
    if (a < 0) a += kFullTurnDeg;
    return a >= kFullTurnDeg ? 0.0 : a;
}

struct Snapshot {
    std::string name;       // file stem of the snapshot
    std::string image;      // snapshot path
    cv::Point2d recorded;   // degrees in [0, 360), units of y
    cv::Point2d prior;      // pixels: recorded position times the pixel scale
    cv::Mat tile;           // prepared tile; empty when the snapshot could not be read
    ImageFeatures features;
    std::string problem;    // why it was skipped
    bool forMemory = false; // skipped for want of memory, not for a fault of its own
    cv::Point2d solved;     // pixels
    double rollRad = 0.0;   // solved roll about the tile centre (pixel method)
    cv::Mat view;           // pixel method: the snapshot at tile size, grey or BGR as it came
    bool viewKept = false;  // pixel method: the view kept from the pairs for the composition
    PreparedPixels prepared;  // pixel method: the grey tile prepared for its pairs
    double gain = 1.0;      // pixel method: solved exposure gain
};

constexpr double kRadPerDeg = 3.14159265358979323846 / 180.0;

// A pair as the run keeps it from its registration to the tables: every pair of the survey
// is held this long, so it holds what the solves and the tables read and no more (the
// texts as indices into the run's table of them, pair_record.h).
struct Pair {
    int a = 0, b = 0;         // indices into the snapshots
    cv::Point2d expected;     // offset b - a predicted by the recorded positions, pixels
    double turnShift = 0.0;   // whole turns (pixels) between the prior difference and `expected`
    bool accepted = false;    // by its registration
    bool outlier = false;     // accepted by registration, refused by the solve
    // The pixel method: whether a snapshot of the pair turned out unreadable.
    bool unreadable = false;
    std::uint32_t reason = 0; // the pixel method: why its registration dropped it
    std::uint32_t fault = 0;  // library error while registering, if any (0: none)
    // The pixel method's registration, and its residual: solved minus measured offset
    // x, y (px) and rotation (rad), and the largest distance over the tile between them.
    PixelPairRecord pixels;
    cv::Vec3d poseResidual;
    double mismatchPx = 0.0;
    // The pixel method: what the exposure solve needs of the overlap, sampled while both
    // tiles are held.
    std::vector<ExposureSample> exposure;
};

// The features method's registration of a pair, beside it, and its residual: solved offset
// minus measured, pixels.
struct FeaturePair {
    PairRegistration registration;
    cv::Point2d residual;
};

// A pair's registration as measured or taken from the journal, before the run keeps what
// it needs of it.
struct MeasuredPair {
    PairRegistration features;
    PixelPairRegistration pixels;
    std::string fault;
    std::vector<ExposureSample> exposure;  // of an accepted pair, when sampled with it
};

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

class Refinement {
public:
    Refinement(const Catalogue& catalogue, const RunContext& context, const RefineOptions& options,
               RefineReport& report)
        : catalogue_(catalogue), context_(context), trace_(context.trace), options_(options),
          report_(report) {}

    void run(int tileW, int tileH) {
        if (!setUpGeometry(tileW, tileH)) return;
        if (!gatherSnapshots()) return;
        if (options_.pairMethod == PairMethod::Pixels) {
            runSweeping();
            return;
        }
        context_.beginStage(RunStage::Tiles, snapshots_.size());
        prepareTiles();
        if (report_.snapshots == 0) {
            fail(RefineReport::Status::NothingToPlace, "no snapshot could be read");
            return;
        }
        trace_.refineStarted(report_.snapshots, tile_, sx_, sy_);
        findPairs();
        features_.resize(pairs_.size());
        openPairJournal();
        context_.beginStage(RunStage::Pairs, pairs_.size());
        std::vector<int> all(pairs_.size());
        std::iota(all.begin(), all.end(), 0);
        std::vector<MeasuredPair> measured = registerPairs(all);
        keepRegistrations(all, measured);
        reportPairFaults(all);
        if (!closePairJournal()) return;
        solveAndCompose();
    }

    // The solve and the composition, once every pair is registered.
    void solveAndCompose() {
        releaseFreedMemory();
        context_.beginStage(RunStage::Solve, 1);
        if (!solve()) return;
        stepDone();
        releaseFreedMemory();
        context_.beginStage(RunStage::Composition, 1);
        trace_.refinePairs(report_.pairsAccepted, report_.pairsDropped, report_.pairsOutliers);
        if (report_.unpaired > 0) trace_.refineUnpaired(report_.unpaired, report_.snapshots);
        compose();
    }

    void fail(RefineReport::Status status, const std::string& problem) {
        report_.status = status;
        report_.problem = problem;
        trace_.cannotAssembleRefined(problem);
    }

private:
    // Steps end on the worker threads: the observer is told of one at a time.
    void stepDone() {
        const std::lock_guard<std::mutex> one(stepMutex_);
        context_.stepDone();
    }

    bool setUpGeometry(int tileW, int tileH) {
        tile_ = reducedTileSize(tileW, tileH, options_.limits);
        // The pixel method models a roll of the camera as a rotation of the tile, which it
        // stays only when the tile keeps the snapshots' own aspect: its height follows.
        if (options_.pairMethod == PairMethod::Pixels && tile_.width > 0) {
            const double aspect = snapshotAspect();
            if (aspect > 0) tile_.height = std::max(1, static_cast<int>(std::lround(tile_.width * aspect)));
        }
        std::ostringstream why;
        if (tile_.width <= 0 || tile_.height <= 0) {
            why << "tile size " << tile_.width << " x " << tile_.height << " pixels cannot be used";
            fail(RefineReport::Status::NoCanvas, why.str());
            return false;
        }
        const double fovW = catalogue_.imgWidthDeg, fovH = catalogue_.imgHeightDeg;
        // A scale of pixels per degree or per unit needs a finite field of view as well.
        if (!(fovW > 0) || !(fovH > 0) || !std::isfinite(fovW) || !std::isfinite(fovH)) {
            fail(RefineReport::Status::NoCanvas, fieldOfViewRefusal(fovW, fovH));
            return false;
        }
        sx_ = tile_.width / fovW;
        sy_ = tile_.height / fovH;
        const double turn = std::round(kFullTurnDeg * sx_);
        if (!(turn >= 1) || turn > std::numeric_limits<int>::max()) {
            why << "one turn of " << turn << " pixels cannot be a canvas width";
            fail(RefineReport::Status::NoCanvas, why.str());
            return false;
        }
        turnCols_ = static_cast<int>(turn);
        const double boundDeg =
            options_.maxOffsetErrorDeg > 0 ? options_.maxOffsetErrorDeg : options_.boundFraction * fovW;
        const double boundUnits = options_.maxOffsetErrorUnits > 0 ? options_.maxOffsetErrorUnits
                                                                   : options_.boundFraction * fovH;
        bound_ = {boundDeg * sx_, boundUnits * sy_};
        // A bound below a pixel would drop every pair: no registration is that exact.
        if (!(bound_.x >= 1) || !(bound_.y >= 1)) {
            why.precision(6);
            why << "offset bound of " << boundDeg << " degrees x " << boundUnits << " units is "
                << bound_.x << " x " << bound_.y << " pixels: it must be at least one pixel each way";
            fail(RefineReport::Status::NoCanvas, why.str());
            return false;
        }
        return true;
    }

    // Rows over columns of the first snapshots that can be read (a few are tried); 0 when
    // none can.
    double snapshotAspect() {
        constexpr int kTries = 5;
        int tried = 0;
        std::vector<std::string> sidecars;
        for (const CataloguedSidecar& s : catalogue_.sidecars) sidecars.push_back(s.path);
        for (const auto& entry : catalogue_.paths) sidecars.push_back(entry.second);
        for (const std::string& sidecar : sidecars) {
            if (sidecar.empty()) continue;
            if (tried++ == kTries) break;
            std::string why;
            const cv::Mat image = readSnapshot(snapshotPathFor(sidecar), why);
            if (!image.empty()) {
                snapshotChannels_ = image.channels();
                return static_cast<double>(image.rows) / image.cols;
            }
        }
        return 0.0;
    }

    // One snapshot per sidecar loaded, each at its own position (a catalogue made without
    // loading gives one per position of its path map); a path named twice is used once.
    bool gatherSnapshots() {
        std::vector<CataloguedSidecar> sidecars = catalogue_.sidecars;
        if (sidecars.empty())
            for (const cv::Point2d& p : catalogue_.points)
                sidecars.push_back({p, pathOf(catalogue_.paths, p)});
        // In the catalogue's order of positions, whatever order the directory listed them in.
        std::stable_sort(sidecars.begin(), sidecars.end(),
                         [](const CataloguedSidecar& a, const CataloguedSidecar& b) {
                             return ComparePoints()(a.position, b.position);
                         });
        std::set<std::string> seen;
        for (const CataloguedSidecar& entry : sidecars) {
            const cv::Point2d p = entry.position;
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
                ++report_.skipped;
                trace_.skippedPosition(p, "not a finite number");
                continue;
            }
            const std::string& sidecar = entry.path;
            if (sidecar.empty()) {
                ++report_.skipped;
                trace_.skippedPosition(p, "no sidecar path");
                continue;
            }
            if (!seen.insert(sidecar).second) {
                ++report_.skipped;
                trace_.skippedPosition(p, "it rounds to the place of " + printableName(sidecar) +
                                              ", which is used once");
                continue;
            }
            Snapshot s;
            s.image = snapshotPathFor(sidecar);
            s.name = std::filesystem::path(s.image).stem().string();
            s.recorded = {wrapAngle(p.x), p.y};
            s.prior = {s.recorded.x * sx_, s.recorded.y * sy_};
            // A depth whose pixel row no canvas could hold is a fault of that sidecar
            // alone; it must not take the survey's solve with it.
            if (!(std::fabs(s.prior.y) <= kMostRows)) {
                ++report_.skipped;
                trace_.skippedPosition(p, "its depth lies " + std::to_string(s.prior.y) +
                                              " pixel rows from depth 0, beyond any canvas");
                continue;
            }
            snapshots_.push_back(std::move(s));
        }
        if (snapshots_.empty()) {
            fail(RefineReport::Status::NothingToPlace, "no snapshot position to place");
            return false;
        }
        const std::string overwritten = outputThatIsASnapshot(
            catalogue_, {context_.outputPath(kRefinedMosaicFile), context_.outputPath(kRefinedPyramidFile),
                         context_.outputPath(kCoverageMaskFile), context_.outputPath(kQualityImageFile)});
        if (!overwritten.empty()) {
            fail(RefineReport::Status::Refused, overwritten + ": an input is never overwritten");
            return false;
        }
        return withinLimits();
    }

    // What the run will hold is checked before any snapshot is read: the prepared tiles,
    // and the canvas over the recorded depths widened by the offset bound.
    bool withinLimits() {
        const double limit = static_cast<double>(options_.limits.maxCanvasBytes);
        const double tileBytes = static_cast<double>(tile_.width) * tile_.height;
        const double tilesBytes = tileBytes * static_cast<double>(snapshots_.size());
        std::ostringstream why;
        why.precision(6);
        const bool sweeping = options_.pairMethod == PairMethod::Pixels;
        // The pixel method holds only what its sweeps need (checked once the pairs are
        // known) and a band of the canvas at a time.
        if (!sweeping && !(tilesBytes <= limit)) {
            why << snapshots_.size() << " prepared tiles of " << tile_.width << " x "
                << tile_.height << " pixels (" << tilesBytes << " bytes) exceed the limit of "
                << options_.limits.maxCanvasBytes << " bytes";
            fail(RefineReport::Status::NoCanvas, why.str());
            return false;
        }
        double minY = std::numeric_limits<double>::infinity(), maxY = -minY;
        for (const Snapshot& s : snapshots_) {
            minY = std::min(minY, s.prior.y);
            maxY = std::max(maxY, s.prior.y);
        }
        const double rows = std::round(maxY - minY + 2 * bound_.y) + tile_.height;
        const double blendedRows = sweeping ? 1.0 : rows;
        if (!(rows <= std::numeric_limits<int>::max()) ||
            !(blendedRows * turnCols_ * kBlendBytesPerPixel <= limit)) {
            why << "canvas of about " << rows << " x " << turnCols_ << " pixels (depths "
                << minY / sy_ << " to " << maxY / sy_ << ") would exceed the limit of "
                << options_.limits.maxCanvasBytes << " bytes";
            fail(RefineReport::Status::NoCanvas, why.str());
            return false;
        }
        return true;
    }

    // The features method: reads one snapshot and prepares its equalised tile and its
    // features; on failure leaves its tile empty and says why in its `problem`. `decoding`
    // keeps decodes one at a time. (The pixel method reads its snapshots as its sweeps
    // reach them: prepareSnapshots.)
    void prepareSnapshot(Snapshot& s, std::mutex& decoding) {
        try {
            {
                const std::lock_guard<std::mutex> one(decoding);
                // The shared snapshot reader refuses what cannot be a snapshot (a pipe, a
                // directory, a PNG header claiming too many pixels) with a reason.
                const cv::Mat image = readSnapshot(s.image, s.problem);
                if (image.empty()) {
                    if (s.problem.empty()) s.problem = "cannot be read as an image";
                    return;
                }
                s.tile = prepareTile(image, tile_, options_.tile);
            }
            if (!memoryToDescribe(s.tile.total())) {
                s.tile.release();
                s.forMemory = true;
                s.problem = outOfMemory("describing its tile needs about " +
                                        std::to_string(static_cast<long long>(
                                            tile_.area() * kSiftBytesPerPixel)) +
                                        " bytes");
                return;
            }
            s.features = detectTileFeatures(s.tile, options_);
        } catch (const cv::Exception& error) {
            s.tile.release();
            s.forMemory = error.code == cv::Error::StsNoMem;
            s.problem = s.forMemory ? outOfMemory(oneLine(error.what())) : oneLine(error.what());
        } catch (const std::bad_alloc&) {
            s.tile.release();
            s.forMemory = true;
            s.problem = "out of memory";
        }
    }

    void prepareTiles() {
        // One decoded snapshot at a time: a snapshot may be far larger than its tile. The
        // description of the tiles, the costly part, runs side by side.
        std::mutex decoding;
        cv::parallel_for_(cv::Range(0, static_cast<int>(snapshots_.size())), [&](const cv::Range& r) {
            for (int i = r.start; i < r.end; ++i) {
                prepareSnapshot(snapshots_[i], decoding);
                stepDone();
            }
        });
        // Skipped snapshots leave the list, so that every index below is a placed one.
        std::vector<Snapshot> kept;
        for (Snapshot& s : snapshots_) {
            if (s.tile.empty()) {
                ++report_.skipped;
                if (s.forMemory) ++report_.skippedForMemory;
                trace_.skippedSnapshot(s.image, s.problem);
            } else {
                kept.push_back(std::move(s));
            }
        }
        snapshots_.swap(kept);
        report_.snapshots = static_cast<int>(snapshots_.size());
    }

    // Every pair within the catalogue's neighbour window, angles compared modulo one turn.
    void findPairs() {
        std::vector<int> order(snapshots_.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return snapshots_[a].recorded.y < snapshots_[b].recorded.y;
        });
        const cv::Point2d reach = neighbourReach(catalogue_.imgWidthDeg, catalogue_.imgHeightDeg);
        const double windowX = reach.x, windowY = reach.y;
        const double turnPx = kFullTurnDeg * sx_;
        for (size_t i = 0; i < order.size(); ++i) {
            for (size_t j = i + 1; j < order.size(); ++j) {
                // Sorted by depth: once one is too far down, all later ones are.
                if (snapshots_[order[j]].recorded.y - snapshots_[order[i]].recorded.y >= windowY)
                    break;
                const int a = std::min(order[i], order[j]), b = std::max(order[i], order[j]);
                const Snapshot& sa = snapshots_[a];
                const Snapshot& sb = snapshots_[b];
                const double dy = sb.recorded.y - sa.recorded.y;
                const double dx = angleDifference(sb.recorded.x - sa.recorded.x);
                if (std::fabs(dx) >= windowX) continue;
                Pair pair;
                pair.a = a;
                pair.b = b;
                pair.expected = {dx * sx_, dy * sy_};
                // Across the seam the priors differ by about one turn more or less than
                // the pair's offset; the solve adds the canvas turn to keep the ring closed.
                const double turns = std::round((sb.prior.x - sa.prior.x - pair.expected.x) / turnPx);
                pair.turnShift = turns * turnCols_;
                pairs_.push_back(pair);
            }
        }
        std::sort(pairs_.begin(), pairs_.end(),
                  [](const Pair& p, const Pair& q) { return p.a != q.a ? p.a < q.a : p.b < q.b; });
        keepClosestPairs();
        report_.pairsTried = static_cast<int>(pairs_.size());
    }

    // Where snapshots crowd (many at one place, or a field of view far larger than the
    // steps), the pairs would grow with the square of their number: each snapshot keeps
    // its `maxPairsPerSnapshot` pairs of smallest predicted offset, and a pair stays when
    // either of its snapshots keeps it.
    void keepClosestPairs() {
        const size_t most = options_.maxPairsPerSnapshot;
        std::vector<std::vector<size_t>> of(snapshots_.size());
        for (size_t k = 0; k < pairs_.size(); ++k) {
            of[pairs_[k].a].push_back(k);
            of[pairs_[k].b].push_back(k);
        }
        std::vector<bool> keep(pairs_.size(), false);
        bool crowded = false;
        for (std::vector<size_t>& mine : of) {
            if (mine.size() > most) {
                crowded = true;
                std::stable_sort(mine.begin(), mine.end(), [&](size_t p, size_t q) {
                    return cv::norm(pairs_[p].expected) < cv::norm(pairs_[q].expected);
                });
                mine.resize(most);
            }
            for (size_t k : mine) keep[k] = true;
        }
        if (!crowded) return;
        std::vector<Pair> kept;
        for (size_t k = 0; k < pairs_.size(); ++k)
            if (keep[k]) kept.push_back(pairs_[k]);
        trace_.refineCrowdedPairs(static_cast<int>(pairs_.size() - kept.size()),
                                  static_cast<int>(pairs_.size()), static_cast<int>(most));
        pairs_.swap(kept);
    }

    // Registers the pairs `which` (indices into pairs_) of the features method, whose tiles
    // are all held, a step each. The results, in the order of `which`, are for
    // keepRegistrations.
    std::vector<MeasuredPair> registerPairs(const std::vector<int>& which) {
        std::vector<MeasuredPair> measured(which.size());
        cv::parallel_for_(cv::Range(0, static_cast<int>(which.size())), [&](const cv::Range& r) {
            for (int w = r.start; w < r.end; ++w) measurePair(which[w], measured[w], false);
        });
        return measured;
    }

    // Pair k registered into m: taken from the journal when it holds the pair, else measured
    // and recorded in it. In the pixel method's sweep (`sweeping`) its overlap is sampled for
    // the exposure solve and it is no step of its own (the sweep's steps are the tiles).
    void measurePair(int k, MeasuredPair& m, bool sweeping) {
        const bool stepEach = !sweeping, sampling = sweeping;
        const Pair& pair = pairs_[k];
        if (journal_->take(k, m.features, m.pixels)) {
            if (sampling) sampleExposure(pair, m);
            if (stepEach) stepDone();
            return;
        }
        try {
            if (options_.pairMethod == PairMethod::Pixels) {
                m.pixels = registerPixels(snapshots_[pair.a].prepared, snapshots_[pair.b].prepared,
                                          pair.expected, bound_, options_.pixels);
            } else {
                m.features = registerPair(snapshots_[pair.a].features, snapshots_[pair.b].features,
                                          tile_, pair.expected, bound_, options_);
            }
        } catch (const cv::Exception& error) {
            m.features = PairRegistration();
            m.fault = oneLine(error.what());
            m.features.reason = "registration failed";
        } catch (const std::bad_alloc&) {
            m.features = PairRegistration();
            m.fault = "out of memory";
            m.features.reason = "registration failed";
        }
        if (m.fault.empty()) journal_->record(k, m.features, m.pixels);
        if (sampling && m.fault.empty()) sampleExposure(pair, m);
        if (stepEach) stepDone();
    }

    // Keeps of the registrations of the pairs `which` what the solves and the tables read.
    void keepRegistrations(const std::vector<int>& which, std::vector<MeasuredPair>& measured) {
        const bool pixels = options_.pairMethod == PairMethod::Pixels;
        for (size_t w = 0; w < which.size(); ++w) {
            Pair& pair = pairs_[which[w]];
            MeasuredPair& m = measured[w];
            pair.fault = texts_.index(m.fault);
            if (pixels) {
                pair.accepted = m.pixels.accepted;
                pair.reason = texts_.index(m.pixels.reason);
                pair.pixels = pixelPairRecord(m.pixels);
                pair.exposure = std::move(m.exposure);
            } else {
                pair.accepted = m.features.accepted;
                features_[which[w]].registration = std::move(m.features);
            }
        }
    }

    // One line for each of the pairs `which` whose registration broke off.
    void reportPairFaults(const std::vector<int>& which) const {
        for (int k : which) {
            const Pair& pair = pairs_[k];
            if (pair.fault != 0)
                trace_.cannotRegisterPair(snapshots_[pair.a].image, snapshots_[pair.b].image,
                                          texts_.text(pair.fault));
        }
    }

    // The journal of measured pairs (pair_cache.h): pairs measured before are taken from it,
    // and every pair measured now is recorded in it.
    void openPairJournal() {
        std::vector<std::string> images;
        std::vector<cv::Point2d> recorded;
        for (const Snapshot& s : snapshots_) {
            images.push_back(s.image);
            recorded.push_back(s.recorded);
        }
        std::vector<JournalPair> pairs;
        for (const Pair& pair : pairs_) pairs.push_back({pair.a, pair.b, pair.expected});
        journal_ = std::make_unique<PairJournal>(context_, options_, tile_, bound_, images,
                                                 recorded, pairs);
    }

    // Writes the journal's last records; false when the run ends here: a shard, whose
    // pairs are solved by the run that merges the shards.
    // The journal, with the records it held, is let go: the solve holds the pairs alone.
    bool closePairJournal() {
        const bool written = journal_->finish();
        report_.pairsFromCache = journal_->fromCache();
        report_.pairsMeasured = journal_->measured();
        report_.journalFile = journal_->file();
        const bool shardOnly = journal_->shardOnly();
        if (shardOnly) report_.shardPairs = journal_->share();
        journal_.reset();
        if (!shardOnly) return true;
        report_.shardOnly = true;
        if (!written) {
            report_.status = RefineReport::Status::ResultNotWritten;
            report_.problem = "the pairs of the shard could not be kept in " +
                              printableName(report_.journalFile);
        }
        return false;
    }

    // Solves once over every accepted pair, refuses those the solve leaves far off, and
    // solves again without them.
    bool solve() {
        if (options_.pairMethod == PairMethod::Pixels) return solvePosesOfPairs();
        std::vector<cv::Point2d> priors;
        for (const Snapshot& s : snapshots_) priors.push_back(s.prior);
        PlacementSolveOptions solveOptions;
        solveOptions.pairSigmaPx = options_.pairSigmaPx;
        solveOptions.priorSigmaPx =
            options_.priorSigmaPx > 0 ? options_.priorSigmaPx : std::max(bound_.x, bound_.y);
        solveOptions.robustStartPx = options_.robustStartPx;
        solveOptions.robustEndPx = options_.robustEndPx;

        auto constraintsOf = [&](std::vector<int>& used) {
            std::vector<PairConstraint> constraints;
            used.clear();
            for (size_t k = 0; k < pairs_.size(); ++k) {
                const Pair& pair = pairs_[k];
                if (!pair.accepted || pair.outlier) continue;
                PairConstraint c;
                c.a = pair.a;
                c.b = pair.b;
                c.offset = features_[k].registration.offset + cv::Point2d(pair.turnShift, 0);
                constraints.push_back(c);
                used.push_back(static_cast<int>(k));
            }
            return constraints;
        };

        std::vector<int> used;
        PlacementSolution solution = solvePlacement(priors, constraintsOf(used), solveOptions);
        if (!solution.ok) {
            fail(RefineReport::Status::Failed, "the placement solve did not converge");
            return false;
        }
        bool anyOutlier = false;
        for (size_t k = 0; k < used.size(); ++k)
            if (cv::norm(solution.residuals[k]) > options_.outlierResidualPx) {
                pairs_[used[k]].outlier = true;
                anyOutlier = true;
            }
        if (anyOutlier) {
            solution = solvePlacement(priors, constraintsOf(used), solveOptions);
            if (!solution.ok) {
                fail(RefineReport::Status::Failed, "the placement solve did not converge");
                return false;
            }
        }
        for (size_t i = 0; i < snapshots_.size(); ++i) snapshots_[i].solved = solution.positions[i];
        // Residuals of every pair the registration accepted, outliers included.
        for (size_t k = 0; k < pairs_.size(); ++k) {
            const Pair& pair = pairs_[k];
            if (!pair.accepted) continue;
            features_[k].residual = snapshots_[pair.b].solved - snapshots_[pair.a].solved -
                                    (features_[k].registration.offset + cv::Point2d(pair.turnShift, 0));
        }
        countPairs();
        return true;
    }

    // The pose constraint of a pair registered on its pixels. The registration turns tile
    // b about its pixel grid's centre, (w - 1) / 2, the solve about the tile's centre,
    // w / 2: the same motion then has an offset that differs by (R - I) (1/2, 1/2). Its
    // uncertainty is taken where the overlap fixes it best, the offset of the overlap's
    // centre (which the rotation does not move) and the rotation, and carried to the tile
    // centre through the lever from there, so that a rotation the overlap hardly fixes
    // cannot pull the offset.
    PoseConstraint constraintOf(const Pair& pair) const {
        const PixelPairRecord& r = pair.pixels;
        const double theta = r.rotationDeg * kRadPerDeg;
        const double cs = std::cos(theta), sn = std::sin(theta);
        const cv::Point2d half(0.5, 0.5);
        const cv::Point2d turned(cs * half.x - sn * half.y, sn * half.x + cs * half.y);
        PoseConstraint c;
        c.a = pair.a;
        c.b = pair.b;
        c.offset = r.offset + turned - half;
        c.dRollRad = theta;
        c.turnShiftPx = pair.turnShift;
        const double floorPx = options_.pairSigmaFloorPx;
        const double floorRad = options_.pairSigmaFloorDeg * kRadPerDeg;
        const double sigmaTheta2 = r.rotationVarianceDeg2 * kRadPerDeg * kRadPerDeg + floorRad * floorRad;
        const cv::Matx33d overlap(r.overlapCovariance(0, 0) + floorPx * floorPx, r.overlapCovariance(0, 1), 0,
                                  r.overlapCovariance(1, 0), r.overlapCovariance(1, 1) + floorPx * floorPx, 0,
                                  0, 0, sigmaTheta2);
        // offset = overlapOffset - (R(theta) - I) q, q from the centre to the overlap's.
        const cv::Point2d q =
            r.overlapCentre - cv::Point2d((tile_.width - 1) / 2.0, (tile_.height - 1) / 2.0);
        const cv::Matx33d lever(1, 0, sn * q.x + cs * q.y,
                                0, 1, -(cs * q.x - sn * q.y),
                                0, 0, 1);
        c.covariance = lever * overlap * lever.t();
        return c;
    }

    // The pixel method's solve of position and roll: once over every accepted pair, then
    // again without those the solve leaves far off.
    bool solvePosesOfPairs() {
        std::vector<cv::Point2d> priors;
        for (const Snapshot& s : snapshots_) priors.push_back(s.prior);
        PoseSolveOptions solveOptions;
        solveOptions.priorSigmaPx =
            options_.priorSigmaPx > 0 ? options_.priorSigmaPx : std::max(bound_.x, bound_.y);
        solveOptions.rollPriorSigmaRad = options_.rollPriorSigmaDeg * kRadPerDeg;
        auto constraintsOf = [&](std::vector<int>& used, bool outliersToo) {
            std::vector<PoseConstraint> constraints;
            used.clear();
            for (size_t k = 0; k < pairs_.size(); ++k) {
                const Pair& pair = pairs_[k];
                if (!pair.accepted || (pair.outlier && !outliersToo)) continue;
                constraints.push_back(constraintOf(pair));
                used.push_back(static_cast<int>(k));
            }
            return constraints;
        };
        std::vector<int> used;
        PoseSolution solution = solvePoses(priors, constraintsOf(used, false), tile_, solveOptions);
        bool anyOutlier = false;
        for (size_t k = 0; solution.ok && k < used.size(); ++k)
            if (solution.mismatchPx[k] > options_.outlierResidualPx) {
                pairs_[used[k]].outlier = true;
                anyOutlier = true;
            }
        if (solution.ok && anyOutlier)
            solution = solvePoses(priors, constraintsOf(used, false), tile_, solveOptions);
        if (!solution.ok) {
            fail(RefineReport::Status::Failed, "the placement solve did not converge");
            return false;
        }
        for (size_t i = 0; i < snapshots_.size(); ++i) {
            snapshots_[i].solved = solution.positions[i];
            snapshots_[i].rollRad = solution.rollsRad[i];
        }
        // Residuals of every accepted pair, outliers included.
        const std::vector<PoseConstraint> all = constraintsOf(used, true);
        const std::vector<PoseResidual> residuals =
            poseResiduals(solution.positions, solution.rollsRad, all, tile_);
        for (size_t k = 0; k < used.size(); ++k) {
            pairs_[used[k]].poseResidual = residuals[k].residual;
            pairs_[used[k]].mismatchPx = residuals[k].mismatchPx;
        }
        countPairs();
        return true;
    }

    // Pairs accepted and dropped, and the snapshots no accepted pair touches.
    void countPairs() {
        std::vector<bool> paired(snapshots_.size(), false);
        for (const Pair& pair : pairs_) {
            if (pair.accepted && !pair.outlier) {
                ++report_.pairsAccepted;
                paired[pair.a] = paired[pair.b] = true;
            } else {
                ++report_.pairsDropped;
                if (pair.outlier) ++report_.pairsOutliers;
            }
        }
        report_.unpaired = static_cast<int>(std::count(paired.begin(), paired.end(), false));
    }


    // ---- The pixel method: two sweeps along the axis ----

    // Pairs found from the recorded positions; the first sweep reads, prepares and
    // registers in depth order; the solve; the second sweep composes the mosaic band by
    // band. Prepared snapshots are held only while a sweep needs them.
    void runSweeping() {
        findPairs();
        if (!sweepsFitTheCache()) return;
        openPairJournal();
        // The pairs are registered as the sweep reads the tiles: its steps are the tiles.
        context_.beginStage(RunStage::Tiles, snapshots_.size());
        sweepPairs();
        context_.beginStage(RunStage::Pairs, 0);
        if (!closePairJournal()) return;
        dropUnreadable();
        if (report_.snapshots == 0) {
            fail(RefineReport::Status::NothingToPlace, "no snapshot could be read");
            return;
        }
        trace_.refineStarted(report_.snapshots, tile_, sx_, sy_);
        std::vector<int> all(pairs_.size());
        std::iota(all.begin(), all.end(), 0);
        reportPairFaults(all);
        solveAndCompose();
    }

    // Bytes of one prepared snapshot: its view at tile size, its grey when the view is in
    // colour, and the grey's preparation for the pairs; while composing only the view.
    double preparedBytes(bool composing) const {
        const double area = static_cast<double>(tile_.area());
        const double view = snapshotChannels_ == 1 ? area : 3 * area;
        if (composing) return view;
        return view + (snapshotChannels_ == 1 ? 0 : area) + kPreparedPixelsBytesPerPixel * area;
    }

    // Snapshots in depth order (recorded depth, then catalogue order): position -> index.
    std::vector<int> depthOrder() const {
        std::vector<int> order(snapshots_.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return snapshots_[a].recorded.y < snapshots_[b].recorded.y;
        });
        return order;
    }

    // The first sweep: position p (of depthOrder) is prepared at step p and needed until
    // the last step at which a pair of it is registered, the later position of the pair.
    std::vector<LiveRange> pairSweepRanges(const std::vector<int>& position) const {
        std::vector<LiveRange> live(snapshots_.size());
        for (size_t p = 0; p < live.size(); ++p) live[p] = {static_cast<int>(p), static_cast<int>(p)};
        for (const Pair& pair : pairs_) {
            const int pa = position[pair.a], pb = position[pair.b];
            const int later = std::max(pa, pb);
            live[pa].last = std::max(live[pa].last, later);
            live[pb].last = std::max(live[pb].last, later);
        }
        return live;
    }

    // The bands of the mosaic: rows per band for a canvas of `cols` columns and `rows`
    // rows, and the bands made side by side.
    // Two bands a worker, so that one slow band does not leave the others idle.
    int bandsAtOnce() const { return std::max(1, std::min(kMostBandsAtOnce, 2 * cv::getNumThreads())); }
    int rowsPerBand(int cols, int rows) const {
        return bandRowsFor(static_cast<double>(cols) * kBlendBytesPerPixel, rows,
                           static_cast<double>(options_.bandBytes), bandsAtOnce(), kMinBandRows);
    }

    // The bands each tile is drawn in, from the canvas rows its patch takes.
    static std::vector<LiveRange> bandRanges(const std::vector<cv::Range>& patchRows, int bandRows,
                                             int bands, int reach) {
        std::vector<LiveRange> live;
        const auto floorDiv = [](long long a, long long b) {
            return static_cast<int>(a >= 0 ? a / b : -((-a + b - 1) / b));
        };
        for (const cv::Range& r : patchRows)
            live.push_back({std::max(0, floorDiv(r.start - reach, bandRows)),
                            std::min(bands - 1, floorDiv(r.end + reach - 1, bandRows))});
        return live;
    }

    // Before any snapshot is read: what the two sweeps must hold at once, the second
    // estimated from the recorded depths widened by the offset bound, is within the cache.
    bool sweepsFitTheCache() {
        const std::vector<int> order = depthOrder();
        std::vector<int> position(order.size());
        for (size_t p = 0; p < order.size(); ++p) position[order[p]] = static_cast<int>(p);
        const int n = static_cast<int>(snapshots_.size());
        const double pairing =
            peakLiveBytes(pairSweepRanges(position), std::vector<double>(n, preparedBytes(false)), n);
        double top = std::numeric_limits<double>::infinity(), bottom = -top;
        for (const Snapshot& s : snapshots_) {
            top = std::min(top, s.prior.y);
            bottom = std::max(bottom, s.prior.y);
        }
        // A tile's patch: its rows, the bound either way, its turn and the resampling.
        const double reach = bound_.y + 0.05 * tile_.width + 8;
        const int rows = static_cast<int>(std::round(bottom - top + 2 * bound_.y) + tile_.height);
        const int bandRows = rowsPerBand(turnCols_, rows);
        const int bands = (rows + bandRows - 1) / bandRows;
        std::vector<cv::Range> patchRows;
        for (const Snapshot& s : snapshots_) {
            const double y = s.prior.y - top + bound_.y;
            patchRows.emplace_back(static_cast<int>(std::floor(y - reach)),
                                   static_cast<int>(std::ceil(y + tile_.height + reach)));
        }
        const double composing =
            peakLiveBytes(bandRanges(patchRows, bandRows, bands, PoseCompositionOptions().seamReach),
                          std::vector<double>(n, preparedBytes(true)), bands);
        const double most = std::max(pairing, composing);
        // The views kept from the pairs for the composition, which would otherwise read
        // those snapshots again: at most as many bytes as the composition holds at once,
        // and what the cache has room for beside the sweeps.
        keepBudget_ = std::clamp(static_cast<double>(options_.cacheBytes) - most, 0.0, composing);
        if (most <= static_cast<double>(options_.cacheBytes)) return true;
        std::ostringstream why;
        why.precision(6);
        why << "the sweep along the axis would hold " << most / preparedBytes(most != pairing)
            << " prepared snapshots of " << tile_.width << " x " << tile_.height << " pixels ("
            << most << " bytes) at once, more than the cache of " << options_.cacheBytes
            << " bytes";
        fail(RefineReport::Status::NoCanvas, why.str());
        return false;
    }

    // Reads and prepares the snapshots `which` side by side (the snapshot reader keeps the
    // decodes in flight within its budget of memory): the view at tile size in the
    // snapshot's own tone and colour, and its grey.
    void prepareSnapshots(const std::vector<int>& which, bool composing) {
        cv::parallel_for_(cv::Range(0, static_cast<int>(which.size())), [&](const cv::Range& r) {
            for (int w = r.start; w < r.end; ++w) prepareSnapshot(snapshots_[which[w]], composing);
        });
        countPrepared(which, composing);
    }

    // Reads snapshot s at tile size (and, for the pairs, prepares its grey); a snapshot
    // that cannot be read is left with its problem.
    void prepareSnapshot(Snapshot& s, bool composing) const {
        if (s.viewKept) return;  // as read for the pairs
        try {
            SnapshotLimits reading;
            reading.keepColour = true;
            cv::Mat image = readSnapshot(s.image, s.problem, reading);
            if (image.empty()) {
                if (s.problem.empty()) s.problem = "cannot be read as an image";
                return;
            }
            cv::resize(image, s.view, tile_, 0, 0, cv::INTER_AREA);
            image.release();  // the snapshot may be far larger than its view
            if (composing) return;
            if (s.view.channels() == 1)
                s.tile = s.view;
            else
                cv::cvtColor(s.view, s.tile, cv::COLOR_BGR2GRAY);
            s.prepared = preparePixels(s.tile, options_.pixels);
        } catch (const cv::Exception& error) {
            s.view.release();
            s.tile.release();
            s.prepared = PreparedPixels();
            s.forMemory = error.code == cv::Error::StsNoMem;
            s.problem = s.forMemory ? outOfMemory(oneLine(error.what())) : oneLine(error.what());
        } catch (const std::bad_alloc&) {
            s.view.release();
            s.tile.release();
            s.prepared = PreparedPixels();
            s.forMemory = true;
            s.problem = "out of memory";
        }
    }

    // The snapshots `which` as prepared: counted as held, and made of the mosaic's type.
    void countPrepared(const std::vector<int>& which, bool composing) {
        for (int i : which) {
            Snapshot& s = snapshots_[i];
            if (s.view.empty()) continue;
            if (s.viewKept) {
                // Held since its pairs: now held as the composition's, counted below.
                stopKeeping(s);
                ++report_.viewsKept;
            }
            if (viewType_ < 0) viewType_ = s.view.type();
            // One type for the whole mosaic: a grey snapshot among colour ones is made colour.
            if (composing && s.view.type() != viewType_)
                cv::cvtColor(s.view, s.view, viewType_ == CV_8UC1 ? cv::COLOR_BGR2GRAY : cv::COLOR_GRAY2BGR);
            heldBytes_ += heldBytesOf(s);
            ++held_;
        }
        peakHeldBytes_ = std::max(peakHeldBytes_, heldBytes_);
        peakHeld_ = std::max(peakHeld_, held_);
    }

    // What a read snapshot holds: its view, its grey when that is another image, and the
    // grey's preparation for the pairs.
    static double heldBytesOf(const Snapshot& s) {
        double bytes = static_cast<double>(s.view.total() * s.view.elemSize()) +
                       (s.tile.data != s.view.data ? static_cast<double>(s.tile.total()) : 0.0);
        for (const PixelLevel& level : s.prepared.levels)
            for (const cv::Mat* m : level.images())
                bytes += static_cast<double>(m->total() * m->elemSize());
        return bytes;
    }

    // A snapshot done with: all let go, or, once its pairs are registered and while the
    // budget allows, its view kept for the composition.
    void letGo(int i, bool keepView = false) {
        Snapshot& s = snapshots_[i];
        if (s.view.empty()) return;
        heldBytes_ -= heldBytesOf(s);
        --held_;
        s.tile.release();
        s.prepared = PreparedPixels();
        const double viewBytes = heldBytesOf(s);
        if (keepView && keptBytes_ + viewBytes <= keepBudget_) {
            s.viewKept = true;
            keptBytes_ += viewBytes;
            heldBytes_ += viewBytes;
            return;
        }
        s.view.release();
    }

    // A kept view no longer counted as kept, nor as held.
    void stopKeeping(Snapshot& s) {
        s.viewKept = false;
        keptBytes_ -= heldBytesOf(s);
        heldBytes_ -= heldBytesOf(s);
    }

    // A run of the first sweep on the workers: the snapshots `arriving` prepared, and the
    // pairs `which` registered, each pair taken once every snapshot is and waiting only for
    // its own two, so that the workers do not wait for the slowest snapshot before the
    // pairs. A pair of a snapshot that could not be read is marked unreadable instead.
    std::vector<MeasuredPair> prepareAndRegister(const std::vector<int>& arriving, const std::vector<int>& which) {
        std::mutex mutex;
        std::condition_variable prepared;
        std::vector<char> ready(snapshots_.size(), 1);
        for (int i : arriving) ready[i] = 0;
        const auto markReady = [&](int i) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                ready[i] = 1;
            }
            prepared.notify_all();
        };
        std::vector<MeasuredPair> measured(which.size());
        const int n = static_cast<int>(arriving.size());
        parallelInOrder(n + static_cast<int>(which.size()), [&](int item) {
            if (item < n) {
                const int i = arriving[item];
                try {
                    prepareSnapshot(snapshots_[i], false);
                } catch (...) {
                    markReady(i);  // no pair waits for it
                    throw;
                }
                markReady(i);
                stepDone();
                return;
            }
            const int w = item - n;
            Pair& pair = pairs_[which[w]];
            {
                std::unique_lock<std::mutex> lock(mutex);
                prepared.wait(lock, [&] { return ready[pair.a] && ready[pair.b]; });
            }
            if (snapshots_[pair.a].tile.empty() || snapshots_[pair.b].tile.empty())
                pair.unreadable = true;
            else
                measurePair(which[w], measured[w], true);
        });
        return measured;
    }

    // The first sweep: in depth order, each run of depths prepares the snapshots it
    // reaches, registers the pairs whose later snapshot lies in it, samples their overlaps
    // for the exposure solve, adds the tiles to the shading's sum, and lets go of every
    // snapshot whose pairs are all registered.
    void sweepPairs() {
        const std::vector<int> order = depthOrder();
        const int n = static_cast<int>(order.size());
        std::vector<int> position(order.size());
        for (int p = 0; p < n; ++p) position[order[p]] = p;
        const std::vector<LiveRange> live = pairSweepRanges(position);
        std::vector<std::vector<int>> pairsAt(order.size());
        for (size_t k = 0; k < pairs_.size(); ++k)
            pairsAt[std::max(position[pairs_[k].a], position[pairs_[k].b])].push_back(static_cast<int>(k));
        // Runs long enough for the cores to share their pairs, short enough to hold little.
        const int runSteps = std::max(64, 8 * cv::getNumThreads());
        const std::vector<cv::Range> runs = sweepRuns(
            live, std::vector<double>(order.size(), preparedBytes(false)), n,
            static_cast<double>(options_.cacheBytes) - keepBudget_, runSteps);
        composeInSweptMemory_ = runs.size() == 1;
        std::vector<int> heldPositions;
        for (const cv::Range& run : runs) {
            std::vector<int> arriving;
            for (int p = run.start; p < run.end; ++p) arriving.push_back(order[p]);
            std::vector<int> candidates;
            for (int p = run.start; p < run.end; ++p)
                candidates.insert(candidates.end(), pairsAt[p].begin(), pairsAt[p].end());
            std::vector<MeasuredPair> measured = prepareAndRegister(arriving, candidates);
            countPrepared(arriving, false);
            std::vector<const cv::Mat*> summing;
            for (int i : arriving) {
                const Snapshot& s = snapshots_[i];
                if (s.tile.empty() || (!tileSum_.empty() && s.tile.size() != tileSum_.size())) continue;
                if (tileSum_.empty()) tileSum_ = cv::Mat::zeros(s.tile.size(), CV_64F);
                summing.push_back(&s.tile);
                ++tilesSummed_;
            }
            // Exact in doubles, in any order: the rows side by side.
            cv::parallel_for_(cv::Range(0, tileSum_.rows), [&](const cv::Range& r) {
                cv::Mat rows = tileSum_.rowRange(r);
                for (const cv::Mat* tile : summing) cv::accumulate(tile->rowRange(r), rows);
            });
            std::vector<int> registered;
            std::vector<MeasuredPair> kept;
            for (size_t c = 0; c < candidates.size(); ++c) {
                if (pairs_[candidates[c]].unreadable) continue;
                registered.push_back(candidates[c]);
                kept.push_back(std::move(measured[c]));
            }
            keepRegistrations(registered, kept);
            measured.clear();
            for (int p = run.start; p < run.end; ++p) heldPositions.push_back(p);
            std::vector<int> still, going;
            for (int p : heldPositions) (live[p].last < run.end ? going : still).push_back(p);
            // Where a trim follows, the preparations' pages go back first, side by side.
            if (!composeInSweptMemory_)
                cv::parallel_for_(cv::Range(0, static_cast<int>(going.size())), [&](const cv::Range& r) {
                    for (int g = r.start; g < r.end; ++g)
                        for (const PixelLevel& level : snapshots_[order[going[g]]].prepared.levels)
                            for (const cv::Mat* m : level.images()) givePagesBack(*m);
                });
            for (int p : going) letGo(order[p], true);
            heldPositions.swap(still);
            // What was let go goes back to the system now: the heap's free space, split by
            // what the pairs keep between the snapshots' images, would otherwise stay taken
            // and grow with the length of the sweep.
            releaseFreedMemory();
        }
    }

    // What a phase let go goes back to the system while the next starts, on a thread of its
    // own (on seven cores the trims at the ring's sweep ends were 0.1 s of one thread, the
    // others waiting): without it the solve's memory and the bands' would add up. Except
    // after a sweep of the pairs in one run, which held every prepared snapshot at once:
    // the composition holds less, and takes it from what that sweep let go; given back, it
    // would be zeroed and faulted in again (on 15 cores a tenth of the ring's time).
    void releaseFreedMemory() {
        if (!composeInSweptMemory_) heapTrim_.ask();
    }

    // What the exposure solve needs of a pair measured on the pixels, when accepted, sampled
    // through its measured motion while both tiles are held: b's point u lies at
    // R(theta) (u - c) + c + offset in a, c the centre of the pixel grid.
    void sampleExposure(const Pair& pair, MeasuredPair& m) const {
        if (!m.pixels.accepted) return;
        const PixelPairRecord record = pixelPairRecord(m.pixels);  // as the solves take it
        const double theta = record.rotationDeg * kRadPerDeg;
        const double cs = std::cos(theta), sn = std::sin(theta);
        const cv::Point2d c((tile_.width - 1) / 2.0, (tile_.height - 1) / 2.0);
        const cv::Point2d t = c + record.offset;
        // u = R(-theta) (v - t) + c for v in a.
        const cv::Matx23d aToB(cs, sn, c.x - (cs * t.x + sn * t.y),  //
                               -sn, cs, c.y - (-sn * t.x + cs * t.y));
        try {
            m.exposure = sampleOverlap(snapshots_[pair.a].tile, snapshots_[pair.b].tile, aToB,
                                       options_.exposureSampling);
        } catch (const std::bad_alloc&) {
            m.exposure.clear();
        }
    }

    // Snapshots that could not be read leave the list, with their line each, and so do
    // the pairs they are in, so that every index below is a placed one.
    void dropUnreadable() {
        std::vector<int> newIndex(snapshots_.size(), -1);
        std::vector<Snapshot> kept;
        for (size_t i = 0; i < snapshots_.size(); ++i) {
            Snapshot& s = snapshots_[i];
            if (!s.problem.empty()) {
                ++report_.skipped;
                if (s.forMemory) ++report_.skippedForMemory;
                trace_.skippedSnapshot(s.image, s.problem);
            } else {
                newIndex[i] = static_cast<int>(kept.size());
                kept.push_back(std::move(s));
            }
        }
        snapshots_.swap(kept);
        std::vector<Pair> pairs;
        for (Pair& pair : pairs_) {
            if (pair.unreadable || newIndex[pair.a] < 0 || newIndex[pair.b] < 0) continue;
            pair.a = newIndex[pair.a];
            pair.b = newIndex[pair.b];
            pairs.push_back(std::move(pair));
        }
        pairs_.swap(pairs);
        report_.snapshots = static_cast<int>(snapshots_.size());
        report_.pairsTried = static_cast<int>(pairs_.size());
    }

    // The second sweep: the mosaic composed a band of rows at a time, a few bands side by
    // side, each band written to the PNG and the pyramidal TIFF as soon as it is made;
    // every tile resampled by its solved roll and sub-pixel place, divided by its exposure
    // gain and the shared shading, and feathered, the pixels those of the whole canvas.
    bool composeInBands(const cv::Mat& shading) {
        std::vector<ExposureOverlap> overlaps;
        for (Pair& pair : pairs_) {
            if (!pair.accepted || pair.outlier) continue;
            overlaps.push_back({pair.a, pair.b, std::move(pair.exposure)});
        }
        const ExposureSolution exposure =
            solveExposure(static_cast<int>(snapshots_.size()), overlaps, tile_, shading);
        overlaps.clear();
        overlaps.shrink_to_fit();
        std::vector<PosedTile> shapes;
        for (size_t i = 0; i < snapshots_.size(); ++i) {
            Snapshot& s = snapshots_[i];
            s.gain = exposure.ok ? exposure.gains[i] : 1.0;
            shapes.push_back(PosedTile::shape(tile_, {s.solved.x, s.solved.y - topY_}, s.rollRad));
        }
        PoseCompositionOptions compose;
        compose.turnCols = turnCols_;
        compose.rows = report_.canvasRows;
        std::string problem;
        const PoseCanvasFrame frame = poseCanvasFrame(shapes, compose, problem);
        if (!problem.empty()) {
            fail(RefineReport::Status::Failed, problem);
            return false;
        }
        firstColumnX_ = frame.firstColumnX;
        report_.canvasCols = frame.cols;
        std::vector<cv::Range> patchRows;
        for (const PosedTile& t : shapes) patchRows.push_back(posePatchRows(t, frame, compose));
        const int bandRows = rowsPerBand(frame.cols, frame.rows);
        const int bands = (frame.rows + bandRows - 1) / bandRows;
        report_.bands = bands;
        report_.bandRows = bandRows;
        const std::vector<LiveRange> live = bandRanges(patchRows, bandRows, bands, compose.seamReach);
        std::vector<int> byFirstBand(snapshots_.size());
        std::iota(byFirstBand.begin(), byFirstBand.end(), 0);
        std::stable_sort(byFirstBand.begin(), byFirstBand.end(),
                         [&](int a, int b) { return live[a].first < live[b].first; });

        const int type = viewType_ >= 0 ? viewType_ : CV_8UC1;
        std::string why;
        auto png = openPngBandStream(report_.resultFile, frame.cols, frame.rows, type, why);
        if (!png) return notWritten(report_.resultFile, why);
        report_.pyramidFile = context_.outputPath(kRefinedPyramidFile);
        PixelScale scale;
        scale.pixelsPerUnitX = sx_;
        scale.pixelsPerUnitY = sy_;
        auto tiff = openTiffPyramidWriter(report_.pyramidFile, frame.cols, frame.rows, type, scale, why);
        if (!tiff) return notWritten(report_.pyramidFile, why);
        // The tables are complete now: they go to their temporary files, put in place after
        // the mosaic, and the pairs are let go, so that the bands hold positions only.
        report_.positionsFile = context_.outputPath(kRefinedPositionsFile);
        report_.pairsFile = context_.outputPath(kRefinedPairsFile);
        if (!stageTable(positionsOut_, report_.positionsFile, positionsTable()) ||
            !stageTable(pairsOut_, report_.pairsFile, pairsTable()))
            return false;
        describe();
        std::vector<Pair>().swap(pairs_);
        releaseFreedMemory();

        const std::vector<cv::Range> runs = sweepRuns(
            live, std::vector<double>(snapshots_.size(), preparedBytes(true)), bands,
            static_cast<double>(options_.cacheBytes) - keepBudget_, bandsAtOnce());
        // A view kept for a tile that no band draws is let go at once.
        for (size_t i = 0; i < snapshots_.size(); ++i)
            if (snapshots_[i].viewKept && live[i].first > live[i].last) {
                stopKeeping(snapshots_[i]);
                snapshots_[i].view.release();
            }
        size_t next = 0;  // of byFirstBand: the next tile to prepare
        std::vector<int> heldTiles;
        SeamTally tally;
        const cv::Mat empty = cv::Mat::zeros(bandRows, frame.cols, type);
        for (const cv::Range& run : runs) {
            std::vector<int> arriving;
            for (; next < byFirstBand.size() && live[byFirstBand[next]].first < run.end; ++next)
                if (live[byFirstBand[next]].first <= live[byFirstBand[next]].last)
                    arriving.push_back(byFirstBand[next]);
            prepareSnapshots(arriving, true);
            for (int i : arriving)
                if (snapshots_[i].view.empty()) {
                    trace_.skippedSnapshot(snapshots_[i].image, snapshots_[i].problem);
                    snapshots_[i].problem.clear();
                }
            heldTiles.insert(heldTiles.end(), arriving.begin(), arriving.end());
            // The bands are written in order as they are made, beside the making of the next;
            // each is compressed for the PNG where it is made.
            std::vector<PoseCanvas> made(run.size());
            std::vector<CompressedPngBand> compressed(run.size());
            std::string failedFile;    // the output that could not be written, or empty
            std::string bandProblem;   // why a band could not be made, or empty
            const auto bandImage = [&](int k) {
                const int rows = std::min(bandRows, frame.rows - (run.start + k) * bandRows);
                return made[k].image.empty() ? empty.rowRange(0, rows) : made[k].image;
            };
            InOrder writing(run.size(), [&](int k) {
                if (!made[k].ok) {
                    bandProblem = made[k].problem;
                    return false;
                }
                try {
                    tally += made[k].seamTally;
                    if (!png->writeRows(bandImage(k), compressed[k], why))
                        failedFile = report_.resultFile;
                    else if (!tiff->writeRows(bandImage(k), why))
                        failedFile = report_.pyramidFile;
                } catch (const std::bad_alloc&) {
                    bandProblem = "out of memory";
                } catch (const cv::Exception& error) {
                    bandProblem = oneLine(error.what());
                }
                made[k] = PoseCanvas();
                compressed[k] = CompressedPngBand();
                return failedFile.empty() && bandProblem.empty();
            });
            parallelInOrder(run.size(), [&](int k) {
                const PoseBand band{(run.start + k) * bandRows,
                                    std::min(bandRows, frame.rows - (run.start + k) * bandRows)};
                const std::vector<unsigned char> roles = bandRoles(patchRows, band, compose);
                std::vector<PosedTile> given;
                bool drawn = false;
                for (size_t i = 0; i < roles.size(); ++i) {
                    if (roles[i] != kBandDraws) continue;
                    const Snapshot& s = snapshots_[i];
                    // A snapshot that could not be read again still shapes the seams.
                    if (s.view.empty()) {
                        given.push_back(shapes[i]);
                        continue;
                    }
                    given.emplace_back(s.view, shapes[i].topLeft, s.rollRad, s.gain);
                    drawn = true;
                }
                if (!drawn)
                    made[k].ok = true;  // an empty band: nothing to make
                else
                    made[k] = composePoseBand(given, shading, compose, frame, band);
                if (made[k].ok) {
                    try {
                        compressed[k] = png->compress(bandImage(k), (run.start + k) * bandRows);
                    } catch (const std::bad_alloc&) {
                        made[k] = PoseCanvas();
                        made[k].problem = "out of memory";
                    }
                }
                writing.made(k);
            });
            if (!writing.finish()) {
                if (!failedFile.empty()) return notWritten(failedFile, why);
                fail(RefineReport::Status::Failed,
                     bandProblem.empty() ? std::string("a band of the mosaic could not be written") : bandProblem);
                return false;
            }
            std::vector<int> still;
            for (int i : heldTiles) {
                if (live[i].last < run.end)
                    letGo(i);
                else
                    still.push_back(i);
            }
            heldTiles.swap(still);
        }
        report_.seamFigure = seamFigureOf(tally);
        report_.heldSnapshots = peakHeld_;
        report_.heldBytes = peakHeldBytes_;
        if (!png->finish(why)) return notWritten(report_.resultFile, why);
        if (!tiff->finish(why)) return notWritten(report_.pyramidFile, why);
        return true;
    }

    bool stageTable(std::unique_ptr<ReplacingFile>& out, const std::string& file, const std::string& text) {
        out = std::make_unique<ReplacingFile>();
        std::string why;
        if (out->open(file, why) &&
            out->write(reinterpret_cast<const unsigned char*>(text.data()), text.size(), why))
            return true;
        out.reset();
        return notWritten(file, why);
    }

    static bool commitTable(std::unique_ptr<ReplacingFile>& out, std::string& why) {
        const bool committed = out && out->commit(why);
        out.reset();
        return committed;
    }

    // The output that cannot be written ends the run.
    bool notWritten(const std::string& file, const std::string& why) {
        report_.status = RefineReport::Status::ResultNotWritten;
        report_.problem = cannotWriteLine(file, why);
        trace_.runProblem(report_.problem);
        return false;
    }

    void compose() {
        double minY = std::numeric_limits<double>::infinity(), maxY = -minY;
        for (const Snapshot& s : snapshots_) {
            minY = std::min(minY, s.solved.y);
            maxY = std::max(maxY, s.solved.y);
        }
        topY_ = minY;
        // A last row that the lowest tile would cover by less than half a pixel is left out.
        const double rows = std::round(maxY - minY) + tile_.height;
        const double cols = turnCols_;
        // The pixel method blends a band at a time.
        const double blendedRows = options_.pairMethod == PairMethod::Pixels ? 1.0 : rows;
        if (!(rows <= std::numeric_limits<int>::max()) ||
            !(blendedRows * cols * kBlendBytesPerPixel <= static_cast<double>(options_.limits.maxCanvasBytes))) {
            std::ostringstream why;
            why.precision(6);
            why << "canvas of " << rows << " x " << cols << " pixels (depths " << minY / sy_
                << " to " << maxY / sy_ << ") exceeds the limit of "
                << options_.limits.maxCanvasBytes << " bytes";
            fail(RefineReport::Status::NoCanvas, why.str());
            return;
        }
        report_.canvasRows = static_cast<int>(rows);
        report_.canvasCols = turnCols_;

        cv::Mat shading;
        const bool sweeping = options_.pairMethod == PairMethod::Pixels;
        if (options_.shadingCorrection && snapshots_.size() >= options_.shadingMinSnapshots) {
            if (sweeping) {
                if (tilesSummed_ > 0) shading = shadingOfMean(tileSum_ / tilesSummed_);
            } else {
                std::vector<cv::Mat> tiles;
                for (const Snapshot& s : snapshots_) tiles.push_back(s.tile);
                shading = estimateShading(tiles);
            }
        }
        // The image first: when it cannot be written, the tables beside it are not tried,
        // so that one unusable output directory gives one line.
        report_.resultFile = context_.outputPath(kRefinedMosaicFile);
        cv::Mat image;
        if (sweeping) {
            if (!composeInBands(shading)) return;
        } else {
            std::vector<PlacedTile> placed;
            placed.reserve(snapshots_.size());
            for (const Snapshot& s : snapshots_)
                placed.push_back({s.tile, {s.solved.x, s.solved.y - topY_}});
            image = composeRing(placed, turnCols_, report_.canvasRows, shading).image;
        }

        stepDone();

        context_.beginStage(RunStage::Outputs, 3);
        std::string why;
        if (!sweeping && !writePngWhole(report_.resultFile, image, why)) {
            report_.status = RefineReport::Status::ResultNotWritten;
            report_.problem = cannotWriteLine(report_.resultFile, why);
            trace_.runProblem(report_.problem);
            return;
        }
        stepDone();
        trace_.refineWrote(report_.resultFile, report_.canvasCols, report_.canvasRows, topY_ / sy_);
        if (sweeping) {
            trace_.refineWrotePyramid(report_.pyramidFile);
            trace_.refineSwept(report_.heldSnapshots, report_.heldBytes, report_.bands, report_.bandRows);
            trace_.refineSeams(report_.seamFigure);
            report_.description.seamFigure = report_.seamFigure;
        } else {
            describe();
            report_.positionsFile = context_.outputPath(kRefinedPositionsFile);
            report_.pairsFile = context_.outputPath(kRefinedPairsFile);
        }
        std::vector<std::string> faults;
        if (sweeping) {
            for (auto* staged : {&positionsOut_, &pairsOut_}) {
                const std::string& file = staged == &positionsOut_ ? report_.positionsFile : report_.pairsFile;
                if (!commitTable(*staged, why)) faults.push_back(cannotWriteLine(file, why));
                stepDone();
            }
        } else {
            for (const auto& [file, table] : {std::pair(report_.positionsFile, positionsTable()),
                                              std::pair(report_.pairsFile, pairsTable())}) {
                if (!replaceWhole(file, table, why)) faults.push_back(cannotWriteLine(file, why));
                stepDone();
            }
        }
        if (faults.empty()) {
            trace_.refineTables(report_.positionsFile, report_.pairsFile);
        } else {
            // The last fault is the run's; any before it is a problem line of its own.
            for (size_t k = 0; k + 1 < faults.size(); ++k) trace_.problem(faults[k]);
            report_.status = RefineReport::Status::ResultNotWritten;
            report_.problem = faults.back();
            trace_.runProblem(report_.problem);
        }
        if (report_.complete() && report_.skippedForMemory > 0) {
            report_.status = RefineReport::Status::Incomplete;
            report_.problem = incompleteForMemory(report_.skippedForMemory);
            trace_.runProblem(report_.problem);
        }
    }

    // The mosaic in the survey's terms. Canvas row r holds solved y = topY_ + r (pixels) at
    // its top edge, column c solved x = firstColumnX_ + c at its left edge; depths and
    // angles are of the centres.
    void describe() {
        MosaicDescription& d = report_.description;
        d.imageFile = kRefinedMosaicFile;
        if (options_.pairMethod == PairMethod::Pixels) d.pyramidFile = kRefinedPyramidFile;
        d.method = "refined";
        d.width = report_.canvasCols;
        d.height = report_.canvasRows;
        d.snapshots = report_.snapshots;
        d.unit = options_.depthUnit;
        d.pixelsPerUnit = sy_;
        d.pixelsPerDegree = sx_;
        d.depthFirstRow = (topY_ + 0.5) / sy_;
        d.depthLastRow = (topY_ + d.height - 0.5) / sy_;
        d.fullTurn = d.width == turnCols_ && firstColumnX_ == 0;
        d.azimuthColumn0Deg = wrapAngle((firstColumnX_ + 0.5) / sx_ + options_.azimuthOffsetDeg);
        d.pairsAccepted = report_.pairsAccepted;
        d.pairsDropped = report_.pairsDropped;
        d.seamFigure = options_.pairMethod == PairMethod::Pixels ? report_.seamFigure : -1.0;
        const cv::Point2d origin(firstColumnX_, topY_);
        // The whole turns that bring a solved x onto the canvas (at or right of its column
        // 0: an arc that holds angle 0 has tiles solved on either side of it).
        auto turnsOnto = [&](double x) { return std::floor((x - origin.x) / turnCols_) * turnCols_; };
        for (const Snapshot& s : snapshots_) {
            SnapshotFootprint f;
            f.name = std::filesystem::path(s.image).filename().string();
            f.column = s.solved.x - origin.x - turnsOnto(s.solved.x);
            f.row = s.solved.y - origin.y;
            f.width = tile_.width;
            f.height = tile_.height;
            f.rollDeg = s.rollRad / kRadPerDeg;
            f.recordedAngleDeg = s.recorded.x;
            f.recordedDepth = s.recorded.y;
            d.footprints.push_back(f);
        }
        for (size_t k = 0; k < pairs_.size(); ++k) {
            const Pair& pair = pairs_[k];
            // b's copy beside a across the seam; the centre of the overlap of the two tiles.
            const cv::Point2d onto(origin.x + turnsOnto(snapshots_[pair.a].solved.x), origin.y);
            const cv::Point2d a = snapshots_[pair.a].solved - onto;
            const cv::Point2d b = snapshots_[pair.b].solved - onto - cv::Point2d(pair.turnShift, 0);
            PairQuality q;
            q.a = pair.a;
            q.b = pair.b;
            q.column = (std::max(a.x, b.x) + std::min(a.x, b.x) + tile_.width - 1) / 2;
            q.row = (std::max(a.y, b.y) + std::min(a.y, b.y) + tile_.height - 1) / 2;
            if (d.fullTurn) q.column = std::fmod(std::fmod(q.column, d.width) + d.width, d.width);
            q.measured = pair.accepted;
            q.used = q.measured && !pair.outlier;
            q.residualPx = q.measured ? residualOf(k) : 0.0;
            d.pairs.push_back(q);
        }
    }

    // How far the solve leaves accepted pair k from its measurement, pixels.
    double residualOf(size_t k) const {
        if (options_.pairMethod == PairMethod::Pixels) return pairs_[k].mismatchPx;
        return cv::norm(features_[k].residual);
    }

    std::string positionsTable() const {
        // Residuals of the pairs the solve used, per snapshot.
        std::vector<int> count(snapshots_.size(), 0);
        std::vector<double> squares(snapshots_.size(), 0.0), largest(snapshots_.size(), 0.0);
        for (size_t k = 0; k < pairs_.size(); ++k) {
            const Pair& pair = pairs_[k];
            if (!pair.accepted || pair.outlier) continue;
            const double r = residualOf(k);
            for (int i : {pair.a, pair.b}) {
                ++count[i];
                squares[i] += r * r;
                largest[i] = std::max(largest[i], r);
            }
        }
        std::ostringstream table;
        table.precision(10);
        const bool pixels = options_.pairMethod == PairMethod::Pixels;
        table << "name,snapshot,recorded_x,recorded_y,solved_x,solved_y,column,row,pairs,"
                 "rms_residual_px,max_residual_px"
              << (pixels ? ",roll_deg\n" : "\n");
        for (size_t i = 0; i < snapshots_.size(); ++i) {
            const Snapshot& s = snapshots_[i];
            const double column =
                std::fmod(std::fmod(s.solved.x - firstColumnX_, turnCols_) + turnCols_, turnCols_);
            table << csvField(s.name) << ',' << csvField(s.image) << ',' << s.recorded.x << ','
                  << s.recorded.y << ',' << wrapAngle(s.solved.x / sx_) << ',' << s.solved.y / sy_
                  << ',' << column << ',' << s.solved.y - topY_ << ',' << count[i] << ','
                  << (count[i] ? std::sqrt(squares[i] / count[i]) : 0.0) << ',' << largest[i];
            if (pixels) table << ',' << s.rollRad / kRadPerDeg;
            table << '\n';
        }
        return table.str();
    }

    // The first eight columns of a pair's row, which both methods' tables share, each
    // followed by its comma.
    void pairColumns(std::ostream& table, const Pair& pair, bool accepted,
                     const std::string& reason, cv::Point2d offset) const {
        const char* status = !accepted ? "dropped" : pair.outlier ? "outlier" : "accepted";
        table << csvField(snapshots_[pair.a].name) << ',' << csvField(snapshots_[pair.b].name)
              << ',' << status << ','
              << csvField(pair.outlier ? "far from the solved placement" : reason) << ','
              << pair.expected.x << ',' << pair.expected.y << ',' << offset.x << ',' << offset.y
              << ',';
    }

    std::string pairsTable() const {
        if (options_.pairMethod == PairMethod::Pixels) return pixelPairsTable();
        std::ostringstream table;
        table.precision(10);
        table << "a,b,status,reason,expected_dx_px,expected_dy_px,offset_dx_px,offset_dy_px,"
                 "candidates,inliers,inlier_ratio,rotation_deg,scale,residual_dx_px,residual_dy_px\n";
        for (size_t k = 0; k < pairs_.size(); ++k) {
            const Pair& pair = pairs_[k];
            const PairRegistration& r = features_[k].registration;
            pairColumns(table, pair, r.accepted, r.reason, r.offset);
            table << r.candidates << ',' << r.inliers << ',' << r.inlierRatio << ','
                  << r.rotationDeg << ',' << r.scale << ',';
            if (r.accepted)
                table << features_[k].residual.x << ',' << features_[k].residual.y;
            else
                table << ',';
            table << '\n';
        }
        return table.str();
    }

    // The pairs of the pixel method: the same first eight columns, then its own figures.
    std::string pixelPairsTable() const {
        std::ostringstream table;
        table.precision(10);
        table << "a,b,status,reason,expected_dx_px,expected_dy_px,offset_dx_px,offset_dy_px,"
                 "rotation_deg,sigma_dx_px,sigma_dy_px,sigma_rotation_deg,correlation,"
                 "peak_ratio,texture_grey,residual_dx_px,residual_dy_px,residual_rotation_deg,"
                 "mismatch_px\n";
        for (const Pair& pair : pairs_) {
            const PixelPairRecord& r = pair.pixels;
            pairColumns(table, pair, pair.accepted, texts_.text(pair.reason), r.offset);
            table << r.rotationDeg << ',' << r.sigma[0] << ',' << r.sigma[1] << ',' << r.sigma[2]
                  << ',' << r.correlation << ',' << r.peakRatio << ',' << r.textureGrey << ',';
            if (pair.accepted)
                table << pair.poseResidual[0] << ',' << pair.poseResidual[1] << ','
                      << pair.poseResidual[2] / kRadPerDeg << ',' << pair.mismatchPx;
            else
                table << ",,,";
            table << '\n';
        }
        return table.str();
    }

    const Catalogue& catalogue_;
    const RunContext& context_;
    const Trace& trace_;
    const RefineOptions& options_;
    RefineReport& report_;
    cv::Size tile_;
    double sx_ = 0, sy_ = 0;  // pixels per degree, per unit of y
    int turnCols_ = 0;        // canvas width: one turn
    // The pixel method's sweeps: channels of the first snapshot read (3 until one is), the
    // prepared snapshots held (bytes now and at most, count at most), the type of the
    // views, and the tiles summed for the shading, with their count.
    int snapshotChannels_ = 3;
    double heldBytes_ = 0.0;
    double peakHeldBytes_ = 0.0;
    double keepBudget_ = 0.0, keptBytes_ = 0.0;  // the views kept for the composition
    bool composeInSweptMemory_ = false;  // see releaseFreedMemory
    BackgroundHeapTrim heapTrim_;
    int held_ = 0, peakHeld_ = 0;
    int viewType_ = -1;
    cv::Mat tileSum_;
    int tilesSummed_ = 0;
    // The tables, written before the bands and put in place after the mosaic.
    std::unique_ptr<ReplacingFile> positionsOut_, pairsOut_;
    cv::Point2d bound_;       // plausible pair offset error, pixels
    double topY_ = 0;         // solved y of the canvas' first row, pixels
    int firstColumnX_ = 0;    // x of the canvas' first column: 0 for one whole turn
    std::vector<Snapshot> snapshots_;
    std::vector<Pair> pairs_;
    std::vector<FeaturePair> features_;  // the features method: beside pairs_
    TextTable texts_;                    // the pairs' reasons and faults
    std::mutex stepMutex_;
    std::unique_ptr<PairJournal> journal_;
};

}  // namespace

RefineReport refineMosaic(const Catalogue& catalogue, const RunContext& context, int tileW,
                          int tileH, const RefineOptions& options) {
    RefineReport report;
    Refinement refinement(catalogue, context, options, report);
    try {
        refinement.run(tileW, tileH);
    } catch (const std::bad_alloc&) {
        refinement.fail(RefineReport::Status::Failed, "out of memory");
    } catch (const cv::Exception& error) {
        refinement.fail(RefineReport::Status::Failed, oneLine(error.what()));
    } catch (const std::exception& error) {
        refinement.fail(RefineReport::Status::Failed, oneLine(error.what()));
    }
    return report;
}

}  // namespace unroll
