// The refined mosaic on synthetic surveys whose true snapshot positions are known: placement
// accuracy and ring closure on a textured ring, no wild placements on a low-texture ring,
// grey levels kept, and the pieces (the solve, the composition) on values made in code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "refine/placement_solve.h"
#include "refine/refine.h"
#include "refine/ring_composition.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// A ring of 18 snapshots at one depth: 400 x 300 px snapshots of 40 deg x 100 units,
// 20 deg apart, prepared as 300 x 225 px tiles: 7.5 px per degree, 2.25 px per unit, one
// turn 2700 px. Recorded positions are off by up to 2 deg (15 px) and 4 units (9 px).
constexpr int kTileW = 300;
constexpr int kTileH = 225;
constexpr double kPxPerDeg = kTileW / 40.0;
constexpr double kPxPerUnit = kTileH / 100.0;
constexpr int kTurnPx = 2700;
constexpr int kRingSnapshots = 18;
const char kRingFlags[] = "--full-ring --step-x 20 --y-min 1000 --y-max 1000 --width 400 --height 300";

// A position difference in canvas pixels, angles taken modulo one turn.
cv::Point2d pixelDifference(cv::Point2d a, cv::Point2d b) {
    return {std::remainder(a.x - b.x, 360.0) * kPxPerDeg, (a.y - b.y) * kPxPerUnit};
}

// One row of the positions table.
struct Placed {
    std::string name;
    cv::Point2d recorded, solved;
    cv::Point2d canvas;  // column, row
};

std::vector<Placed> readPositions(const fs::path& csv) {
    const auto rows = readCsvRows(csv);
    EXPECT_FALSE(rows.empty());
    if (rows.empty()) return {};
    EXPECT_EQ(rows[0][0], "name");
    EXPECT_EQ(rows[0][4], "solved_x");
    std::vector<Placed> placed;
    for (size_t i = 1; i < rows.size(); ++i)
        placed.push_back({rows[i][0],
                          {std::stod(rows[i][2]), std::stod(rows[i][3])},
                          {std::stod(rows[i][4]), std::stod(rows[i][5])},
                          {std::stod(rows[i][6]), std::stod(rows[i][7])}});
    return placed;
}

// Grey statistics of the tiles of a survey directory: prepared (equalised) as the features
// method blends them, or the snapshots' own grey at tile size, as the pixel method does.
struct GreyFigures {
    double mean = 0;
    double lowShare = 0;  // share of pixels at 0 or 1
};

GreyFigures tileFigures(const fs::path& dir, const std::map<std::string, SurveyTruth>& truth,
                        bool prepared = true) {
    double sum = 0, pixels = 0, low = 0;
    for (const auto& entry : truth) {
        const cv::Mat grey = readGrey(dir / (entry.first + ".png"));
        cv::Mat tile;
        if (prepared)
            tile = prepareTile(grey, {kTileW, kTileH});
        else
            cv::resize(grey, tile, {kTileW, kTileH}, 0, 0, cv::INTER_AREA);
        sum += cv::sum(tile)[0];
        pixels += static_cast<double>(tile.total());
        low += cv::countNonZero(tile <= 1);
    }
    return {sum / pixels, low / pixels};
}

// Grey statistics of the mosaic over `covered`.
GreyFigures mosaicFigures(const cv::Mat& mosaic, const cv::Mat& covered) {
    const double pixels = cv::countNonZero(covered);
    return {cv::mean(mosaic, covered)[0], cv::countNonZero((mosaic <= 1) & covered) / pixels};
}

// The canvas pixels that some tile of the positions table covers (rounded places).
// `inset` pixels of each tile's edge left out.
cv::Mat coverageOf(const std::vector<Placed>& placed, cv::Size canvas, int inset = 0) {
    cv::Mat covered = cv::Mat::zeros(canvas, CV_8UC1);
    for (const Placed& p : placed) {
        const int w = kTileW - 2 * inset, h = kTileH - 2 * inset;
        const int x = static_cast<int>(std::lround(p.canvas.x) + inset) % canvas.width;
        const int y = static_cast<int>(std::lround(p.canvas.y)) + inset;
        const int rows = std::min(h, canvas.height - y);
        covered(cv::Rect(x, y, std::min(w, canvas.width - x), rows)).setTo(255);
        if (x + w > canvas.width) covered(cv::Rect(0, y, x + w - canvas.width, rows)).setTo(255);
    }
    return covered;
}

size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

double columnDifference(const cv::Mat& image, int a, int b) {
    cv::Mat d;
    cv::absdiff(image.col(a), image.col(b), d);
    return cv::mean(d)[0];
}

struct RefineRun {
    CapturedBase captured;
    std::ostringstream problems;
    RefineReport report;
    std::string output;
};

void runRefine(const fs::path& survey, RefineRun& run, const RefineOptions& options = {}) {
    PointBase& base = run.captured.base;
    base.context().trace.setProblemOutput(run.problems);
    base.context().outputDir = survey.string();
    ASSERT_EQ(base.load(survey.string()), 0);
    const size_t catalogued = base.points.size();
    run.report = refineMosaic(base.catalogue(), base.context(), kTileW, kTileH, options);
    run.output = run.captured.take();
    EXPECT_EQ(base.points.size(), catalogued) << "the refined method reads the catalogue only";
}

TEST(Refine, RingIsPlacedWithinAPixelClosedAtTheSeamAndKeepsItsGreyLevels) {
    TempDir dir;
    ASSERT_TRUE(makeSurvey(dir.path(), std::string(kRingFlags) + " --seed 3"));
    const std::map<std::string, SurveyTruth> truth = readTruth(dir / "truth.csv");
    ASSERT_EQ(truth.size(), static_cast<size_t>(kRingSnapshots));

    RefineRun run;
    runRefine(dir.path(), run);
    ASSERT_TRUE(run.report.complete()) << run.report.problem;
    EXPECT_EQ(run.problems.str(), "");
    EXPECT_EQ(run.report.snapshots, kRingSnapshots);
    // Each snapshot overlaps its two neighbours on the ring, the one across 0/360 included.
    EXPECT_EQ(run.report.pairsTried, kRingSnapshots);
    EXPECT_EQ(run.report.pairsAccepted, kRingSnapshots);
    EXPECT_EQ(countLines(run.output, "pairs: 18 accepted, 0 dropped"), 1) << run.output;

    // Placement error after removing the one global offset the priors leave free.
    const std::vector<Placed> placed = readPositions(dir / kRefinedPositionsFile);
    ASSERT_EQ(placed.size(), static_cast<size_t>(kRingSnapshots));
    std::vector<cv::Point2d> errors;
    cv::Point2d meanError(0, 0);
    for (const Placed& p : placed) {
        ASSERT_EQ(truth.count(p.name), 1u) << p.name;
        EXPECT_NEAR(pixelDifference(p.recorded, truth.at(p.name).recorded).x, 0.0, 1e-3) << p.name;
        errors.push_back(pixelDifference(p.solved, truth.at(p.name).truePos));
        meanError += errors.back() / static_cast<double>(placed.size());
    }
    std::vector<double> lengths;
    for (const cv::Point2d& e : errors) lengths.push_back(cv::norm(e - meanError));
    std::sort(lengths.begin(), lengths.end());
    const double p95 = lengths[static_cast<size_t>(std::ceil(0.95 * lengths.size())) - 1];
    EXPECT_LE(p95, 1.0);
    EXPECT_LE(lengths.back(), 2.0);

    // One turn wide, one tile high (every tile lies at the same true depth).
    const cv::Mat mosaic = readImage(dir / kRefinedMosaicFile);
    ASSERT_EQ(mosaic.type(), CV_8UC1);
    ASSERT_EQ(mosaic.size(), cv::Size(kTurnPx, kTileH));

    // The last column continues into the first as any column into the next; a seam off by
    // one pixel doubles the difference on this texture.
    std::vector<double> neighbours;
    for (int c = 0; c + 1 < mosaic.cols; ++c) neighbours.push_back(columnDifference(mosaic, c, c + 1));
    std::nth_element(neighbours.begin(), neighbours.begin() + neighbours.size() / 2, neighbours.end());
    const double typical = neighbours[neighbours.size() / 2];
    EXPECT_LE(columnDifference(mosaic, mosaic.cols - 1, 0), 1.25 * typical);

    // The pixel method (the default) keeps the snapshots' own tone, each divided by its
    // solved exposure gain (which moves a darkest pixel by a level or so, nothing like a
    // stretch); it leaves a tile's outermost pixels to its neighbours.
    const GreyFigures tiles = tileFigures(dir.path(), truth, false);
    const GreyFigures ring = mosaicFigures(mosaic, coverageOf(placed, mosaic.size(), 1));
    EXPECT_NEAR(ring.mean, tiles.mean, 0.02 * tiles.mean);
    EXPECT_LE(ring.lowShare, 1.5 * tiles.lowShare + 1e-5);
}

// Snapshots whose texture is blurred, flattened to a tenth of its contrast and covered with
// their own fresh noise: nothing on them supports an offset, so none may be invented.
TEST(Refine, LowTextureRingPutsNoSnapshotFurtherFromItsTruePlaceThanItsRecordedOne) {
    TempDir dir;
    ASSERT_TRUE(makeSurvey(dir.path(), std::string(kRingFlags) + " --seed 5"));
    const std::map<std::string, SurveyTruth> truth = readTruth(dir / "truth.csv");
    cv::RNG noise(17);
    for (const auto& entry : truth) {
        const std::string file = (dir / (entry.first + ".png")).string();
        cv::Mat image = readGrey(file), flat, grain(image.size(), CV_32F);
        image.convertTo(flat, CV_32F);
        cv::GaussianBlur(flat, flat, cv::Size(0, 0), 3.0);
        const double level = cv::mean(flat)[0];
        noise.fill(grain, cv::RNG::NORMAL, 0.0, 2.0);
        flat = (flat - level) * 0.1 + level + grain;
        flat.convertTo(image, CV_8U);
        ASSERT_TRUE(cv::imwrite(file, image));
    }

    // Both pair methods; the pixel method keeps the snapshots' own tone, the features
    // method equalises its tiles, and each mosaic keeps the grey levels of what it blends.
    for (const PairMethod method : {PairMethod::Features, PairMethod::Pixels}) {
        const bool pixels = method == PairMethod::Pixels;
        SCOPED_TRACE(pixels ? "pixels" : "features");
        RefineOptions options;
        options.pairMethod = method;
        RefineRun run;
        runRefine(dir.path(), run, options);
        ASSERT_TRUE(run.report.complete()) << run.report.problem;
        EXPECT_EQ(run.report.pairsAccepted + run.report.pairsDropped, run.report.pairsTried);

        // The features method finds next to no pair here: a snapshot it cannot pair stays at
        // its recorded place, and none may land further off. The pixel method settles the
        // faint pairs on its coarser levels and places the whole ring: within two pixels of
        // the truth after the one global offset the priors leave free (the mean of their
        // errors), far inside the recorded errors of up to 15 px.
        const std::vector<Placed> placed = readPositions(dir / kRefinedPositionsFile);
        ASSERT_EQ(placed.size(), static_cast<size_t>(kRingSnapshots));
        cv::Point2d meanError(0, 0);
        for (const Placed& p : placed) {
            ASSERT_EQ(truth.count(p.name), 1u) << p.name;
            meanError += pixelDifference(p.solved, truth.at(p.name).truePos) / double(kRingSnapshots);
        }
        for (const Placed& p : placed) {
            const SurveyTruth& t = truth.at(p.name);
            const double solvedError = cv::norm(pixelDifference(p.solved, t.truePos));
            const double recordedError = cv::norm(pixelDifference(t.recorded, t.truePos));
            if (pixels) {
                EXPECT_LE(cv::norm(pixelDifference(p.solved, t.truePos) - meanError), 2.0) << p.name;
            } else {
                EXPECT_LE(solvedError, recordedError + 0.01) << p.name;
            }
        }
        if (pixels) {
            EXPECT_EQ(run.report.unpaired, 0);
        }
        // Whatever pair was accepted measured its true offset.
        const auto pairs = readCsvRows(dir / kRefinedPairsFile);
        ASSERT_EQ(pairs.size(), static_cast<size_t>(run.report.pairsTried) + 1);
        for (size_t i = 1; i < pairs.size(); ++i) {
            if (pairs[i][2] != "accepted") continue;
            const cv::Point2d trueOffset =
                pixelDifference(truth.at(pairs[i][1]).truePos, truth.at(pairs[i][0]).truePos);
            const cv::Point2d measured(std::stod(pairs[i][6]), std::stod(pairs[i][7]));
            EXPECT_LE(cv::norm(measured - trueOffset), 1.0) << pairs[i][0] << " - " << pairs[i][1];
        }

        // Recorded depths differ, so the top and bottom edges are ragged: the figures are
        // taken where tiles lie.
        const cv::Mat mosaic = readGrey(dir / kRefinedMosaicFile);
        ASSERT_EQ(mosaic.cols, kTurnPx);
        // The pixel method resamples each tile at its sub-pixel place, which leaves a tile's
        // outermost pixels to its neighbours; it divides every snapshot by its solved exposure
        // gain, so its mean is that of the corrected wall, within a few percent of the tiles'.
        const GreyFigures tiles = tileFigures(dir.path(), truth, !pixels);
        const GreyFigures ring = mosaicFigures(mosaic, coverageOf(placed, mosaic.size(), pixels ? 1 : 0));
        EXPECT_NEAR(ring.mean, tiles.mean, pixels ? 0.02 * tiles.mean : 1.0);
        EXPECT_LE(ring.lowShare, tiles.lowShare);
    }
}

// A chain of snapshots around one turn whose offsets are exact but whose recorded places
// are off, one false pair and one snapshot without pairs.
TEST(Refine, SolveKeepsExactPairsIgnoresAFalseOneAndLeavesAnUnpairedSnapshotAtItsPrior) {
    constexpr int kRing = 12;
    constexpr double kTurn = 1200.0;
    std::vector<cv::Point2d> truePos, priors;
    cv::RNG rng(4);
    for (int i = 0; i < kRing; ++i) {
        truePos.push_back({i * kTurn / kRing + rng.uniform(-5.0, 5.0), 300 + rng.uniform(-5.0, 5.0)});
        priors.push_back(truePos.back() + cv::Point2d(rng.uniform(-20.0, 20.0), rng.uniform(-20.0, 20.0)));
    }
    priors.push_back({5000, 5000});  // the unpaired one
    std::vector<PairConstraint> constraints;
    for (int i = 0; i < kRing; ++i) {
        const int j = (i + 1) % kRing;
        // The pair across the seam carries the whole turn.
        const double turn = j == 0 ? -kTurn : 0.0;
        constraints.push_back({i, j, truePos[j] - truePos[i] + cv::Point2d(turn, 0)});
    }
    constraints.push_back({2, 7, truePos[7] - truePos[2] + cv::Point2d(80, -60)});

    const PlacementSolution solution = solvePlacement(priors, constraints);
    ASSERT_TRUE(solution.ok);
    ASSERT_EQ(solution.positions.size(), priors.size());
    cv::Point2d shift(0, 0);
    for (int i = 0; i < kRing; ++i) shift += (solution.positions[i] - truePos[i]) / kRing;
    for (int i = 0; i < kRing; ++i)
        EXPECT_LE(cv::norm(solution.positions[i] - truePos[i] - shift), 0.05) << i;
    EXPECT_GT(cv::norm(solution.residuals.back()), 50.0);
    EXPECT_LT(solution.weights.back(), 0.01);
    EXPECT_NEAR(solution.positions[kRing].x, 5000, 1e-9);
    EXPECT_NEAR(solution.positions[kRing].y, 5000, 1e-9);
}

TEST(Refine, CompositionWrapsAtTheSeamAndAveragesWithoutLeavingTheTilesRange) {
    const cv::Mat dark(40, 60, CV_8UC1, cv::Scalar(100));
    const cv::Mat bright(40, 60, CV_8UC1, cv::Scalar(200));
    // The first tile runs 19.6 px past the right edge, the second 30 px; they overlap from
    // column 170 on, across the seam.
    const RingCanvas canvas = composeRing({{dark, {159.6, 5.5}}, {bright, {170.0, 5.5}}}, 200, 50);
    ASSERT_EQ(canvas.image.size(), cv::Size(200, 50));
    // Inside the tiles: the level of the one tile alone, between both where they overlap.
    EXPECT_EQ(canvas.image.at<uchar>(20, 165), 100);
    EXPECT_EQ(canvas.image.at<uchar>(20, 25), 200);
    double lowest = 0, highest = 0;
    cv::minMaxLoc(canvas.image, &lowest, &highest, nullptr, nullptr, canvas.coverage);
    EXPECT_EQ(lowest, 100);
    EXPECT_EQ(highest, 200);
    const uchar mixed = canvas.image.at<uchar>(20, 5);
    EXPECT_GT(mixed, 100);
    EXPECT_LT(mixed, 200);
    // Wrapped: the second tile continues at the left edge up to column 29.
    EXPECT_EQ(canvas.coverage.at<uchar>(20, 29), 255);
    EXPECT_EQ(canvas.coverage.at<uchar>(20, 30), 0);
    EXPECT_EQ(canvas.coverage.at<uchar>(20, 158), 0);
    EXPECT_EQ(canvas.image.at<uchar>(20, 100), 0);
    EXPECT_EQ(canvas.coverage.at<uchar>(4, 165), 0);
    EXPECT_EQ(canvas.coverage.at<uchar>(5, 165), 255);
}

// Faults in the data or the run: one line each, never an exception.
TEST(Refine, UnreadableSnapshotOrUnwritableOutputGivesOneLineAndTheRunGoesOn) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "s" + std::to_string(i);
        writeSidecar(dir.path(), name, 10.0 * i, 50, 40, 100);
        writeSnapshot(dir.path(), name, 160, 120, i + 1);
    }
    writeFile(dir / "s1.png", "not a picture");
    {
        RefineRun run;
        runRefine(dir.path(), run);
        EXPECT_TRUE(run.report.complete()) << run.report.problem;
        EXPECT_EQ(run.report.snapshots, 2);
        EXPECT_EQ(run.report.skipped, 1);
        EXPECT_EQ(lineCount(run.problems.str()), 1u);
        EXPECT_EQ(countLines(run.problems.str(), "skipped snapshot"), 1) << run.problems.str();
        EXPECT_EQ(countLines(run.problems.str(), "s1.png"), 1);
        EXPECT_TRUE(fs::exists(dir / kRefinedMosaicFile));
    }
    writeSnapshot(dir.path(), "s1", 160, 120, 2);
    {
        RefineRun run;
        PointBase& base = run.captured.base;
        base.context().trace.setProblemOutput(run.problems);
        ASSERT_EQ(base.load(dir.path().string()), 0);
        base.context().outputDir = (dir / "missing").string();
        run.report = refineMosaic(base.catalogue(), base.context(), kTileW, kTileH);
        EXPECT_EQ(run.report.status, RefineReport::Status::ResultNotWritten);
        EXPECT_EQ(run.problems.str().find("cannot write"), 0u) << run.problems.str();
        EXPECT_EQ(lineCount(run.problems.str()), 1u);
    }
    {
        RefineRun run;
        PointBase& base = run.captured.base;
        base.context().trace.setProblemOutput(run.problems);
        ASSERT_EQ(base.load(dir.path().string()), 0);
        base.imgWidthDeg = 0;
        run.report = refineMosaic(base.catalogue(), base.context(), kTileW, kTileH);
        EXPECT_EQ(run.report.status, RefineReport::Status::NoCanvas);
        EXPECT_EQ(countLines(run.problems.str(), "field of view"), 1) << run.problems.str();
    }
}

// What the data or the options make impossible is refused, or passed over, before any
// snapshot is read: one line each, and what can be assembled is.
TEST(Refine, SurveysItCannotHoldAreRefusedOrPassedOverBeforeAnySnapshotIsRead) {
    struct Case {
        const char* what;
        std::vector<cv::Point2d> at;  // every position has its 160 x 120 snapshot
        int tileW, tileH;
        RefineOptions options;
        RefineReport::Status status;
        std::string line;  // the one problem line, its start
        int placed;
    };
    RefineOptions tinyBound;
    tinyBound.maxOffsetErrorDeg = 1e-300;
    tinyBound.maxOffsetErrorUnits = 1e-300;
    // The whole-canvas limit binds the features method; the pixel method composes in bands.
    RefineOptions smallLimit;
    smallLimit.pairMethod = PairMethod::Features;
    smallLimit.limits.maxCanvasBytes = 1 << 20;
    // The features method keeps the tile size asked for; the pixel method's would follow the
    // snapshots' aspect, which these tiles are not.
    RefineOptions features;
    features.pairMethod = PairMethod::Features;
    const std::vector<cv::Point2d> three = {{0, 50}, {10, 50}, {20, 50}};
    const std::vector<Case> cases = {
        {"tiles of 100000 x 100000", three, 100000, 100000, features, RefineReport::Status::NoCanvas,
         "cannot assemble the refined mosaic: 3 prepared tiles of 40000 x 40000 pixels", 0},
        {"a canvas beyond the limit", three, kTileW, kTileH, smallLimit, RefineReport::Status::NoCanvas,
         // 225 rows of a tile and twice the offset bound of 56.25 rows
         "cannot assemble the refined mosaic: canvas of about 338 x 2700 pixels (depths 50 to 50)", 0},
        {"a bound below a pixel", three, kTileW, kTileH, tinyBound, RefineReport::Status::NoCanvas,
         "cannot assemble the refined mosaic: offset bound of 1e-300 degrees x 1e-300 units", 0},
        {"one position at y = -1e308", {{0, 50}, {10, 50}, {20, -1e308}}, kTileW, kTileH, {},
         RefineReport::Status::Complete, "skipped position 20, -1e+308: its depth lies", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (size_t i = 0; i < c.at.size(); ++i) {
            const std::string name = "s" + std::to_string(i);
            writeSidecar(dir.path(), name, c.at[i].x, c.at[i].y, 40, 100);
            writeSnapshot(dir.path(), name, 160, 120, static_cast<int>(i) + 1);
        }
        RefineRun run;
        PointBase& base = run.captured.base;
        base.context().trace.setProblemOutput(run.problems);
        base.context().outputDir = dir.path().string();
        ASSERT_EQ(base.load(dir.path().string()), 0);
        run.report = refineMosaic(base.catalogue(), base.context(), c.tileW, c.tileH, c.options);
        EXPECT_EQ(run.report.status, c.status) << run.report.problem;
        EXPECT_EQ(lineCount(run.problems.str()), 1u) << run.problems.str();
        EXPECT_EQ(run.problems.str().rfind(c.line, 0), 0u) << run.problems.str();
        EXPECT_EQ(run.report.snapshots, c.placed);
        EXPECT_EQ(fs::exists(dir / kRefinedMosaicFile), c.placed > 0);
    }
}

// Sidecars whose positions round to one place are each placed at their own position.
TEST(Refine, SidecarsOfOnePlaceAreEachPlacedAtTheirOwnPosition) {
    TempDir dir;
    const std::vector<cv::Point2d> at = {{29.8, 50}, {30.2, 50.3}, {50, 50}};
    for (size_t i = 0; i < at.size(); ++i) {
        writeSidecar(dir.path(), "s" + std::to_string(i), at[i].x, at[i].y, 40, 100);
        writeSnapshot(dir.path(), "s" + std::to_string(i), 160, 120, static_cast<int>(i) + 1);
    }
    RefineRun run;
    runRefine(dir.path(), run);
    ASSERT_TRUE(run.report.complete()) << run.report.problem;
    EXPECT_EQ(run.report.snapshots, 3);
    EXPECT_EQ(run.report.skipped, 0);
    const std::vector<Placed> placed = readPositions(dir / kRefinedPositionsFile);
    ASSERT_EQ(placed.size(), 3u);
    for (const Placed& p : placed) {
        const size_t i = std::stoul(p.name.substr(1));
        EXPECT_NEAR(p.recorded.x, at[i].x, 1e-9) << p.name;
        EXPECT_NEAR(p.recorded.y, at[i].y, 1e-9) << p.name;
    }
}

// Many snapshots at one place would pair with the square of their number: each keeps its
// closest pairs, and a line says how many were left out.
TEST(Refine, ACrowdedSurveyKeepsEachSnapshotsClosestPairs) {
    TempDir dir;
    const int n = 30;
    for (int i = 0; i < n; ++i) {
        writeSidecar(dir.path(), "s" + std::to_string(i), 10 + 0.1 * i, 50, 40, 100);
        writeSnapshot(dir.path(), "s" + std::to_string(i), 160, 120, i + 1);
    }
    RefineOptions options;
    options.maxPairsPerSnapshot = 4;
    RefineRun run;
    runRefine(dir.path(), run, options);
    ASSERT_TRUE(run.report.complete()) << run.report.problem;
    const int all = n * (n - 1) / 2;
    EXPECT_LE(run.report.pairsTried, n * 4);
    EXPECT_GE(run.report.pairsTried, n * 4 / 2);
    EXPECT_EQ(countLines(run.output, "refine: " + std::to_string(all - run.report.pairsTried) +
                                         " of " + std::to_string(all) +
                                         " overlapping pairs left out: each snapshot keeps its 4 closest"),
              1)
        << run.output;
}

// The figure KEY of a line of score_refine's key=value figures; huge when it is missing.
double scoreFigure(const std::string& output, const std::string& key) {
    const size_t at = output.find(key + "=");
    return at == std::string::npos ? 1e9 : std::stod(output.substr(at + key.size() + 1));
}

// score_refine's global fit: a table moved as a whole scores nothing either way; one drifted
// in scale and shear (as a stitcher's free positions may) is taken out by the affine fit up
// to the tiles' own size (2% of 300 px), and not by the rigid one; an unknown fit is refused.
TEST(Refine, TheScoreFitsARigidOrAnAffineMotion) {
    TempDir dir;
    std::string truth = "name,true_x,true_y,recorded_x,recorded_y\n", moved = "name,solved_x,solved_y\n",
                sheared = moved;
    for (int i = 0; i < 20; ++i) {
        const double x = 36.0 * (i % 10), y = 1000.0 + 60.0 * (i / 10);
        const std::string name = "s" + std::to_string(i);
        truth += name + "," + std::to_string(x) + "," + std::to_string(y) + ",0,0\n";
        moved += name + "," + std::to_string(x + 5) + "," + std::to_string(y - 3) + "\n";
        sheared += name + "," + std::to_string(1.02 * x) + "," + std::to_string(y + 0.02 * x) + "\n";
    }
    writeFile(dir / "truth.csv", truth);
    writeFile(dir / "s0.json", R"({"depthPos": {"x": 0, "y": 1000}, "rectangle": {"w": 40, "h": 100}})");
    writeFile(dir / "moved.csv", moved);
    writeFile(dir / "sheared.csv", sheared);
    const std::string score = std::string(UNROLL_SCORE_REFINE_BIN) + " . --tile 300x225 ";
    for (const char* fit : {"rigid", "affine"}) {
        const CommandResult r = runIn(dir.path(), score + "moved.csv --fit " + fit);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_LE(scoreFigure(r.output, "max_px"), 1e-3) << fit << ": " << r.output;
    }
    const CommandResult rigid = runIn(dir.path(), score + "sheared.csv");
    const CommandResult affine = runIn(dir.path(), score + "sheared.csv --fit affine");
    ASSERT_EQ(rigid.status, 0) << rigid.output;
    ASSERT_EQ(affine.status, 0) << affine.output;
    EXPECT_GE(scoreFigure(rigid.output, "max_px"), 20.0) << rigid.output;
    EXPECT_LE(scoreFigure(affine.output, "max_px"), 5.0) << affine.output;
    EXPECT_EQ(runIn(dir.path(), score + "moved.csv --fit similar").status, 2);
}

// The pixel method on rings whose snapshots are rolled: every snapshot placed within a
// tenth of a pixel at its worst corner and its roll within a fiftieth of a degree, after
// one global rigid fit (the score of tools/score_refine, against the generator's truth).
TEST(Refine, ThePixelMethodPlacesRolledRingsAndTheirRolls) {
    struct Case {
        const char* what;
        std::string flags;
        int snapshots;
    };
    const Case cases[] = {
        {"one turn, roll 0.3", std::string(kRingFlags) + " --roll 0.3 --seed 3", kRingSnapshots},
        {"three turns, roll 0.8, photographic texture",
         "--full-ring --step-x 20 --y-min 1000 --y-max 1120 --step-y 60 --width 400 --height 300"
         " --roll 0.8 --texture photo --seed 4",
         3 * kRingSnapshots},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(makeSurvey(dir.path(), c.flags));
        RefineOptions options;
        options.pairMethod = PairMethod::Pixels;
        RefineRun run;
        runRefine(dir.path(), run, options);
        ASSERT_TRUE(run.report.complete()) << run.report.problem;
        EXPECT_EQ(run.report.snapshots, c.snapshots);
        EXPECT_EQ(run.report.pairsDropped, 0);
        const CommandResult score =
            runIn(dir.path(), std::string(UNROLL_SCORE_REFINE_BIN) + " . " + kRefinedPositionsFile +
                                  " --tile " + std::to_string(kTileW) + "x" + std::to_string(kTileH));
        ASSERT_EQ(score.status, 0) << score.output;
        auto figure = [&](const std::string& key) { return scoreFigure(score.output, key); };
        EXPECT_EQ(figure("count"), c.snapshots) << score.output;
        EXPECT_LE(figure("max_px"), 0.15) << score.output;
        EXPECT_LE(figure("roll_max_deg"), 0.02) << score.output;
    }
}

// Colour in, colour out; a partial arc gets a canvas of that arc and a margin, not a
// mostly black turn; the snapshots' exposure is solved, not stretched.
TEST(Refine, ThePixelMethodKeepsColourAndComposesAPartialArc) {
    TempDir dir;
    // Four angles, 20 degrees apart, of 40: an arc of 100 degrees, 750 of 2700 columns.
    ASSERT_TRUE(makeSurvey(dir.path(), "--x-min 0 --x-max 60 --step-x 20 --y-min 1000 --y-max 1000"
                                       " --width 400 --height 300 --colour --exposure 0.3"
                                       " --roll 0.3 --texture photo --seed 9"));
    RefineOptions options;
    options.pairMethod = PairMethod::Pixels;
    RefineRun run;
    runRefine(dir.path(), run, options);
    ASSERT_TRUE(run.report.complete()) << run.report.problem;
    const cv::Mat mosaic = readImage(dir / kRefinedMosaicFile);
    ASSERT_EQ(mosaic.type(), CV_8UC3);
    EXPECT_GE(mosaic.cols, 750);
    EXPECT_LE(mosaic.cols, 750 + 2 * kTileW / 5);
    // Where tiles lie, the mosaic is the snapshots' own brightness, whatever their gains.
    double snapshotsMean = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "snap_000" + std::to_string(i) + ".png";
        snapshotsMean += cv::mean(readGrey(dir / name))[0] / 4;
    }
    cv::Mat grey;
    cv::cvtColor(mosaic, grey, cv::COLOR_BGR2GRAY);
    EXPECT_NEAR(cv::mean(grey, grey > 0)[0], snapshotsMean, 0.15 * snapshotsMean);
}

}  // namespace
