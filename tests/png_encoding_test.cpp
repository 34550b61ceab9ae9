// PNG encoding past libpng's default limit of 1,000,000 rows: the bytes of OpenCV's
// encoder wherever that one can encode, and a readable image where it cannot.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/band_output.h"
#include "common/png_encoding.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct Input {
    const std::vector<unsigned char>* bytes;
    size_t at = 0;
};

void readBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* in = static_cast<Input*>(png_get_io_ptr(png));
    if (in->at + length > in->bytes->size()) png_error(png, "past the end");
    std::copy(in->bytes->begin() + static_cast<long>(in->at),
              in->bytes->begin() + static_cast<long>(in->at + length), data);
    in->at += length;
}

// Decodes an 8-bit grey PNG with libpng's row and column limits raised; empty on failure.
cv::Mat decodeUnlimited(const std::vector<unsigned char>& bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Input in{&bytes};
    cv::Mat decoded;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return cv::Mat();
    }
    png_set_read_fn(png, &in, readBytes);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    if (png_get_bit_depth(png, info) == 8 && png_get_color_type(png, info) == PNG_COLOR_TYPE_GRAY) {
        decoded.create(static_cast<int>(png_get_image_height(png, info)),
                       static_cast<int>(png_get_image_width(png, info)), CV_8UC1);
        for (int r = 0; r < decoded.rows; ++r) png_read_row(png, decoded.ptr(r), nullptr);
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return decoded;
}

TEST(PngEncoding, GivesTheBytesOfOpenCvsEncoder) {
    struct Case {
        const char* what;
        cv::Mat image;
    };
    cv::Mat gradient(240, 320, CV_8UC1);
    for (int r = 0; r < gradient.rows; ++r)
        for (int c = 0; c < gradient.cols; ++c) gradient.at<uchar>(r, c) = static_cast<uchar>((r + 2 * c) % 256);
    cv::Mat sixteen;
    noiseImage({97, 61}, CV_8UC1, 4).convertTo(sixteen, CV_16U, 257);
    const std::vector<Case> cases = {
        {"one pixel", cv::Mat(1, 1, CV_8UC1, cv::Scalar(7))},
        {"grey noise", noiseImage({640, 480}, CV_8UC1, 1)},
        {"a mostly black canvas", cv::Mat::zeros(900, 1200, CV_8UC1)},
        {"a gradient", gradient},
        {"colour noise", noiseImage({123, 77}, CV_8UC3, 2)},
        {"colour with alpha", noiseImage({50, 31}, CV_8UC4, 3)},
        {"16-bit grey", sixteen},
        {"a view into a larger image", noiseImage({300, 200}, CV_8UC1, 5)(cv::Rect(17, 9, 101, 57))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> ours, theirs;
        std::string why;
        ASSERT_TRUE(encodePngUnlimited(c.image, ours, why)) << why;
        ASSERT_TRUE(cv::imencode(".png", c.image, theirs));
        EXPECT_TRUE(ours == theirs) << ours.size() << " bytes against " << theirs.size();
    }
}

// Written band by band, a PNG has the bytes of the whole image's encoding, whatever the
// bands (one row, a few, the rest; more than the chunk the writer passes on at a time);
// a writer given too many rows, or finished early, leaves no file behind.
TEST(PngEncoding, BandWriterGivesTheBytesOfTheWholeImage) {
    TempDir dir;
    const std::vector<cv::Mat> images = {
        noiseImage({1500, 900}, CV_8UC1, 7),  // 1.35 MB: more than one chunk
        noiseImage({123, 77}, CV_8UC3, 8),
        noiseImage({50, 31}, CV_8UC4, 9),
        cv::Mat::zeros(400, 30, CV_8UC1),
    };
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        const cv::Mat& image = images[i];
        const fs::path file = dir.path() / "band.png";
        std::string why;
        auto writer = openPngBandWriter(file.string(), image.cols, image.rows, image.type(), why);
        ASSERT_TRUE(writer) << why;
        int row = 0;
        for (int band : {1, 7, image.rows}) {
            const int n = std::min(band, image.rows - row);
            ASSERT_TRUE(writer->writeRows(image.rowRange(row, row + n), why)) << why;
            row += n;
        }
        EXPECT_FALSE(fs::exists(file)) << "in place before it is finished";
        ASSERT_TRUE(writer->finish(why)) << why;
        std::vector<unsigned char> whole;
        ASSERT_TRUE(encodePngUnlimited(image, whole, why)) << why;
        const std::string written = readFile(file);
        EXPECT_TRUE(std::vector<unsigned char>(written.begin(), written.end()) == whole);
        fs::remove(file);
    }
    const cv::Mat rows = noiseImage({40, 10}, CV_8UC1, 10);
    for (bool tooMany : {true, false}) {
        std::string why;
        {
            auto writer = openPngBandWriter((dir.path() / "torn.png").string(), 40, 15, CV_8UC1, why);
            ASSERT_TRUE(writer) << why;
            ASSERT_TRUE(writer->writeRows(rows, why)) << why;
            if (tooMany) {
                EXPECT_FALSE(writer->writeRows(rows, why));  // 20 rows of 15
            } else {
                EXPECT_FALSE(writer->finish(why));  // 10 rows of 15
            }
            EXPECT_FALSE(why.empty());
        }
        EXPECT_TRUE(fileNamesIn(dir.path()).empty());
    }
}

TEST(PngEncoding, EncodesImagesTallerThanAMillionRows) {
    // Two columns of 1,000,001 rows: more than libpng writes by default.
    cv::Mat tall(1000001, 2, CV_8UC1);
    for (int r = 0; r < tall.rows; ++r) {
        tall.at<uchar>(r, 0) = static_cast<uchar>(r % 251);
        tall.at<uchar>(r, 1) = static_cast<uchar>(r / 4000);
    }
    std::vector<unsigned char> theirs;
    bool opencv = false;
    try {
        opencv = cv::imencode(".png", tall, theirs);
    } catch (const cv::Exception&) {
    }
    EXPECT_FALSE(opencv) << "OpenCV's encoder now takes it: this test no longer shows anything";
    std::vector<unsigned char> ours;
    std::string why;
    ASSERT_TRUE(encodePngUnlimited(tall, ours, why)) << why;
    const cv::Mat back = decodeUnlimited(ours);
    ASSERT_EQ(back.size(), tall.size());
    EXPECT_TRUE(samePixels(back, tall));
}

// The default method writes a canvas of more than a million rows that the memory cap
// admits, rather than assembling it and failing at the end.
TEST(PngEncoding, TheDefaultMethodWritesACanvasOfMoreThanAMillionRows) {
    TempDir snaps, out;
    // Field of view 360 x 1 with tiles of 8 x 10: a canvas of one turn plus a tile (16
    // columns) and 10 rows per unit down to depth 100,001 plus two tiles (1,000,030 rows).
    writeSidecar(snaps.path(), "top", 0, 0, 360, 1);
    writeSidecar(snaps.path(), "deep", 0, 100001, 360, 1);
    CapturedBase cap;
    cap.base.context().outputDir = out.path().string();
    ASSERT_EQ(cap.base.load(snaps.path().string()), 0);
    const MosaicReport report = cap.base.cumdump(8, 10);
    ASSERT_TRUE(report.complete()) << report.problem;
    const std::string bytes = readFile(out / kResult);
    const cv::Mat canvas = decodeUnlimited(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    ASSERT_EQ(canvas.size(), cv::Size(16, 1000030));
    // The canvas as it was made: the grey mark at the top, black below.
    EXPECT_GT(cv::countNonZero(canvas(cv::Rect(0, 0, 16, 20))), 0);
    EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(0, 20, 16, canvas.rows - 20))), 0);
}

}  // namespace
