// The Deep Zoom pyramid written band by band: its levels and tiles, and that the tiles put
// back together give every level whole, each the 2 x 2 means of the one above, whatever
// the bands the rows come in.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/png_encoding.h"
#include "common/tiff_output.h"
#include "inspect/deep_zoom.h"
#include "test_support.h"

using namespace testing_support;

namespace {

bool losslessPng(const cv::Mat& tile, std::vector<unsigned char>& bytes) {
    std::string why;
    return encodePngUnlimited(tile, bytes, why);
}

}  // namespace

TEST(DeepZoom, LevelsHalveRoundingUpUntilOneTileHoldsTheImage) {
    const std::vector<cv::Size> sizes = deepZoomLevelSizes({300, 1000}, 64);
    EXPECT_EQ(sizes, (std::vector<cv::Size>{{300, 1000}, {150, 500}, {75, 250}, {38, 125}, {19, 63}}));
    EXPECT_EQ(deepZoomLevelSizes({64, 64}, 64), (std::vector<cv::Size>{{64, 64}}));
    EXPECT_TRUE(deepZoomLevelSizes({0, 5}, 64).empty());

    // Tiles of 16 with an overlap of 1 on a level 33 x 17: 3 x 2 tiles, the last of each
    // line only what is left.
    const DeepZoomLayout layout{16, 1};
    const struct { int column, row; cv::Rect rect; } cases[] = {
        {0, 0, {0, 0, 17, 17}}, {1, 0, {15, 0, 18, 17}}, {2, 0, {31, 0, 2, 17}}, {2, 1, {31, 15, 2, 2}}};
    for (const auto& c : cases)
        EXPECT_EQ(deepZoomTileRect({33, 17}, layout, c.column, c.row), c.rect) << c.column << "_" << c.row;
}

TEST(DeepZoom, TilesPutBackTogetherGiveEveryLevelWhateverTheBands) {
    // Odd sizes at every level, a last row of tiles that only the overlap reaches (49 rows,
    // tiles of 16: 3 * 16 + 1), grey and colour with alpha.
    const cv::Size size(83, 49);
    const DeepZoomLayout layout{16, 1};
    struct Case {
        int type;
        int band;
        bool plain;  // tiles of one colour, of several and of several sizes: encoded once each
    };
    const Case cases[] = {{CV_8UC1, 1, false}, {CV_8UC1, 7, false}, {CV_8UC4, 49, false},
                          {CV_8UC4, 7, true}, {CV_8UC1, 49, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("channels " + std::to_string(CV_MAT_CN(c.type)) + ", bands of " + std::to_string(c.band) +
                     (c.plain ? ", plain" : ""));
        cv::Mat image(size, c.type);
        cv::randu(image, 0, 256);
        if (c.plain) {
            image.setTo(cv::Scalar::all(30));
            image.colRange(40, size.width).setTo(cv::Scalar(200, 10, 0, 90));
            // Tiles whose first rows are of one colour and whose last differ by one level.
            image(cv::Rect(0, 21, 40, size.height - 21)).setTo(cv::Scalar(31, 30, 30, 30));
        }
        TempDir dir;
        const fs::path folder = dir / "x_files";
        DeepZoomWriter writer(folder.string(), size, c.type, layout, "png", losslessPng);
        std::string why;
        for (int y = 0; y < size.height; y += c.band)
            ASSERT_TRUE(writer.writeRows(image.rowRange(y, std::min(size.height, y + c.band)), why)) << why;
        ASSERT_TRUE(writer.finish(why)) << why;
        ASSERT_EQ(writer.levels(), 4);

        cv::Mat level = image;
        for (int n = writer.levels() - 1; n >= 0; --n, level = halveByMean(level)) {
            const fs::path levelFolder = folder / std::to_string(n);
            const int columns = (level.cols + 15) / 16, rows = (level.rows + 15) / 16;
            EXPECT_EQ(fileNamesIn(levelFolder).size(), static_cast<size_t>(columns * rows)) << "level " << n;
            for (int row = 0; row < rows; ++row)
                for (int column = 0; column < columns; ++column) {
                    const std::string name = std::to_string(column) + "_" + std::to_string(row) + ".png";
                    const cv::Mat tile = cv::imread((levelFolder / name).string(), cv::IMREAD_UNCHANGED);
                    const cv::Rect rect = deepZoomTileRect(level.size(), layout, column, row);
                    ASSERT_EQ(tile.size(), rect.size()) << "level " << n << " " << name;
                    EXPECT_EQ(cv::norm(tile, level(rect), cv::NORM_INF), 0) << "level " << n << " " << name;
                }
        }
    }
}

TEST(DeepZoom, RefusesRowsPastTheImageAndAFinishWithRowsMissing) {
    TempDir dir;
    std::string why;
    DeepZoomWriter short_((dir / "a").string(), {10, 10}, CV_8UC1, {8, 1}, "png", losslessPng);
    EXPECT_TRUE(short_.writeRows(cv::Mat(4, 10, CV_8UC1, cv::Scalar(1)), why)) << why;
    EXPECT_FALSE(short_.finish(why));
    EXPECT_NE(why.find("missing"), std::string::npos) << why;

    DeepZoomWriter wrong((dir / "b").string(), {10, 10}, CV_8UC1, {8, 1}, "png", losslessPng);
    EXPECT_FALSE(wrong.writeRows(cv::Mat(11, 10, CV_8UC1, cv::Scalar(1)), why));
    EXPECT_FALSE(wrong.writeRows(cv::Mat(2, 10, CV_8UC3, cv::Scalar(1)), why)) << "unusable after a refusal";

    // A tile that cannot be written fails the pyramid with its file's name.
    DeepZoomWriter failing((dir / "c").string(), {10, 10}, CV_8UC1, {8, 1}, "png",
                           [](const cv::Mat&, std::vector<unsigned char>&) { return false; });
    EXPECT_TRUE(failing.writeRows(cv::Mat(10, 10, CV_8UC1, cv::Scalar(1)), why));
    EXPECT_FALSE(failing.finish(why));
    EXPECT_NE(why.find("c/1/0_0.png"), std::string::npos) << why;
}
