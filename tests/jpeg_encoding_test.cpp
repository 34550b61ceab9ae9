// The viewer's JPEG encoder against the image library's own, and what it refuses.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/jpeg_encoding.h"

using namespace unroll;

namespace {

// Grey and colour tiles, of odd sizes (partial blocks and chroma pairs), at a few
// qualities, encode to the bytes the image library gives with its defaults, and decode to
// the tile within the loss a JPEG has (grey: colour halves its chroma by design).
TEST(JpegEncoding, GivesTheImageLibrarysBytes) {
    cv::RNG rng(5);
    for (const int type : {CV_8UC1, CV_8UC3})
        for (const cv::Size size : {cv::Size(1, 1), cv::Size(17, 9), cv::Size(256, 255)})
            for (const int quality : {1, 85, 100}) {
                SCOPED_TRACE(cv::format("type %d, %d x %d, quality %d", type, size.width, size.height, quality));
                // Smooth content, as a mosaic's tiles mostly are: a few random levels enlarged.
                cv::Mat coarse(4, 4, type), tile;
                rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
                cv::resize(coarse, tile, size, 0, 0, cv::INTER_LINEAR);
                std::vector<unsigned char> ours, library;
                std::string why;
                ASSERT_TRUE(encodeJpeg(tile, quality, ours, why)) << why;
                ASSERT_TRUE(cv::imencode(".jpg", tile, library, {cv::IMWRITE_JPEG_QUALITY, quality}));
                EXPECT_TRUE(ours == library);
                const cv::Mat back = cv::imdecode(ours, cv::IMREAD_UNCHANGED);
                ASSERT_EQ(back.type(), type);
                ASSERT_EQ(back.size(), size);
                if (quality == 100 && type == CV_8UC1) {  // colour halves its chroma
                    EXPECT_LE(cv::norm(back, tile, cv::NORM_L1) / static_cast<double>(tile.total() * tile.channels()),
                              2.0);
                }
            }
}

TEST(JpegEncoding, RefusesWhatItCannotEncode) {
    struct Case {
        const char* what;
        cv::Mat image;
        int quality;
    };
    const Case cases[] = {
        {"empty", cv::Mat(), 85},
        {"16-bit", cv::Mat(4, 4, CV_16UC1, cv::Scalar(0)), 85},
        {"four channels", cv::Mat(4, 4, CV_8UC4, cv::Scalar(0)), 85},
        {"quality 0", cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), 0},
        {"quality 101", cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> bytes;
        std::string why;
        EXPECT_FALSE(encodeJpeg(c.image, c.quality, bytes, why));
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(bytes.empty());
    }
}

}  // namespace
