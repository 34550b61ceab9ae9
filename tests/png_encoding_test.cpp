// PNG encoding past libpng's default limit of 1,000,000 rows: the bytes of OpenCV's
// encoder wherever that one can encode, and a readable image where it cannot.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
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

// The zlib stream of a PNG's IDAT chunks, every chunk's CRC checked; empty when one is wrong.
std::string idatStream(const std::string& png) {
    std::string stream;
    for (size_t at = 8; at + 12 <= png.size();) {
        const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png[i])); };
        const uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        if (at + 12 + length > png.size()) return "";
        const auto* typed = reinterpret_cast<const Bytef*>(png.data() + at + 4);
        const uint32_t crc = byte(at + 8 + length) << 24 | byte(at + 9 + length) << 16 |
                             byte(at + 10 + length) << 8 | byte(at + 11 + length);
        if (crc32(0L, typed, length + 4) != crc) return "";
        if (png.compare(at + 4, 4, "IDAT") == 0) stream.append(png, at + 8, length);
        at += 12 + length;
    }
    return stream;
}

// Whatever its bands (one row, a few, many of 13 rows, the whole image) and whether their
// chunks are compressed ahead, in any order, or by the writer, a streamed PNG has the same
// bytes: the image's pixels, a whole zlib stream (its checksum right), and within a few
// bytes a chunk of the whole image's encoding.
TEST(PngEncoding, BandsCompressedAheadMakeTheImage) {
    TempDir dir;
    const std::vector<cv::Mat> images = {
        noiseImage({1500, 900}, CV_8UC1, 7),  // chunks of 21 rows; more than a file chunk in one band
        noiseImage({123, 77}, CV_8UC3, 8),
        noiseImage({50, 31}, CV_8UC4, 9),
        cv::Mat::zeros(400, 30, CV_8UC1),
        noiseImage({1, 9}, CV_8UC3, 10),
        noiseImage({40000, 3}, CV_8UC1, 11),  // rows longer than a chunk: chunks of one row
        noiseImage({300, 200}, CV_8UC3, 12)(cv::Rect(17, 9, 101, 57)),
    };
    const std::vector<std::vector<int>> splits = {{1, 7}, {13}, {}};  // the last size repeats
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        const cv::Mat& image = images[i];
        std::vector<std::string> written;
        for (const std::vector<int>& split : splits) {
            std::vector<cv::Range> bands;
            for (int row = 0, k = 0; row < image.rows; ++k) {
                const int n = split.empty() ? image.rows : split[std::min<size_t>(k, split.size() - 1)];
                bands.emplace_back(row, std::min(row + n, image.rows));
                row = bands.back().end;
            }
            for (bool ahead : {true, false}) {
                const fs::path file = dir.path() / "stream.png";
                std::string why;
                auto writer = openPngBandStream(file.string(), image.cols, image.rows, image.type(), why);
                ASSERT_TRUE(writer) << why;
                std::vector<CompressedPngBand> compressed(bands.size());
                for (size_t b = bands.size(); b-- > 0;)
                    compressed[b] = writer->compress(image.rowRange(bands[b]), bands[b].start);
                for (size_t b = 0; b < bands.size(); ++b)
                    ASSERT_TRUE(ahead ? writer->writeRows(image.rowRange(bands[b]), compressed[b], why)
                                      : writer->writeRows(image.rowRange(bands[b]), why))
                        << why;
                EXPECT_FALSE(fs::exists(file)) << "in place before it is finished";
                ASSERT_TRUE(writer->finish(why)) << why;
                written.push_back(readFile(file));
                fs::remove(file);
            }
        }
        for (const std::string& other : written) EXPECT_TRUE(other == written.front());
        const std::string& png = written.front();
        const cv::Mat back = cv::imdecode(std::vector<unsigned char>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
        EXPECT_TRUE(samePixels(back, image));
        const std::string stream = idatStream(png);
        const size_t filtered = static_cast<size_t>(image.rows) * (1 + image.cols * image.elemSize());
        std::vector<Bytef> inflated(filtered + 1);
        uLongf size = static_cast<uLongf>(inflated.size());
        ASSERT_EQ(uncompress(inflated.data(), &size, reinterpret_cast<const Bytef*>(stream.data()),
                             static_cast<uLong>(stream.size())),
                  Z_OK);
        EXPECT_EQ(size, filtered);
        std::vector<unsigned char> whole;
        std::string why;
        ASSERT_TRUE(encodePngUnlimited(image, whole, why)) << why;
        // A chunk of 32 KiB costs its few deflate blocks' code tables and a flush.
        const double chunks = std::ceil(static_cast<double>(filtered) / 32768.0);
        EXPECT_LT(std::abs(static_cast<double>(png.size()) - static_cast<double>(whole.size())),
                  64.0 + 0.004 * static_cast<double>(whole.size()) + 100.0 * chunks)
            << png.size() << " bytes against " << whole.size();
    }
}

// A band the image has no room for, not of its width or type, or given the chunks of
// other rows, is refused, and so is finishing with rows missing; none leaves a file.
TEST(PngEncoding, BandStreamRefusesWhatDoesNotFit) {
    TempDir dir;
    const cv::Mat rows = noiseImage({40, 10}, CV_8UC1, 12);
    const cv::Mat colour = noiseImage({40, 10}, CV_8UC3, 13);
    const cv::Mat narrow = noiseImage({39, 10}, CV_8UC1, 14);
    for (const std::string what : {"too many rows", "colour", "narrower", "other chunks", "finished early"}) {
        SCOPED_TRACE(what);
        std::string why;
        {
            auto writer = openPngBandStream((dir.path() / "torn.png").string(), 40, 15, CV_8UC1, why);
            ASSERT_TRUE(writer) << why;
            ASSERT_TRUE(writer->writeRows(rows, writer->compress(rows, 0), why)) << why;
            if (what == "finished early") {
                EXPECT_FALSE(writer->finish(why));  // 10 rows of 15
            } else {
                const cv::Mat& band = what == "colour" ? colour : what == "narrower" ? narrow : rows;
                const cv::Mat given = what == "other chunks" ? band.rowRange(0, 5) : band;
                EXPECT_FALSE(writer->writeRows(given, writer->compress(band, 10), why));
                EXPECT_FALSE(writer->finish(why));
            }
            EXPECT_FALSE(why.empty());
        }
        EXPECT_TRUE(fileNamesIn(dir.path()).empty());
    }
    std::string why;
    EXPECT_FALSE(openPngBandStream((dir.path() / "x.png").string(), 40, 15, CV_16UC1, why));
    EXPECT_FALSE(openPngBandStream((dir.path() / "x.png").string(), 0, 15, CV_8UC1, why));
}

// A palette PNG decodes to the colours and alphas its indices name; an index past the
// palette, or a palette of more than 256 colours, is refused.
TEST(PngEncoding, IndexedImageDecodesToItsPalettesColours) {
    std::vector<cv::Vec4b> palette;
    for (int i = 0; i < 256; ++i)
        palette.emplace_back(static_cast<uchar>(i), static_cast<uchar>(255 - i), static_cast<uchar>(i * 7), static_cast<uchar>(i));
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(513, 200), cv::Size(37, 5)}) {
        SCOPED_TRACE(size);
        const cv::Mat indices = noiseImage(size, CV_8UC1, 15);
        std::vector<unsigned char> png;
        std::string why;
        ASSERT_TRUE(encodePngIndexed(indices, palette, png, why)) << why;
        const cv::Mat back = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.type(), CV_8UC4);
        cv::Mat expected(size, CV_8UC4);
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c) expected.at<cv::Vec4b>(r, c) = palette[indices.at<uchar>(r, c)];
        EXPECT_TRUE(samePixels(back, expected));
    }
    std::vector<unsigned char> png;
    std::string why;
    const cv::Mat indices(4, 4, CV_8UC1, cv::Scalar(9));
    EXPECT_FALSE(encodePngIndexed(indices, std::vector<cv::Vec4b>(9), png, why));
    EXPECT_TRUE(encodePngIndexed(indices, std::vector<cv::Vec4b>(10), png, why)) << why;
    EXPECT_FALSE(encodePngIndexed(indices, std::vector<cv::Vec4b>(257), png, why));
    EXPECT_FALSE(encodePngIndexed(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 1, 1)), palette, png, why));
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
