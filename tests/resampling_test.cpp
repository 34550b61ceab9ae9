// The composition's resampling of grey tiles, computed by the program eight pixels at a
// time, against the image library's remap through the same fixed-point maps: the same
// figures to a few millionths, inside the tile and where the map leaves it (reflection, near
// the tile and far from it), for rows taken from part of a tile, at any width, turned a
// little or much.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "refine/resampling.h"

using namespace unroll;

TEST(Resampling, GreyBicubicGivesTheLibrarysRemapThroughTheSameMaps) {
    cv::Mat tile(120, 160, CV_32F);
    cv::RNG(3).fill(tile, cv::RNG::UNIFORM, 0.0, 255.0);
    cv::GaussianBlur(tile, tile, cv::Size(0, 0), 1.2);
    struct Case {
        const char* name;
        double degrees, shiftX, shiftY;
        int cols;
        cv::Range rows;
        int sourceTop, sourceRows;  // the part of the tile given
    };
    const Case cases[] = {
        {"inside, a little turned", 0.3, 5.37, 4.81, 150, {2, 100}, 0, 120},
        {"over every edge", -0.5, -7.6, -6.2, 177, {0, 125}, 0, 120},
        {"rows of part of the tile", 0.8, 3.11, 20.4, 141, {10, 60}, 18, 70},
        {"turned much: no eight in a row", 12.0, 20.3, -10.7, 133, {0, 90}, 0, 120},
        {"reaching far past the tile: no grown copy", 0.2, -90.4, 3.3, 150, {0, 100}, 0, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double t = c.degrees * CV_PI / 180.0;
        const cv::Matx23d m(std::cos(t), -std::sin(t), c.shiftX, std::sin(t), std::cos(t), c.shiftY);
        const cv::Mat part = tile.rowRange(c.sourceTop, c.sourceTop + c.sourceRows);
        const cv::Mat ours = resampleAffineRows(part, c.sourceTop, m, c.cols, c.rows, cv::INTER_CUBIC);
        cv::Mat whole, fractions, library;
        affineMaps(m, c.cols, c.rows, c.sourceTop, whole, fractions);
        cv::remap(part, library, whole, fractions, cv::INTER_CUBIC, cv::BORDER_REFLECT);
        ASSERT_EQ(ours.size(), cv::Size(c.cols, c.rows.size()));
        ASSERT_EQ(ours.type(), CV_32FC1);
        EXPECT_LE(cv::norm(ours, library, cv::NORM_INF), 1e-3);
    }
}
