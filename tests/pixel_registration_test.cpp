// Pixel registration on pairs of tiles cut in code from one textured wall at known offsets
// and rotations, each tile photographed its own way (gain, gamma, vignetting, blur,
// noise), every pair starting from a predicted offset wrong by up to the bound: the
// motion is found to a small share of a pixel, its uncertainty is honest, and a pair
// without a real match (flat, faint, striped or repeating texture, a true offset beyond
// the bound, unusable tiles) is dropped with a reason.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "refine/pixel_registration.h"

using namespace unroll;

namespace {

constexpr int kTileW = 300;
constexpr int kTileH = 225;
const cv::Size kTile(kTileW, kTileH);
// A quarter of the tile each way, as the refined method derives it by default.
const cv::Point2d kBound(kTileW / 4.0, kTileH / 4.0);
// Where tile a lies on the wall.
const cv::Point2d kAt(160, 150);
const cv::Size kWall(720, 560);

// Texture at three scales with lines and discs drawn over it: about 128 +- 40 grey levels,
// in floating point so that tiles are cut from it before any rounding.
cv::Mat wall(int seed) {
    cv::RNG rng(static_cast<uint64_t>(seed));
    cv::Mat sum = cv::Mat::zeros(kWall, CV_32F);
    for (const double sigma : {1.5, 4.0, 12.0}) {
        cv::Mat noise(kWall, CV_32F);
        rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
        cv::GaussianBlur(noise, noise, cv::Size(0, 0), sigma);
        cv::Scalar mean, deviation;
        cv::meanStdDev(noise, mean, deviation);
        sum += (noise - mean[0]) / deviation[0];
    }
    cv::Mat strokes = cv::Mat::zeros(kWall, CV_32F);
    for (int k = 0; k < 40; ++k) {
        const cv::Point p(rng.uniform(0, kWall.width), rng.uniform(0, kWall.height));
        const cv::Point q(rng.uniform(0, kWall.width), rng.uniform(0, kWall.height));
        const double grey = rng.uniform(-2.0, 2.0);
        if (k % 2 == 0)
            cv::line(strokes, p, q, cv::Scalar(grey), rng.uniform(1, 4), cv::LINE_AA);
        else
            cv::circle(strokes, p, rng.uniform(3, 25), cv::Scalar(grey), -1, cv::LINE_AA);
    }
    cv::GaussianBlur(strokes, strokes, cv::Size(0, 0), 1.2);
    sum += strokes;
    return sum * (40.0 / 2.0) + 128.0;
}

// Tile b: its pixel u shows the wall at R(theta)(u - c) + c + offset + kAt, c its centre,
// where tile a's pixel v shows it at v + kAt (the registration's convention, inverted by
// sampling the wall through it). OpenCV places its samples to 1/32 pixel, so offsets of
// whole 1/32 pixels are exact, and its Lanczos kernel keeps the texture's phase far better
// than its cubic one, whose own error would be a good part of the tolerance.
cv::Mat cut(const cv::Mat& scene, double thetaDeg, cv::Point2d offset) {
    const double t = thetaDeg * CV_PI / 180.0, c = std::cos(t), s = std::sin(t);
    const cv::Point2d centre((kTileW - 1) / 2.0, (kTileH - 1) / 2.0);
    const cv::Point2d shift = offset + kAt;
    const cv::Matx23d map(c, -s, centre.x + shift.x - (c * centre.x - s * centre.y), s, c,
                          centre.y + shift.y - (s * centre.x + c * centre.y));
    cv::Mat out;
    cv::warpAffine(scene, out, cv::Mat(map), kTile, cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP);
    return out;
}

// How one snapshot renders what it sees: optics blur, gamma on the 0..1 range, a radial
// falloff reaching 1 - vignette in the corners, gain, sensor noise, 8 bits.
struct Look {
    double gain = 1.0, gamma = 1.0, vignette = 0.0, blurSigma = 0.0, noiseGrey = 0.0;
};

cv::Mat photograph(const cv::Mat& view, const Look& look, int seed) {
    cv::Mat v = view.clone();
    if (look.blurSigma > 0) cv::GaussianBlur(v, v, cv::Size(0, 0), look.blurSigma);
    v = cv::min(cv::max(v, 0.0), 255.0) / 255.0;
    cv::pow(v, look.gamma, v);
    const cv::Point2d centre((v.cols - 1) / 2.0, (v.rows - 1) / 2.0);
    const double reach2 = centre.dot(centre);
    for (int y = 0; y < v.rows; ++y)
        for (int x = 0; x < v.cols; ++x) {
            const cv::Point2d d = cv::Point2d(x, y) - centre;
            v.at<float>(y, x) *= static_cast<float>(255.0 * look.gain * (1.0 - look.vignette * d.dot(d) / reach2));
        }
    cv::Mat noise(v.size(), CV_32F);
    cv::RNG(static_cast<uint64_t>(seed)).fill(noise, cv::RNG::NORMAL, 0.0, look.noiseGrey);
    cv::Mat grey;
    cv::Mat(v + noise).convertTo(grey, CV_8U);
    return grey;
}

const Look kPlain{};
// The hard pair: gain -35 % and +35 %, gamma -15 % and +15 %, different vignetting, one
// tile blurred, noise on both.
const Look kDarkFlat{0.65, 0.85, 0.35, 0.0, 3.0};
const Look kBrightSoft{1.35, 1.15, 0.10, 1.2, 3.0};

// What tiles a and b see (floating point), and the tiles themselves.
struct Views {
    cv::Mat a, b;
};
struct Pair {
    cv::Mat a, b;
};

Views viewsOf(const cv::Mat& scene, double thetaDeg, cv::Point2d offset) {
    return {cut(scene, 0.0, {0, 0}), cut(scene, thetaDeg, offset)};
}

Pair photographed(const Views& views, const Look& lookA, const Look& lookB, int seed) {
    return {photograph(views.a, lookA, seed), photograph(views.b, lookB, seed + 1)};
}

Pair pairOf(const cv::Mat& scene, double thetaDeg, cv::Point2d offset, const Look& lookA,
            const Look& lookB, int seed) {
    return photographed(viewsOf(scene, thetaDeg, offset), lookA, lookB, seed);
}

// Where the true motion carries a point u of b, minus u.
cv::Point2d trueDisplacement(double thetaDeg, cv::Point2d offset, cv::Point2d u) {
    const double t = thetaDeg * CV_PI / 180.0;
    const cv::Point2d c((kTileW - 1) / 2.0, (kTileH - 1) / 2.0), d = u - c;
    return cv::Point2d(std::cos(t) * d.x - std::sin(t) * d.y, std::sin(t) * d.x + std::cos(t) * d.y) +
           c + offset - u;
}

TEST(PixelRegistration, FindsOffsetAndRotationFromAPredictionWrongByUpToTheBound) {
    const cv::Mat scene = wall(3);
    struct Case {
        const char* name;
        cv::Point2d offset;  // true, pixels
        double thetaDeg;     // true
        cv::Point2d wrong;   // prediction minus truth, in bounds
        Look lookA, lookB;
        double tolerancePx, toleranceDeg;
    };
    const Case cases[] = {
        {"across, clean", {180.40625, 6.71875}, 0.0, {-0.9, 0.9}, kPlain, kPlain, 0.05, 0.01},
        {"across the other way, clean, turned", {-150.25, -9.5625}, 0.6, {0.9, -0.8}, kPlain, kPlain, 0.05, 0.01},
        {"down, clean, turned back", {-7.28125, 120.59375}, -1.0, {0.7, -0.9}, kPlain, kPlain, 0.05, 0.01},
        {"diagonal, clean, turned", {110.15625, -95.84375}, 0.8, {-0.6, 0.6}, kPlain, kPlain, 0.05, 0.01},
        // 40 px of overlap predicted as 100: too thin for the first coarse level to judge.
        {"thin overlap predicted wide, clean", {260.34375, 4.15625}, 0.3, {-0.8, 0.5}, kPlain, kPlain, 0.05, 0.01},
        {"across, hard", {180.40625, 6.71875}, 0.5, {0.9, 0.9}, kDarkFlat, kBrightSoft, 0.3, 0.05},
        {"down, hard the other way", {12.65625, -135.375}, -0.7, {-0.9, 0.8}, kBrightSoft, kDarkFlat, 0.3, 0.05},
        {"diagonal, hard", {-120.5, 80.21875}, 1.0, {0.8, -0.9}, kDarkFlat, kBrightSoft, 0.3, 0.05},
    };
    // Every row of the overlap read, and every few rows (as a large overlap is read).
    PixelRegistrationOptions sampled;
    sampled.refineSamplePx = 4000;
    for (const PixelRegistrationOptions& options : {PixelRegistrationOptions{}, sampled}) {
    for (const Case& c : cases) {
        const bool rowsSampled = options.refineSamplePx == sampled.refineSamplePx;
        SCOPED_TRACE(std::string(c.name) + (rowsSampled ? ", rows sampled" : ""));
        const int seed = 12 + 2 * static_cast<int>(&c - cases);
        const Pair pair = pairOf(scene, c.thetaDeg, c.offset, c.lookA, c.lookB, seed);
        const cv::Point2d expected = c.offset + cv::Point2d(c.wrong.x * kBound.x, c.wrong.y * kBound.y);
        const PixelPairRegistration r = registerPixels(pair.a, pair.b, expected, kBound, options);
        ASSERT_TRUE(r.accepted) << r.reason;
        EXPECT_TRUE(r.reason.empty());
        EXPECT_NEAR(r.offset.x, c.offset.x, c.tolerancePx);
        EXPECT_NEAR(r.offset.y, c.offset.y, c.tolerancePx);
        EXPECT_NEAR(r.rotationDeg, c.thetaDeg, c.toleranceDeg);
        // The overlap's own offset is the true motion at its centre, which lies in the
        // part of b that a shows.
        const cv::Point2d atOverlap = trueDisplacement(c.thetaDeg, c.offset, r.overlapCentre);
        EXPECT_NEAR(r.overlapOffset.x, atOverlap.x, c.tolerancePx);
        EXPECT_NEAR(r.overlapOffset.y, atOverlap.y, c.tolerancePx);
        const cv::Point2d inA = r.overlapCentre + atOverlap;
        EXPECT_TRUE(cv::Rect2d(0, 0, kTileW, kTileH).contains(inA)) << inA;
        // Most of the true overlap is compared, and nothing beyond it.
        const double overlap = (kTileW - std::fabs(c.offset.x)) * (kTileH - std::fabs(c.offset.y));
        EXPECT_GE(r.overlapPixels, 0.5 * overlap);
        EXPECT_LE(r.overlapPixels, overlap);
        EXPECT_GE(r.correlation, 0.5);
        EXPECT_GT(r.sigma[0], 0.0);
        EXPECT_GT(r.sigma[2], 0.0);
    }
    }
}

// Many noise draws of one pair: the errors scatter as the reported deviations say, within
// a factor of 1.6 either way, on full texture under heavy noise and on faint texture where
// a's and b's gradients are mostly their own noise.
TEST(PixelRegistration, ReportedDeviationsMatchTheScatterOfTheErrors) {
    const cv::Point2d offset(150.3125, 20.5625);
    const double thetaDeg = 0.4;
    struct Case {
        const char* name;
        double contrast, noiseGrey;
        int samplePx;  // PixelRegistrationOptions::refineSamplePx
    };
    const int every = PixelRegistrationOptions{}.refineSamplePx;
    const Case cases[] = {{"full texture, noise of 12 grey levels", 1.0, 12.0, every},
                          {"texture at a tenth, noise of 4 grey levels", 0.1, 4.0, every},
                          {"full texture, noise of 12 grey levels, rows sampled", 1.0, 12.0, 10000}};
    for (const Case& c : cases) {
        PixelRegistrationOptions options;
        options.refineSamplePx = c.samplePx;
        SCOPED_TRACE(c.name);
        const Views views = viewsOf((wall(5) - 128.0) * c.contrast + 128.0, thetaDeg, offset);
        const Look noisy{1.0, 1.0, 0.0, 0.0, c.noiseGrey};
        constexpr int kDraws = 16;
        cv::Vec3d squares(0, 0, 0);
        cv::Point2d overlapSquares(0, 0);
        for (int k = 0; k < kDraws; ++k) {
            const Pair pair = photographed(views, noisy, noisy, 100 + 2 * k);
            const PixelPairRegistration r =
                registerPixels(pair.a, pair.b, offset + cv::Point2d(30, -20), kBound, options);
            ASSERT_TRUE(r.accepted) << r.reason;
            const cv::Vec3d error(r.offset.x - offset.x, r.offset.y - offset.y, r.rotationDeg - thetaDeg);
            for (int i = 0; i < 3; ++i) squares[i] += std::pow(error[i] / r.sigma[i], 2) / kDraws;
            const cv::Point2d atOverlap = r.overlapOffset - trueDisplacement(thetaDeg, offset, r.overlapCentre);
            overlapSquares.x += std::pow(atOverlap.x / r.overlapSigma.x, 2) / kDraws;
            overlapSquares.y += std::pow(atOverlap.y / r.overlapSigma.y, 2) / kDraws;
        }
        for (const double rms : {std::sqrt(squares[0]), std::sqrt(squares[1]), std::sqrt(squares[2]),
                                 std::sqrt(overlapSquares.x), std::sqrt(overlapSquares.y)}) {
            EXPECT_GE(rms, 1 / 1.6);
            EXPECT_LE(rms, 1.6);
        }
    }
}

// Tiles of one scene photographed one way (each with its own noise).
Pair alike(const cv::Mat& scene, double thetaDeg, cv::Point2d offset, const Look& look, int seed) {
    return pairOf(scene, thetaDeg, offset, look, look, seed);
}

cv::Mat flatScene(double grey) { return cv::Mat(kWall, CV_32F, cv::Scalar(grey)); }

// The wall's texture flattened to `contrast` of itself about its middle grey.
cv::Mat faintScene(double contrast) { return (wall(7) - 128.0) * contrast + 128.0; }

// Grey varying along one direction only.
cv::Mat stripedScene() {
    cv::Mat scene(kWall, CV_32F);
    for (int y = 0; y < scene.rows; ++y) scene.row(y).setTo(128.0 + 60.0 * std::sin(y * 2 * CV_PI / 23.0));
    return scene;
}

// Blobs on a square grid of 24 pixels: one period is well inside the bound.
cv::Mat repeatingScene() {
    cv::Mat scene(kWall, CV_32F, cv::Scalar(90.0));
    for (int y = 12; y < scene.rows; y += 24)
        for (int x = 12; x < scene.cols; x += 24) cv::circle(scene, {x, y}, 6, cv::Scalar(190.0), -1, cv::LINE_AA);
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), 1.5);
    return scene;
}

TEST(PixelRegistration, DropsPairsWithoutARealMatch) {
    const cv::Point2d offset(150.5, 10.25);
    const cv::Mat textured = wall(9);
    const Look sensor{1.0, 1.0, 0.2, 0.0, 2.0};
    struct Case {
        const char* name;
        std::function<Pair()> make;
        cv::Point2d expected;
    };
    const Case cases[] = {
        {"flat wall, two exposures",
         [&] {
             return Pair{photograph(cut(flatScene(110), 0, {0, 0}), kPlain, 1),
                         photograph(cut(flatScene(150), 0, offset), kPlain, 2)};
         },
         offset},
        {"flat wall, sensor noise and vignetting", [&] { return alike(flatScene(128), 0.0, offset, sensor, 3); }, offset},
        {"texture at 1 % under sensor noise", [&] { return alike(faintScene(0.01), 0.0, offset, sensor, 5); }, offset},
        {"stripes: the texture runs one way", [&] { return alike(stripedScene(), 0.0, offset, sensor, 7); }, offset},
        {"a pattern that repeats within the bound", [&] { return alike(repeatingScene(), 0.0, offset, sensor, 9); }, offset},
        {"true offset beyond the bound across",
         [&] { return alike(textured, 0.3, offset, sensor, 11); },
         offset - cv::Point2d(1.4 * kBound.x, 0)},
        {"true offset just beyond the bound across",
         [&] { return alike(textured, 0.0, offset, sensor, 15); },
         offset + cv::Point2d(1.08 * kBound.x, 0)},
        {"true offset beyond the bound down",
         [&] { return alike(textured, 0.0, {20.25, 100.5}, sensor, 13); },
         cv::Point2d(20.25, 100.5) + cv::Point2d(0, 1.3 * kBound.y)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pair pair = c.make();
        const PixelPairRegistration r = registerPixels(pair.a, pair.b, c.expected, kBound);
        EXPECT_FALSE(r.accepted) << "offset " << r.offset << ", rotation " << r.rotationDeg
                                 << " deg, correlation " << r.correlation << ", peak "
                                 << r.peakSignificance << " / " << r.peakRatio;
        EXPECT_FALSE(r.reason.empty());
    }
}

// Texture so faint that the tiles' own pixels are mostly noise: the tiles' correlation at
// their own pixels stays below the bar, and the pair is settled on a coarser level, whose
// pixels average the noise down, within its reported uncertainty; without that level the
// pair is dropped, never guessed.
TEST(PixelRegistration, SettlesFaintTextureOnACoarserLevel) {
    const Look sensor{1.0, 1.0, 0.2, 1.0, 4.0};
    const struct {
        double contrast;
        double thetaDeg;
        cv::Point2d offset;
    } cases[] = {{0.05, 0.4, {150.5, 10.25}}, {0.04, -0.7, {30.75, 140.5}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contrast);
        const Pair pair = alike(faintScene(c.contrast), c.thetaDeg, c.offset, sensor, 21);
        const cv::Point2d expected = c.offset + cv::Point2d(0.8 * kBound.x, -0.7 * kBound.y);
        const PixelPairRegistration r = registerPixels(pair.a, pair.b, expected, kBound);
        ASSERT_TRUE(r.accepted) << r.reason;
        EXPECT_GE(r.settledLevel, 1);
        const cv::Point2d error =
            r.overlapOffset - trueDisplacement(c.thetaDeg, c.offset, r.overlapCentre);
        EXPECT_LE(cv::norm(error), 0.5) << r.overlapSigma;
        EXPECT_LE(std::fabs(error.x), 4 * r.overlapSigma.x + 0.05);
        EXPECT_LE(std::fabs(error.y), 4 * r.overlapSigma.y + 0.05);
        EXPECT_NEAR(r.rotationDeg, c.thetaDeg, 0.1);
        PixelRegistrationOptions finestOnly;
        finestOnly.maxFallbackLevel = 0;
        EXPECT_FALSE(registerPixels(pair.a, pair.b, expected, kBound, finestOnly).accepted);
    }
}

// Texture too fine for the first coarse level to see (grain of half a pixel, 2.5 grey
// levels): the search looks again one level finer and finds the pair there; without that
// second look the pair is dropped.
TEST(PixelRegistration, SearchesAFinerLevelWhereTheFirstSeesTooLittleTexture) {
    cv::Mat scene(kWall, CV_32F);
    cv::RNG(17).fill(scene, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), 0.5);
    cv::Scalar mean, deviation;
    cv::meanStdDev(scene, mean, deviation);
    scene = (scene - mean[0]) * (2.5 / deviation[0]) + 128.0;
    const cv::Point2d offset(40.5, 30.25);
    const double thetaDeg = 0.3;
    const Pair pair = alike(scene, thetaDeg, offset, {1.0, 1.0, 0.0, 0.0, 1.0}, 23);
    const cv::Point2d expected = offset + cv::Point2d(0.5 * kBound.x, -0.5 * kBound.y);

    PixelRegistrationOptions once;
    once.retrySidePx = once.coarseSidePx;
    const PixelPairRegistration first = registerPixels(pair.a, pair.b, expected, kBound, once);
    EXPECT_FALSE(first.accepted);
    EXPECT_NE(first.reason.find("too little texture"), std::string::npos) << first.reason;

    const PixelPairRegistration r = registerPixels(pair.a, pair.b, expected, kBound);
    ASSERT_TRUE(r.accepted) << r.reason;
    EXPECT_EQ(r.coarseLevel, first.coarseLevel - 1);
    EXPECT_NEAR(r.offset.x, offset.x, 0.05);
    EXPECT_NEAR(r.offset.y, offset.y, 0.05);
    EXPECT_NEAR(r.rotationDeg, thetaDeg, 0.01);
}

TEST(PixelRegistration, RefusesTilesItCannotUseWithAReason) {
    const Pair pair = alike(wall(11), 0.0, {150.5, 10.25}, kPlain, 1);
    cv::Mat colour, narrow;
    cv::cvtColor(pair.b, colour, cv::COLOR_GRAY2BGR);
    const cv::Mat wide = cv::Mat(pair.b.size(), CV_16UC1, cv::Scalar(1000));
    narrow = pair.b(cv::Rect(0, 0, kTileW - 10, kTileH));
    const double nan = std::nan("");
    struct Case {
        const char* name;
        cv::Mat a, b;
        cv::Point2d expected, bound;
    };
    const Case cases[] = {
        {"empty tile", pair.a, cv::Mat(), {150, 10}, kBound},
        {"colour tile", pair.a, colour, {150, 10}, kBound},
        {"16-bit tile", pair.a, wide, {150, 10}, kBound},
        {"tiles of two sizes", pair.a, narrow, {150, 10}, kBound},
        {"tiny tiles", pair.a(cv::Rect(0, 0, 30, 30)), pair.b(cv::Rect(0, 0, 30, 30)), {1, 1}, {5, 5}},
        {"prediction not a number", pair.a, pair.b, {nan, 10}, kBound},
        {"negative bound", pair.a, pair.b, {150, 10}, {-1, 10}},
        {"no overlap within the bound", pair.a, pair.b, {2000, 10}, kBound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelPairRegistration r = registerPixels(c.a, c.b, c.expected, c.bound);
        EXPECT_FALSE(r.accepted);
        EXPECT_FALSE(r.reason.empty());
    }
}

// The run of a row of b that a map carries into a: exact for a usable map, none where the
// map is degenerate or diverged. A nearly level map (the turn of a pair whose rotation
// converged to about zero) puts a row outside a's rows at bounds far beyond any int.
TEST(PixelRegistration, RowRunsStayWithinTheRowForAnyMap) {
    const cv::Rect ra(10, 10, 200, 150), rb(5, 5, 220, 160);
    const double nan = std::nan("");
    struct Case {
        const char* name;
        double m[6];
        int y;
        bool found;
        int x0, x1;
    };
    const Case cases[] = {
        {"level, row inside", {1, 0, 30, 0, 1, -100}, 150, true, 5, 179},
        {"level, row above a", {1, 0, 30, 0, 1, -100}, 50, false, 0, 0},
        {"nearly level, row inside", {1, 0, 30, 1e-11, 1, -100}, 150, true, 5, 179},
        {"nearly level, row above a", {1, 0, 30, 1e-11, 1, -100}, 50, false, 0, 0},
        {"nearly level the other way, row below a", {1, 0, 30, -1e-11, 1, 100}, 150, false, 0, 0},
        {"shift not a number", {1, 0, nan, 0, 1, -100}, 150, false, 0, 0},
        {"turn not a number", {1, 0, 30, nan, 1, -100}, 150, false, 0, 0},
        {"shift beyond any int", {1, 0, 1e12, 0, 1, -100}, 150, false, 0, 0},
        {"a right angle", {0, -1, 30, 1, 0, -100}, 150, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int x0 = 0, x1 = -1;
        const bool found = mappedRowRun(c.m, ra, rb, c.y, x0, x1);
        EXPECT_EQ(found, c.found);
        if (c.found) {
            EXPECT_EQ(x0, c.x0);
            EXPECT_EQ(x1, c.x1);
        }
    }
}

}  // namespace
