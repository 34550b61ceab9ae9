// The pixel method's sweeps along the axis: the mosaic is one image whatever the cache and
// the bands it is made in, a cache too small is refused before any snapshot is read, and
// a mosaic of more than a million rows gives a readable pyramidal BigTIFF.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "refine/refine.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct SweepRun {
    CapturedBase captured;
    std::ostringstream problems;
    RefineReport report;
};

void runPixels(const fs::path& survey, const fs::path& out, SweepRun& run, RefineOptions options,
               int tileW, int tileH) {
    options.pairMethod = PairMethod::Pixels;
    PointBase& base = run.captured.base;
    base.context().trace.setProblemOutput(run.problems);
    base.context().outputDir = out.string();
    ASSERT_EQ(base.load(survey.string()), 0);
    run.report = refineMosaic(base.catalogue(), base.context(), tileW, tileH, options);
    run.captured.take();
}

// Width and height from a PNG's header, without decoding it.
cv::Size pngSize(const fs::path& file) {
    const std::string bytes = readFile(file);
    if (bytes.size() < 24) return {};
    const auto word = [&](size_t at) {
        std::uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return static_cast<int>(v);
    };
    return {word(16), word(20)};
}

// Four turns of 12 snapshots composed with the default cache and bands (many views kept
// from the pairs), with a cache that holds a fraction of the survey and bands of a few rows
// (fewer kept, more snapshots read again for their bands): the same PNG to the byte, the
// same image in the TIFF's full-resolution level; and a cache that cannot hold what one
// depth needs is refused up front, writing nothing.
TEST(RefineSweep, OneMosaicWhateverTheCacheAndTheBands) {
    TempDir survey, whole, small, refused;
    ASSERT_TRUE(makeSurvey(survey.path(), "--full-ring --step-x 30 --y-min 1000 --y-max 1240 --step-y 80"
                                          " --width 320 --height 240 --roll 0.3 --seed 5"));
    SweepRun first, second, third;
    runPixels(survey.path(), whole.path(), first, {}, 240, 180);
    ASSERT_TRUE(first.report.complete()) << first.report.problem;
    EXPECT_EQ(first.report.snapshots, 48);
    EXPECT_GE(first.report.pairsAccepted, 120);
    // The default cache keeps the views read for the pairs of the first snapshots in depth,
    // as many as the bands hold at once, until their bands are composed.
    EXPECT_GT(first.report.viewsKept, 0);

    // A grey snapshot held while its pairs are registered: its tile and the tile prepared.
    const double tileBytes = 240 * 180 * (1 + kPreparedPixelsBytesPerPixel);
    RefineOptions tight;
    tight.cacheBytes = static_cast<std::uint64_t>(18.25 * tileBytes);  // the sweep needs 18
    tight.bandBytes = static_cast<std::uint64_t>(8 * 2160 * 17 * 40);  // bands of at most 40 rows
    runPixels(survey.path(), small.path(), second, tight, 240, 180);
    ASSERT_TRUE(second.report.complete()) << second.report.problem;
    EXPECT_LE(second.report.heldBytes, static_cast<double>(tight.cacheBytes));
    EXPECT_LT(second.report.heldSnapshots, 48);
    EXPECT_LT(second.report.viewsKept, first.report.viewsKept);
    EXPECT_GT(second.report.bands, first.report.bands);
    EXPECT_TRUE(readFile(whole / kRefinedMosaicFile) == readFile(small / kRefinedMosaicFile));
    EXPECT_TRUE(readFile(whole / kRefinedPositionsFile) == readFile(small / kRefinedPositionsFile));
    EXPECT_NEAR(second.report.seamFigure, first.report.seamFigure, 1e-9);
    const cv::Mat png = cv::imread((whole / kRefinedMosaicFile).string(), cv::IMREAD_UNCHANGED);
    const cv::Mat tif = cv::imread((small / kRefinedPyramidFile).string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(png.empty());
    EXPECT_TRUE(samePixels(png, tif));

    RefineOptions tiny;
    tiny.cacheBytes = static_cast<std::uint64_t>(5 * tileBytes);
    runPixels(survey.path(), refused.path(), third, tiny, 240, 180);
    EXPECT_EQ(third.report.status, RefineReport::Status::NoCanvas);
    EXPECT_EQ(third.problems.str().rfind("cannot assemble the refined mosaic: the sweep along the axis "
                                         "would hold ", 0), 0u) << third.problems.str();
    const std::string said = third.problems.str();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(fileNamesIn(refused.path()).empty());
}

// Four small snapshots 9,000,000 units apart in depth as tiles of 16 x 12: a mosaic of
// at most 144 columns and more than a million rows, nearly all of it empty bands. The PNG and a
// tiled BigTIFF pyramid are written; the TIFF's levels halve down to one tile, and its
// first and last rows show the snapshots while the rows between are empty.
TEST(RefineSweep, AMosaicOfMoreThanAMillionRowsGivesAReadablePyramid) {
    TempDir survey, out;
    const double at[][2] = {{0, 0}, {20, 0}, {0, 9e6}, {20, 9e6}};
    for (int i = 0; i < 4; ++i) {
        const std::string name = "s" + std::to_string(i);
        writeSidecar(survey.path(), name, at[i][0], at[i][1], 40, 100);
        writeSnapshot(survey.path(), name, 160, 120, i + 1);
    }
    SweepRun run;
    runPixels(survey.path(), out.path(), run, {}, 16, 12);
    ASSERT_TRUE(run.report.complete()) << run.report.problem;
    const int rows = run.report.canvasRows;
    EXPECT_GT(rows, 1000000);
    const int cols = run.report.canvasCols;  // the arc of the two angles and its margins
    EXPECT_LT(cols, 144);
    EXPECT_EQ(pngSize(out / kRefinedMosaicFile), cv::Size(cols, rows));

    TIFF* tiff = TIFFOpen((out / kRefinedPyramidFile).string().c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    EXPECT_TRUE(TIFFIsBigTIFF(tiff));
    EXPECT_TRUE(TIFFIsTiled(tiff));
    std::uint32_t width = 0, length = 0, tileW = 0, tileH = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileW);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileH);
    EXPECT_EQ(width, static_cast<std::uint32_t>(cols));
    EXPECT_EQ(length, static_cast<std::uint32_t>(rows));
    // The pixels of the tile at row `y`, column 0.
    std::vector<unsigned char> pixels(TIFFTileSize(tiff));
    const auto nonZeroInTileAt = [&](std::uint32_t y) {
        if (TIFFReadTile(tiff, pixels.data(), 0, y, 0, 0) < 0) return -1;
        int count = 0;
        for (unsigned char p : pixels) count += p != 0;
        return count;
    };
    EXPECT_GT(nonZeroInTileAt(0), 0);
    EXPECT_EQ(nonZeroInTileAt(length / 2), 0);
    EXPECT_GT(nonZeroInTileAt(length - 1), 0);
    int levels = 1;
    std::uint32_t lastLength = length;
    while (TIFFReadDirectory(tiff)) {
        ++levels;
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &lastLength);
    }
    EXPECT_GE(levels, 12);  // 2^12 < 1,000,000 / 256
    EXPECT_LE(lastLength, tileH);
    TIFFClose(tiff);
}

}  // namespace
