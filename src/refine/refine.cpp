// The refined mosaic run: snapshots in, pairs registered, one global solve, one blended
// canvas and two tables out.
#include "refine/refine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <numeric>
#include <sstream>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "common/console_text.h"
#include "common/run_files.h"
#include "inspect/mosaic_metadata.h"
#include "refine/pair_cache.h"
#include "refine/pair_registration.h"
#include "refine/pixel_registration.h"
#include "refine/placement_solve.h"
#include "refine/exposure_solve.h"
#include "refine/pose_composition.h"
#include "refine/pose_solve.h"
#include "refine/ring_composition.h"

namespace unroll {

namespace {

// While blending, the canvas costs this many bytes per pixel, as measured: the float sums
// and weights, the output and coverage bytes, and the per-tile temporaries and copies.
constexpr double kBlendBytesPerPixel = 17.0;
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
    std::string sidecar;    // catalogue path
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
    double gain = 1.0;      // pixel method: solved exposure gain
};

constexpr double kRadPerDeg = 3.14159265358979323846 / 180.0;

struct Pair {
    int a = 0, b = 0;         // indices into the snapshots
    cv::Point2d expected;     // offset b - a predicted by the recorded positions, pixels
    double turnShift = 0.0;   // whole turns (pixels) between the prior difference and `expected`
    PairRegistration registration;
    std::string fault;        // library error while registering, if any
    bool outlier = false;     // accepted by registration, refused by the solve
    cv::Point2d residual;     // solved offset minus measured, pixels
    // The pixel method's registration, and its residual: solved minus measured offset
    // x, y (px) and rotation (rad), and the largest distance over the tile between them.
    PixelPairRegistration pixels;
    cv::Vec3d poseResidual;
    double mismatchPx = 0.0;
    bool accepted() const { return registration.accepted || pixels.accepted; }
};

// A snapshot's tile prepared for the pixel method's pairs while any of them is left.
struct PreparedTile {
    std::once_flag once;
    PreparedPixels pixels;
    std::atomic<int> pairsLeft{0};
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
        context_.beginStage(RunStage::Tiles, snapshots_.size());
        prepareTiles();
        if (report_.snapshots == 0) {
            fail(RefineReport::Status::NothingToPlace, "no snapshot could be read");
            return;
        }
        trace_.refineStarted(report_.snapshots, tile_, sx_, sy_);
        findPairs();
        openPairJournal();
        context_.beginStage(RunStage::Pairs, pairs_.size());
        registerPairs();
        if (!closePairJournal()) return;
        context_.beginStage(RunStage::Solve, 1);
        if (!solve()) return;
        stepDone();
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
    double snapshotAspect() const {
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
            if (!image.empty()) return static_cast<double>(image.rows) / image.cols;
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
            s.sidecar = sidecar;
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
            catalogue_, {context_.outputPath(kRefinedMosaicFile), context_.outputPath(kCoverageMaskFile),
                         context_.outputPath(kQualityImageFile)});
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
        if (!(tilesBytes <= limit)) {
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
        if (!(rows <= std::numeric_limits<int>::max()) ||
            !(rows * turnCols_ * kBlendBytesPerPixel <= limit)) {
            why << "canvas of about " << rows << " x " << turnCols_ << " pixels (depths "
                << minY / sy_ << " to " << maxY / sy_ << ") would exceed the limit of "
                << options_.limits.maxCanvasBytes << " bytes";
            fail(RefineReport::Status::NoCanvas, why.str());
            return false;
        }
        return true;
    }

    // Reads one snapshot and prepares its tile and features; on failure leaves its tile
    // empty and says why in its `problem`. `decoding` keeps decodes one at a time.
    void prepareSnapshot(Snapshot& s, std::mutex& decoding) {
        try {
            {
                const std::lock_guard<std::mutex> one(decoding);
                // The shared snapshot reader refuses what cannot be a snapshot (a pipe, a
                // directory, a PNG header claiming too many pixels) with a reason.
                SnapshotLimits reading;
                reading.keepColour = options_.pairMethod == PairMethod::Pixels;
                const cv::Mat image = readSnapshot(s.image, s.problem, reading);
                if (image.empty()) {
                    if (s.problem.empty()) s.problem = "cannot be read as an image";
                    return;
                }
                if (options_.pairMethod == PairMethod::Pixels) {
                    // The snapshot's own tone and colour: no equalisation; the pairs are
                    // registered on its grey.
                    cv::resize(image, s.view, tile_, 0, 0, cv::INTER_AREA);
                    if (s.view.channels() == 1)
                        s.tile = s.view;
                    else
                        cv::cvtColor(s.view, s.tile, cv::COLOR_BGR2GRAY);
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

    void registerPairs() {
        // The pixel method prepares each tile once for all its pairs, when its first pair
        // comes up, and lets it go when its last is done: the pairs run in the order of
        // their snapshots, so only a band of prepared tiles is held at a time.
        std::vector<PreparedTile> prepared(options_.pairMethod == PairMethod::Pixels ? snapshots_.size() : 0);
        if (!prepared.empty())
            for (const Pair& pair : pairs_) {
                ++prepared[pair.a].pairsLeft;
                ++prepared[pair.b].pairsLeft;
            }
        auto preparedOf = [&](int i) -> const PreparedPixels& {
            std::call_once(prepared[i].once, [&] { prepared[i].pixels = preparePixels(snapshots_[i].tile, options_.pixels); });
            return prepared[i].pixels;
        };
        auto done = [&](int i) {
            if (--prepared[i].pairsLeft == 0) prepared[i].pixels = PreparedPixels();
        };
        // Each worker takes the next pair in order (a plain split of the range would have
        // the workers start far apart, holding every tile prepared at once).
        std::atomic<int> next{0};
        const int workers = std::max(1, cv::getNumThreads());
        cv::parallel_for_(cv::Range(0, workers), [&](const cv::Range&) {
            for (int k; (k = next++) < static_cast<int>(pairs_.size());) {
                Pair& pair = pairs_[k];
                const bool pixels = options_.pairMethod == PairMethod::Pixels;
                if (journal_->take(k, pair.registration, pair.pixels)) {
                    if (pixels) {
                        done(pair.a);
                        done(pair.b);
                    }
                    stepDone();
                    continue;
                }
                try {
                    if (pixels) {
                        pair.pixels = registerPixels(preparedOf(pair.a), preparedOf(pair.b), pair.expected,
                                                     bound_, options_.pixels);
                    } else {
                        pair.registration =
                            registerPair(snapshots_[pair.a].features, snapshots_[pair.b].features,
                                         tile_, pair.expected, bound_, options_);
                    }
                } catch (const cv::Exception& error) {
                    pair.registration = PairRegistration();
                    pair.fault = oneLine(error.what());
                    pair.registration.reason = "registration failed";
                } catch (const std::bad_alloc&) {
                    pair.registration = PairRegistration();
                    pair.fault = "out of memory";
                    pair.registration.reason = "registration failed";
                }
                if (pixels) {
                    done(pair.a);
                    done(pair.b);
                }
                if (pair.fault.empty()) journal_->record(k, pair.registration, pair.pixels);
                stepDone();
            }
        }, workers);
        for (const Pair& pair : pairs_)
            if (!pair.fault.empty())
                trace_.cannotRegisterPair(snapshots_[pair.a].image, snapshots_[pair.b].image,
                                          pair.fault);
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
    bool closePairJournal() {
        const bool written = journal_->finish();
        report_.pairsFromCache = journal_->fromCache();
        report_.pairsMeasured = journal_->measured();
        report_.journalFile = journal_->file();
        if (!journal_->shardOnly()) return true;
        report_.shardOnly = true;
        report_.shardPairs = journal_->share();
        if (!written) {
            report_.status = RefineReport::Status::ResultNotWritten;
            report_.problem = "the pairs of the shard could not be kept in " +
                              printableName(journal_->file());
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
                if (!pair.registration.accepted || pair.outlier) continue;
                PairConstraint c;
                c.a = pair.a;
                c.b = pair.b;
                c.offset = pair.registration.offset + cv::Point2d(pair.turnShift, 0);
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
        for (Pair& pair : pairs_) {
            if (!pair.registration.accepted) continue;
            pair.residual = snapshots_[pair.b].solved - snapshots_[pair.a].solved -
                            (pair.registration.offset + cv::Point2d(pair.turnShift, 0));
        }
        countPairs([](const Pair& p) { return p.registration.accepted; });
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
        const PixelPairRegistration& r = pair.pixels;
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
        const double sigmaTheta2 = r.covariance(2, 2) * kRadPerDeg * kRadPerDeg + floorRad * floorRad;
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
                if (!pair.pixels.accepted || (pair.outlier && !outliersToo)) continue;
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
        countPairs([](const Pair& p) { return p.pixels.accepted; });
        return true;
    }

    // Pairs accepted and dropped, and the snapshots no accepted pair touches.
    template <typename Accepted>
    void countPairs(Accepted accepted) {
        std::vector<bool> paired(snapshots_.size(), false);
        for (const Pair& pair : pairs_) {
            if (accepted(pair) && !pair.outlier) {
                ++report_.pairsAccepted;
                paired[pair.a] = paired[pair.b] = true;
            } else {
                ++report_.pairsDropped;
                if (pair.outlier) ++report_.pairsOutliers;
            }
        }
        report_.unpaired = static_cast<int>(std::count(paired.begin(), paired.end(), false));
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
        if (!(rows <= std::numeric_limits<int>::max()) ||
            !(rows * cols * kBlendBytesPerPixel <= static_cast<double>(options_.limits.maxCanvasBytes))) {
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
        if (options_.shadingCorrection && snapshots_.size() >= options_.shadingMinSnapshots) {
            std::vector<cv::Mat> tiles;
            for (const Snapshot& s : snapshots_) tiles.push_back(s.tile);
            shading = estimateShading(tiles);
        }
        cv::Mat image;
        if (options_.pairMethod == PairMethod::Pixels) {
            image = composeByPoses(shading);
            if (image.empty()) return;
        } else {
            std::vector<PlacedTile> placed;
            placed.reserve(snapshots_.size());
            for (const Snapshot& s : snapshots_)
                placed.push_back({s.tile, {s.solved.x, s.solved.y - topY_}});
            image = composeRing(placed, turnCols_, report_.canvasRows, shading).image;
        }

        stepDone();

        // The image first: when it cannot be written, the tables beside it are not tried,
        // so that one unusable output directory gives one line.
        context_.beginStage(RunStage::Outputs, 3);
        report_.resultFile = context_.outputPath(kRefinedMosaicFile);
        std::string why;
        if (!writePngWhole(report_.resultFile, image, why)) {
            report_.status = RefineReport::Status::ResultNotWritten;
            report_.problem = cannotWriteLine(report_.resultFile, why);
            trace_.runProblem(report_.problem);
            return;
        }
        stepDone();
        trace_.refineWrote(report_.resultFile, report_.canvasCols, report_.canvasRows, topY_ / sy_);
        if (options_.pairMethod == PairMethod::Pixels) trace_.refineSeams(report_.seamFigure);
        describe();
        report_.positionsFile = context_.outputPath(kRefinedPositionsFile);
        report_.pairsFile = context_.outputPath(kRefinedPairsFile);
        std::vector<std::string> faults;
        for (const auto& [file, table] : {std::pair(report_.positionsFile, positionsTable()),
                                          std::pair(report_.pairsFile, pairsTable())}) {
            if (!replaceWhole(file, table, why)) faults.push_back(cannotWriteLine(file, why));
            stepDone();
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

    // The pixel method's composition: the snapshots in their own tone and colour, each
    // divided by its exposure gain, solved from the overlaps, and by the shared shading,
    // resampled once by its solved roll and sub-pixel position and feathered; one turn
    // wrapped for a full ring, the covered arc and a margin otherwise.
    cv::Mat composeByPoses(const cv::Mat& shading) {
        std::vector<ExposureOverlap> overlaps;
        for (const Pair& pair : pairs_) {
            if (!pair.pixels.accepted || pair.outlier) continue;
            const Snapshot& a = snapshots_[pair.a];
            const Snapshot& b = snapshots_[pair.b];
            // a's pixels to b's: through the canvas, b's copy beside a.
            const cv::Matx23d aToCanvas = tileToCanvas(a.solved, a.rollRad, tile_);
            const cv::Matx23d bToCanvas =
                tileToCanvas(b.solved - cv::Point2d(pair.turnShift, 0), b.rollRad, tile_);
            cv::Matx23d canvasToB;
            cv::invertAffineTransform(bToCanvas, canvasToB);
            const cv::Matx33d up(aToCanvas(0, 0), aToCanvas(0, 1), aToCanvas(0, 2),
                                 aToCanvas(1, 0), aToCanvas(1, 1), aToCanvas(1, 2), 0, 0, 1);
            const cv::Matx23d aToB = canvasToB * up;
            overlaps.push_back({pair.a, pair.b, sampleOverlap(a.tile, b.tile, aToB)});
        }
        const ExposureSolution exposure =
            solveExposure(static_cast<int>(snapshots_.size()), overlaps, tile_, shading);
        std::vector<PosedTile> posed;
        posed.reserve(snapshots_.size());
        for (size_t i = 0; i < snapshots_.size(); ++i) {
            Snapshot& s = snapshots_[i];
            s.gain = exposure.ok ? exposure.gains[i] : 1.0;
            posed.push_back({s.view, {s.solved.x, s.solved.y - topY_}, s.rollRad, s.gain, 0.0});
        }
        PoseCompositionOptions compose;
        compose.turnCols = turnCols_;
        compose.rows = report_.canvasRows;
        const PoseCanvas canvas = composePoses(posed, shading, compose);
        if (!canvas.ok) {
            fail(RefineReport::Status::Failed, canvas.problem);
            return cv::Mat();
        }
        firstColumnX_ = canvas.firstColumnX;
        report_.canvasCols = canvas.image.cols;
        report_.seamFigure = canvas.seamFigure;
        return canvas.image;
    }

    // The mosaic in the survey's terms. Canvas row r holds solved y = topY_ + r (pixels) at
    // its top edge, column c solved x = firstColumnX_ + c at its left edge; depths and
    // angles are of the centres.
    void describe() {
        MosaicDescription& d = report_.description;
        d.imageFile = kRefinedMosaicFile;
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
        for (const Snapshot& s : snapshots_) {
            SnapshotFootprint f;
            f.name = std::filesystem::path(s.image).filename().string();
            f.column = s.solved.x - origin.x;
            f.row = s.solved.y - origin.y;
            f.width = tile_.width;
            f.height = tile_.height;
            f.rollDeg = s.rollRad / kRadPerDeg;
            f.recordedAngleDeg = s.recorded.x;
            f.recordedDepth = s.recorded.y;
            d.footprints.push_back(f);
        }
        for (const Pair& pair : pairs_) {
            // b's copy beside a across the seam; the centre of the overlap of the two tiles.
            const cv::Point2d a = snapshots_[pair.a].solved - origin;
            const cv::Point2d b = snapshots_[pair.b].solved - origin - cv::Point2d(pair.turnShift, 0);
            PairQuality q;
            q.a = pair.a;
            q.b = pair.b;
            q.column = (std::max(a.x, b.x) + std::min(a.x, b.x) + tile_.width - 1) / 2;
            q.row = (std::max(a.y, b.y) + std::min(a.y, b.y) + tile_.height - 1) / 2;
            if (d.fullTurn) q.column = std::fmod(std::fmod(q.column, d.width) + d.width, d.width);
            q.measured = pair.accepted();
            q.used = q.measured && !pair.outlier;
            q.residualPx = !q.measured ? 0.0 : pair.pixels.accepted ? pair.mismatchPx : cv::norm(pair.residual);
            d.pairs.push_back(q);
        }
    }

    std::string positionsTable() const {
        // Residuals of the pairs the solve used, per snapshot.
        std::vector<int> count(snapshots_.size(), 0);
        std::vector<double> squares(snapshots_.size(), 0.0), largest(snapshots_.size(), 0.0);
        for (const Pair& pair : pairs_) {
            if (!pair.accepted() || pair.outlier) continue;
            const double r = pair.pixels.accepted ? pair.mismatchPx : cv::norm(pair.residual);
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
        for (const Pair& pair : pairs_) {
            const PairRegistration& r = pair.registration;
            pairColumns(table, pair, r.accepted, r.reason, r.offset);
            table << r.candidates << ',' << r.inliers << ',' << r.inlierRatio << ','
                  << r.rotationDeg << ',' << r.scale << ',';
            if (r.accepted)
                table << pair.residual.x << ',' << pair.residual.y;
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
            const PixelPairRegistration& r = pair.pixels;
            pairColumns(table, pair, r.accepted, r.reason, r.offset);
            table << r.rotationDeg << ',' << r.sigma[0] << ',' << r.sigma[1] << ',' << r.sigma[2]
                  << ',' << r.correlation << ',' << r.peakRatio << ',' << r.textureGrey << ',';
            if (r.accepted)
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
    cv::Point2d bound_;       // plausible pair offset error, pixels
    double topY_ = 0;         // solved y of the canvas' first row, pixels
    int firstColumnX_ = 0;    // x of the canvas' first column: 0 for one whole turn
    std::vector<Snapshot> snapshots_;
    std::vector<Pair> pairs_;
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
