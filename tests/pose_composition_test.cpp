// Composition by poses against a wall made in code: tiles cut from it at known sub-pixel
// places and rolls, with known gains, offsets and vignetting, are composed with the true
// values and compared with the wall itself, across the 0/360 seam and on arcs short of a
// turn, in grey and in colour, feathered and multi-band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "refine/pose_composition.h"
#include "test_support.h"

using namespace testing_support;

namespace {

constexpr int kTurn = 1000;
constexpr int kWallRows = 330;
const cv::Size kTile(160, 120);
constexpr double kStepX = 100, kStepY = 80;  // overlaps of 60 and 40 px
constexpr int kTileRows = 3;
constexpr double kPi = 3.14159265358979323846;

// The test camera's vignetting: 1 - 0.3 r^2, r 1 at the corners.
cv::Mat vignetting(cv::Size size) {
    cv::Mat s(size, CV_32F);
    const double cx = (size.width - 1) / 2.0, cy = (size.height - 1) / 2.0;
    for (int v = 0; v < size.height; ++v)
        for (int u = 0; u < size.width; ++u)
            s.at<float>(v, u) = static_cast<float>(
                1.0 - 0.3 * ((u - cx) * (u - cx) + (v - cy) * (v - cy)) / (cx * cx + cy * cy));
    return s;
}

struct Survey {
    cv::Mat wall;
    cv::Mat shading;
    std::vector<PosedTile> tiles;  // with their true poses, gains and offsets
};

// `columns` columns of kTileRows tiles, the first at x = firstX, kStepX apart, each off
// its grid place by up to 3 px, rolled by up to 0.8 deg, with a gain of 0.65 to 1.35 and
// an offset of 0 to 10 grey levels.
Survey cutSurvey(int channels, double firstX, int columns, int seed) {
    Survey s;
    s.wall = periodicWall({kTurn, kWallRows}, channels, seed, 3.0, 40, 170);
    s.shading = vignetting(kTile);
    cv::RNG rng(seed);
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < kTileRows; ++r) {
            PosedTile t;
            t.topLeft = {firstX + c * kStepX + rng.uniform(-3.0, 3.0), 20 + r * kStepY + rng.uniform(-3.0, 3.0)};
            t.roll = rng.uniform(-0.8, 0.8) * kPi / 180;
            t.gain = rng.uniform(0.65, 1.35);
            t.offset = rng.uniform(0.0, 10.0);
            t.tile = cutTile(s.wall, t.topLeft, t.roll, kTile, t.gain, t.offset, s.shading);
            s.tiles.push_back(t);
        }
    return s;
}

// The wall as the canvas should show it: column j at x = firstColumnX + j (mod the turn),
// row i at y = firstRowY + i.
cv::Mat wallOnCanvas(const cv::Mat& wall, const PoseCanvas& canvas) {
    cv::Mat out(canvas.image.size(), wall.type(), cv::Scalar::all(0));
    for (int i = 0; i < out.rows; ++i) {
        const int y = canvas.firstRowY + i;
        if (y < 0 || y >= wall.rows) continue;
        for (int j = 0; j < out.cols; ++j) {
            const int x = ((canvas.firstColumnX + j) % kTurn + kTurn) % kTurn;
            if (wall.channels() == 1) out.at<uchar>(i, j) = wall.at<uchar>(y, x);
            else out.at<cv::Vec3b>(i, j) = wall.at<cv::Vec3b>(y, x);
        }
    }
    return out;
}

// Mean absolute difference (channels averaged) over the non-zero pixels of `mask`.
double meanAbsDifference(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    const cv::Scalar m = cv::mean(diff, mask);
    return (m[0] + m[1] + m[2]) / a.channels();
}

// The covered pixels at least `distance` px from an uncovered one or the canvas' top and
// bottom (the sides wrap for a full turn, so they are kept then).
cv::Mat interiorOf(const PoseCanvas& canvas, int distance) {
    cv::Mat inner;
    const int side = canvas.fullTurn ? 0 : distance;
    cv::Mat padded;
    cv::copyMakeBorder(canvas.coverage, padded, distance, distance, side, side, cv::BORDER_CONSTANT, 0);
    if (canvas.fullTurn) cv::copyMakeBorder(padded, padded, 0, 0, distance, distance, cv::BORDER_WRAP);
    cv::erode(padded, inner, cv::getStructuringElement(cv::MORPH_RECT, {2 * distance + 1, 2 * distance + 1}));
    return inner(cv::Rect(distance, distance, canvas.coverage.cols, canvas.coverage.rows)).clone();
}

struct Case {
    const char* name;
    int channels;
    PoseBlend blend;
    int interpolation;
    double firstX;  // x of the first column of tiles
    int columns;    // 10 for the full turn
    double maxError;  // mean absolute error in the interior, grey levels
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PoseComposition : public ::testing::TestWithParam<Case> {};

TEST_P(PoseComposition, MatchesTheWallWithSeamsLikeItsOwn) {
    const Case& c = GetParam();
    const Survey survey = cutSurvey(c.channels, c.firstX, c.columns, 11 + c.channels);
    PoseCompositionOptions options;
    options.turnCols = kTurn;
    options.blend = c.blend;
    options.interpolation = c.interpolation;
    options.bands = 3;
    const PoseCanvas canvas = composePoses(survey.tiles, survey.shading, options);
    ASSERT_TRUE(canvas.ok) << canvas.problem;
    ASSERT_EQ(canvas.image.type(), survey.tiles[0].tile.type());
    ASSERT_EQ(canvas.coverage.size(), canvas.image.size());
    ASSERT_EQ(canvas.seams.size(), canvas.image.size());

    // The extent: a turn, or the arc the footprints cover and a tenth of a tile each side.
    double lo = 1e9, hi = -1e9, top = 1e9, bottom = -1e9;
    for (const PosedTile& t : survey.tiles)
        for (double u : {-0.5, kTile.width - 0.5})
            for (double v : {-0.5, kTile.height - 0.5}) {
                const double du = u - kTile.width / 2.0, dv = v - kTile.height / 2.0;
                const double x = t.topLeft.x + kTile.width / 2.0 + std::cos(t.roll) * du - std::sin(t.roll) * dv;
                const double y = t.topLeft.y + kTile.height / 2.0 + std::sin(t.roll) * du + std::cos(t.roll) * dv;
                lo = std::min(lo, x), hi = std::max(hi, x), top = std::min(top, y), bottom = std::max(bottom, y);
            }
    // The rows whose pixel areas meet the footprints.
    EXPECT_NEAR(canvas.firstRowY, top, 0.5);
    EXPECT_NEAR(canvas.firstRowY + canvas.image.rows - 1, bottom, 0.5);
    const double margin = 0.1 * kTile.width;
    if (c.columns * kStepX >= kTurn) {
        EXPECT_TRUE(canvas.fullTurn);
        EXPECT_EQ(canvas.image.cols, kTurn);
        EXPECT_EQ(canvas.firstColumnX, 0);
        // The last 30 columns are imaged only by the part of the first tiles beyond 0.
        EXPECT_EQ(cv::countNonZero(canvas.coverage.row(canvas.image.rows / 2)), kTurn);
    } else {
        EXPECT_FALSE(canvas.fullTurn);
        EXPECT_NEAR(canvas.image.cols, hi - lo + 2 * margin, 1.5);
        EXPECT_NEAR(std::remainder(canvas.firstColumnX - (lo - margin), kTurn), 0.0, 1.0);
    }
    EXPECT_EQ(canvas.originColumn, (kTurn - canvas.firstColumnX) % kTurn);

    // Against the wall, in the interior.
    const cv::Mat truth = wallOnCanvas(survey.wall, canvas);
    const cv::Mat inner = interiorOf(canvas, 4);
    ASSERT_GT(cv::countNonZero(inner), canvas.image.total() / 2);
    const double error = meanAbsDifference(canvas.image, truth, inner);
    EXPECT_LT(error, c.maxError);

    // Seams that show no more than on the wall itself: every step across a seam one that
    // some tile shows there, to within the rounding of both to 8 bits.
    const double wallFigure = seamFigure(truth, canvas.seamSample);
    EXPECT_NEAR(seamFigure(canvas.image, canvas.seamSample), wallFigure, 0.1);
    EXPECT_LT(canvas.seamFigure, 0.2);
    if (c.blend == PoseBlend::LeastSeam) {
        EXPECT_EQ(canvas.seamFigure, std::min(canvas.featherSeamFigure, canvas.multiBandSeamFigure));
    } else {
        EXPECT_EQ(canvas.blend, c.blend);
        EXPECT_EQ(canvas.seamFigure, c.blend == PoseBlend::Feather ? canvas.featherSeamFigure
                                                                   : canvas.multiBandSeamFigure);
        EXPECT_TRUE(std::isnan(c.blend == PoseBlend::Feather ? canvas.multiBandSeamFigure
                                                             : canvas.featherSeamFigure));
    }
    EXPECT_EQ(canvas.seamFigure, canvas.blend == PoseBlend::Feather ? canvas.featherSeamFigure
                                                                    : canvas.multiBandSeamFigure);

    // The wrap: the columns beside the seam as right as the rest, and the step from the
    // last column to the first no larger than the wall's.
    if (canvas.fullTurn) {
        cv::Mat edges = cv::Mat::zeros(inner.size(), CV_8U);
        edges.colRange(0, 20).setTo(255);
        edges.colRange(kTurn - 20, kTurn).setTo(255);
        EXPECT_LT(meanAbsDifference(canvas.image, truth, edges & inner), c.maxError);
        const cv::Mat rowsIn = inner.col(0) & inner.col(kTurn - 1);
        const double step = meanAbsDifference(canvas.image.col(kTurn - 1), canvas.image.col(0), rowsIn);
        const double wallStep = meanAbsDifference(truth.col(kTurn - 1), truth.col(0), rowsIn);
        EXPECT_LT(step, wallStep + 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoseComposition,
    ::testing::Values(Case{"GreyTurnFeathered", 1, PoseBlend::Feather, cv::INTER_CUBIC, -90, 10, 0.5},
                      Case{"ColourTurnFeatheredLanczos", 3, PoseBlend::Feather, cv::INTER_LANCZOS4, -90, 10, 0.5},
                      Case{"GreyTurnMultiBand", 1, PoseBlend::MultiBand, cv::INTER_CUBIC, -90, 10, 0.5},
                      Case{"ColourArcMultiBand", 3, PoseBlend::MultiBand, cv::INTER_CUBIC, 300, 4, 0.5},
                      Case{"GreyArcOverTheOriginLeastSeam", 1, PoseBlend::LeastSeam, cv::INTER_CUBIC, 850, 4, 0.5}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A tile composed with a gain 10 % off shows at its seams, in either blend.
TEST(PoseComposition, SeamFigureRisesWithAWrongGain) {
    const Survey survey = cutSurvey(1, -90, 10, 5);
    for (PoseBlend blend : {PoseBlend::Feather, PoseBlend::MultiBand}) {
        PoseCompositionOptions options;
        options.turnCols = kTurn;
        options.blend = blend;
        options.bands = 3;
        std::vector<PosedTile> wrong = survey.tiles;
        wrong[13].gain *= 1.1;
        const PoseCanvas right = composePoses(survey.tiles, survey.shading, options);
        const PoseCanvas off = composePoses(wrong, survey.shading, options);
        ASSERT_TRUE(right.ok && off.ok);
        EXPECT_GT(off.seamFigure, 1.2 * right.seamFigure) << static_cast<int>(blend);
    }
}

// Inputs the composition cannot use give a problem, not a canvas and not an exception.
TEST(PoseComposition, RefusesWhatItCannotCompose) {
    const cv::Mat grey(40, 60, CV_8UC1, cv::Scalar(100)), colour(40, 60, CV_8UC3, cv::Scalar::all(100));
    PoseCompositionOptions fine;
    fine.turnCols = 300;
    struct Bad {
        std::vector<PosedTile> tiles;
        cv::Mat shading;
        PoseCompositionOptions options;
    };
    PoseCompositionOptions noTurn = fine, narrowTurn = fine, noBands = fine;
    noTurn.turnCols = 0;
    narrowTurn.turnCols = 50;
    noBands.blend = PoseBlend::MultiBand;
    noBands.bands = 0;
    const std::vector<Bad> cases = {
        {{{grey, {0, 0}}, {colour, {30, 0}}}, {}, fine},                  // mixed types
        {{{cv::Mat(40, 60, CV_16UC1, cv::Scalar(1)), {0, 0}}}, {}, fine},  // not 8-bit
        {{{grey, {0, 0}, 0, 0.0}}, {}, fine},                            // gain 0
        {{{grey, {std::nan(""), 0}}}, {}, fine},                          // no place
        {{{grey, {0, 0}}}, cv::Mat(20, 20, CV_32F, cv::Scalar(1)), fine},   // shading size
        {{{grey, {0, 0}}}, cv::Mat(40, 60, CV_32F, cv::Scalar(std::nan(""))), fine},
        {{{grey, {0, 0}}}, {}, noTurn},
        {{{grey, {0, 0}}}, {}, narrowTurn},
        {{{grey, {0, 0}}}, {}, noBands},
        {{}, {}, fine},  // nothing to compose
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const PoseCanvas canvas = composePoses(cases[i].tiles, cases[i].shading, cases[i].options);
        EXPECT_FALSE(canvas.ok) << i;
        EXPECT_FALSE(canvas.problem.empty()) << i;
        EXPECT_TRUE(canvas.image.empty()) << i;
    }
    // The same grey tile alone is composed.
    EXPECT_TRUE(composePoses({{grey, {0, 0}}}, {}, fine).ok);
}

}  // namespace

namespace {

// The canvas composed band by band, each band given the tiles bandRoles names.
struct Banded {
    cv::Mat image, coverage, seams;
    double seamFigure = 0;
};

Banded composeInBands(const std::vector<PosedTile>& tiles, const cv::Mat& shading,
                      const PoseCompositionOptions& options, int bandRows) {
    std::string problem;
    const PoseCanvasFrame frame = poseCanvasFrame(tiles, options, problem);
    EXPECT_TRUE(problem.empty()) << problem;
    std::vector<cv::Range> rows;
    for (const PosedTile& t : tiles) rows.push_back(posePatchRows(t, frame, options));
    Banded out;
    SeamTally tally;
    for (int first = 0; first < frame.rows; first += bandRows) {
        const PoseBand band{first, std::min(bandRows, frame.rows - first)};
        const std::vector<unsigned char> roles = bandRoles(rows, band, options);
        std::vector<PosedTile> given;
        for (size_t i = 0; i < tiles.size(); ++i)
            if (roles[i] == kBandDraws) given.push_back(tiles[i]);
        const PoseCanvas part = composePoseBand(given, shading, options, frame, band);
        EXPECT_TRUE(part.ok) << part.problem;
        if (!part.ok) return out;
        EXPECT_EQ(part.image.rows, band.rows);
        out.image.push_back(part.image);
        out.coverage.push_back(part.coverage);
        out.seams.push_back(part.seams);
        tally += part.seamTally;
    }
    out.seamFigure = seamFigureOf(tally);
    return out;
}

// Composed a band of rows at a time, the canvas is the whole canvas to the bit, its seam
// map too, at band boundaries that cut through tiles and across the 0/360 wrap, and the
// bands' seam tallies give the whole canvas' seam figure.
TEST(PoseComposition, BandByBandGivesTheWholeCanvas) {
    struct BandCase {
        const char* what;
        int channels;
        double firstX;
        int columns;
        int interpolation;
    };
    const BandCase cases[] = {
        {"grey, full turn across the wrap", 1, -40.0, 10, cv::INTER_CUBIC},
        {"colour, an arc", 3, 30.0, 4, cv::INTER_LANCZOS4},
    };
    for (const BandCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Survey survey = cutSurvey(c.channels, c.firstX, c.columns, 5 + c.channels);
        PoseCompositionOptions options;
        options.turnCols = kTurn;
        options.interpolation = c.interpolation;
        const PoseCanvas whole = composePoses(survey.tiles, survey.shading, options);
        ASSERT_TRUE(whole.ok) << whole.problem;
        for (int bandRows : {23, 64, whole.image.rows}) {
            SCOPED_TRACE(bandRows);
            const Banded banded = composeInBands(survey.tiles, survey.shading, options, bandRows);
            ASSERT_EQ(banded.image.size(), whole.image.size());
            EXPECT_TRUE(samePixels(banded.image, whole.image));
            EXPECT_TRUE(samePixels(banded.coverage, whole.coverage));
            EXPECT_TRUE(samePixels(banded.seams, whole.seams));
            EXPECT_NEAR(banded.seamFigure, whole.seamFigure, 1e-9 * whole.seamFigure);
        }
    }
}

}  // namespace
