// The tiled, pyramidal BigTIFF written band by band, read back with libtiff and the tools
// that are meant to read it.
#include <sys/resource.h>
#include <tiffio.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cmath>
#include <functional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/tiff_output.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// The heights of the bands a test writes, in turn: a single row, a few, more than a tile.
const std::vector<int> kBandHeights = {1, 7, 300, 2, 129, 64};

// Writes `image` through `writer` in bands of kBandHeights in turn.
::testing::AssertionResult writeInBands(BandWriter& writer, const cv::Mat& image) {
    std::string why;
    int top = 0;
    for (size_t i = 0; top < image.rows; ++i) {
        // The heights repeat in a cycle of 503 rows and the last band is cut to what is left. For
        // 1035 rows, two cycles reach row 1006, bands of 1 and 7 reach 1014, and the next band of
        // 300 is cut to 21. Band edges therefore rarely meet tile edges.
        const int rows = std::min(kBandHeights[i % kBandHeights.size()], image.rows - top);
        if (!writer.writeRows(image.rowRange(top, top + rows), why))
            return ::testing::AssertionFailure() << "rows " << top << "+" << rows << ": " << why;
        top += rows;
    }
    // Rows are handed over strictly top to bottom, and finish comes after the last one; a writer
    // that has received fewer rows than its height refuses to finish.
    if (!writer.finish(why)) return ::testing::AssertionFailure() << "finish: " << why;
    return ::testing::AssertionSuccess();
}

// One directory of a TIFF as libtiff reads it.
struct Directory {
    // The defaults are what stays in place for a tag that the directory does not carry, so a test
    // can tell a missing tag from a stored one.
    cv::Size size;
    int channels = 0;
    uint32_t subfileType = 0;
    uint32_t tileWidth = 0, tileHeight = 0;
    uint16_t photometric = 0;
    std::vector<uint16_t> extraSamples;
    bool hasResolution = false;
    // Stays 0 when the tag is absent, which differs from RESUNIT_NONE: that is a stored value of
    // 1.
    uint16_t resolutionUnit = 0;
    float xResolution = 0, yResolution = 0;
    std::string description;
};

// Owns one libtiff handle opened for reading. The handle has a current directory, which
// directory() changes, so results are copied out of libtiff before the next call. Callers check
// isOpen() first where the file may be missing, since the other methods pass the handle straight
// to libtiff.
class TiffFile {
public:
    explicit TiffFile(const fs::path& file) : tiff_(TIFFOpen(file.c_str(), "r")) {}
    ~TiffFile() {
        if (tiff_ != nullptr) TIFFClose(tiff_);
    }
    // A copy would hold the same handle, and both destructors would close it.
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    bool isOpen() const { return tiff_ != nullptr; }
    bool isBig() const { return TIFFIsBigTIFF(tiff_) != 0; }
    int directories() { return TIFFNumberOfDirectories(tiff_); }

    // Makes `index` the current directory as a side effect, which rows() relies on for its tile
    // reads. An index that cannot be selected gives a default Directory of size 0 x 0.
    Directory directory(int index) {
        Directory d;
        if (!TIFFSetDirectory(tiff_, static_cast<tdir_t>(index))) return d;
        uint32_t width = 0, height = 0;
        uint16_t samples = 0, count = 0, unit = 0;
        uint16_t* extra = nullptr;
        char* text = nullptr;
        // Width, height and sample count go through locals because libtiff writes values of
        // exactly the tag's type through these pointers, while cv::Size and `channels` hold int.
        TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(tiff_, TIFFTAG_SUBFILETYPE, &d.subfileType);
        TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &d.tileWidth);
        TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &d.tileHeight);
        TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &d.photometric);
        // This tag yields two results, a count and a pointer to an array that belongs to libtiff.
        // The values are copied because the array does not outlive the directory being current.
        if (TIFFGetField(tiff_, TIFFTAG_EXTRASAMPLES, &count, &extra) == 1)
            d.extraSamples.assign(extra, extra + count);
        // Both tags must be present; when the horizontal one is missing, the vertical one is not
        // even asked for.
        d.hasResolution = TIFFGetField(tiff_, TIFFTAG_XRESOLUTION, &d.xResolution) == 1 &&
                          TIFFGetField(tiff_, TIFFTAG_YRESOLUTION, &d.yResolution) == 1;
        if (TIFFGetField(tiff_, TIFFTAG_RESOLUTIONUNIT, &unit) == 1) d.resolutionUnit = unit;
        // The text belongs to libtiff too, so it is copied into the string here.
        if (TIFFGetField(tiff_, TIFFTAG_IMAGEDESCRIPTION, &text) == 1) d.description = text;
        d.size = cv::Size(static_cast<int>(width), static_cast<int>(height));
        d.channels = samples;
        return d;
    }

    // Rows [top, top + count) of directory `index`, in OpenCV's channel order (BGR(A)).
    cv::Mat rows(int index, int top, int count) {
        // Besides giving the sizes, this call selects the directory that TIFFReadTile reads from
        // below; without it the tiles would come from whichever directory was used last.
        const Directory d = directory(index);
        cv::Mat out(count, d.size.width, CV_8UC(d.channels));
        const int tw = static_cast<int>(d.tileWidth), th = static_cast<int>(d.tileHeight);
        cv::Mat tile(th, tw, out.type());
        // Starts at the tile row that holds `top`, by rounding down to a multiple of the tile
        // height. With tiles of 256 rows, top 523775 starts at 523520, and three rows from there
        // also need the tile row at 523776.
        for (int ty = top / th * th; ty < top + count; ty += th)
            for (int tx = 0; tx < d.size.width; tx += tw) {
                // TIFFReadTile returns the number of bytes decoded, or -1 on error. Tiles at the
                // right and bottom edges are stored at full size, so the same count is expected of
                // them. A mismatch ends the read with an empty image, which callers detect by its
                // size.
                const tmsize_t bytes = static_cast<tmsize_t>(tile.total() * tile.elemSize());
                if (TIFFReadTile(tiff_, tile.data, static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0,
                                 0) != bytes)
                    return cv::Mat();
                // Keeps the part of the tile that lies both in the requested rows and in the
                // image, dropping the padding. At width 601 the third tile starts at 512 and
                // contributes 89 columns.
                const int y0 = std::max(ty, top), y1 = std::min({ty + th, top + count});
                const int w = std::min(tw, d.size.width - tx);
                tile(cv::Rect(0, y0 - ty, w, y1 - y0)).copyTo(out(cv::Rect(tx, y0 - top, w, y1 - y0)));
            }
        // TIFF stores colour samples in RGB order, so they are swapped here to be comparable with
        // the images given to the writer. Grey needs no change.
        if (d.channels == 3) cv::cvtColor(out, out, cv::COLOR_RGB2BGR);
        if (d.channels == 4) cv::cvtColor(out, out, cv::COLOR_RGBA2BGRA);
        return out;
    }
    cv::Mat level(int index) { return rows(index, 0, directory(index).size.height); }

private:
    TIFF* tiff_;
};

// The mean of the pixels of the 2 x 2 block under pixel (x, y) of the level below `above`
// (fewer at an odd edge), rounded half up, for channel c.
int blockMean(const cv::Mat& above, int x, int y, int c) {
    // The block must contain at least one pixel of `above`, or the mean would divide by zero. That
    // holds for each (x, y) of a level whose sides are half those of `above`, rounded up.
    double sum = 0;
    int count = 0;
    for (int yy = 2 * y; yy < std::min(2 * y + 2, above.rows); ++yy)
        for (int xx = 2 * x; xx < std::min(2 * x + 2, above.cols); ++xx) {
            // Channels are interleaved within a row, so channel c of pixel xx is at xx * channels
            // + c.
            sum += above.ptr<uchar>(yy)[xx * above.channels() + c];
            ++count;
        }
    return static_cast<int>(std::floor(sum / count + 0.5));
}

// The number of pixels of `below` that are not the block mean of `above`.
int pixelsNotTheMean(const cv::Mat& above, const cv::Mat& below) {
    // Counts channel values, so a BGR pixel wrong in three channels adds 3; the tests compare the
    // result with 0. Blocks are counted from the first row of `above`, so a strip passed as
    // `above` has to begin on an even row of its level.
    int wrong = 0;
    for (int y = 0; y < below.rows; ++y)
        for (int x = 0; x < below.cols; ++x)
            for (int c = 0; c < below.channels(); ++c)
                wrong += below.ptr<uchar>(y)[x * below.channels() + c] != blockMean(above, x, y, c);
    return wrong;
}

// Halving goes on while either side exceeds the tile. From 601 x 1035 come 301 x 518 and 151 x
// 259; 259 is still over 256, so 76 x 130 follows. In 8 x 1100 the width keeps halving along with
// the height, down to 1.
TEST(TiffPyramidArithmetic, LevelsHalveRoundingUpUntilOneFitsInATile) {
    struct Case {
        cv::Size level0;
        std::vector<cv::Size> levels;
    };
    const Case cases[] = {
        {{256, 256}, {{256, 256}}},
        {{1, 1}, {{1, 1}}},
        {{257, 3}, {{257, 3}, {129, 2}}},
        {{601, 1035}, {{601, 1035}, {301, 518}, {151, 259}, {76, 130}}},
        {{8, 1100}, {{8, 1100}, {4, 550}, {2, 275}, {1, 138}}},
    };
    for (const Case& c : cases) EXPECT_EQ(pyramidLevelSizes(c.level0, 256), c.levels) << c.level0;
    // Rounding up as (n + 1) / 2 in 32-bit int would overflow at INT32_MAX; the expected width is
    // 2^30.
    EXPECT_EQ(pyramidLevelSizes({INT32_MAX, 1}, 256)[1], cv::Size(1 << 30, 1));
    // A level narrower than a tile has tiles as wide as it, rounded up to TIFF's 16.
    const std::pair<int, int> widths[] = {{1, 16}, {16, 16}, {17, 32}, {250, 256}, {300, 256}, {INT32_MAX, 256}};
    // Width 17 rounds up to 32 and 250 to 256, while 300 is capped at the tile size. INT32_MAX
    // checks that rounding up to 16 does not overflow before the cap applies.
    for (const auto& [width, tileWidth] : widths) EXPECT_EQ(levelTileWidth(width, 256), tileWidth) << width;
}

// In channel 0 the full block 0, 1, 0, 1 averages 0.5 and becomes 1, the right column 10, 11
// becomes 11, the bottom row 5, 6 becomes 6, and the corner 7 stays. Channel 1 of the full block
// is 1019 / 4 = 254.75, which becomes 255.
TEST(TiffPyramidArithmetic, HalvingIsTheBlockMeanRoundedHalfUpWithOddEdgesAveragedAlone) {
    // 3 x 3, two channels: blocks of 4, of 2 (right column, bottom row) and of 1 (corner).
    const cv::Mat image = (cv::Mat_<cv::Vec2b>(3, 3) << cv::Vec2b(0, 255), cv::Vec2b(1, 255),
                           cv::Vec2b(10, 0), cv::Vec2b(0, 255), cv::Vec2b(1, 254), cv::Vec2b(11, 0),
                           cv::Vec2b(5, 9), cv::Vec2b(6, 9), cv::Vec2b(7, 3));
    const cv::Mat expected = (cv::Mat_<cv::Vec2b>(2, 2) << cv::Vec2b(1, 255), cv::Vec2b(11, 0),
                              cv::Vec2b(6, 9), cv::Vec2b(7, 3));
    EXPECT_TRUE(samePixels(halveByMean(image), expected));
}

// Metric scales are converted to pixels per centimetre: 2 per mm is 20 per cm, and 2000 per m is
// also 20. An unknown or empty unit keeps its numbers without a unit. A zero, negative or NaN
// scale on either axis means that no resolution is given at all.
TEST(TiffPyramidArithmetic, ResolutionInTheUnitsTiffKnowsOrNoUnit) {
    using Unit = TiffResolution::Unit;
    struct Case {
        PixelScale scale;
        bool given;
        Unit unit;
        double x, y;
    };
    const Case cases[] = {
        {{2, 4, "mm"}, true, Unit::Centimetre, 20, 40},
        {{2000, 1000, "m"}, true, Unit::Centimetre, 20, 10},
        {{5, 6, "cm"}, true, Unit::Centimetre, 5, 6},
        {{300, 200, "inch"}, true, Unit::Inch, 300, 200},
        {{300, 200, "IN"}, true, Unit::Inch, 300, 200},
        {{3, 7, "furlong"}, true, Unit::None, 3, 7},
        {{3, 7, ""}, true, Unit::None, 3, 7},
        {{0, 7, "mm"}, false, Unit::None, 0, 0},
        {{3, NAN, "mm"}, false, Unit::None, 0, 0},
        {{-3, 7, "mm"}, false, Unit::None, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale.unit + " " + std::to_string(c.scale.pixelsPerUnitX));
        const TiffResolution r = tiffResolution(c.scale);
        EXPECT_EQ(r.given, c.given);
        // Without a resolution the other fields carry no meaning, so they are not compared.
        if (!c.given) continue;
        EXPECT_EQ(r.unit, c.unit);
        EXPECT_DOUBLE_EQ(r.x, c.x);
        EXPECT_DOUBLE_EQ(r.y, c.y);
    }
    EXPECT_EQ(tiffDescription({0, 0, "mm"}), "unroll mosaic");
    EXPECT_EQ(tiffDescription({2, 2.5, "mm"}), "unroll mosaic; pixels per mm: 2 across, 2.5 down");
    // The description is plain ASCII: the two bytes of the micro sign and the newline each turn
    // into a question mark, hence three of them after the m.
    EXPECT_EQ(tiffDescription({2, 2, "m\xc2\xb5\n"}), "unroll mosaic; pixels per m???: 2 across, 2 down");
}

// Grey, BGR and BGRA of odd sizes, in bands of uneven heights, with each encoding: level
// 0 is the image, each level below it the block means of the one above, down to one tile.
TEST(TiffPyramidWriter, LevelsReadBackAsTheImageAndItsBlockMeans) {
    // Neither side is a multiple of the tile: 601 is two tiles and 89 columns, 1035 is four tiles
    // and 11 rows. Odd sides also occur on the lower levels, so blocks of one and two pixels are
    // exercised.
    const cv::Size size(601, 1035);
    struct Case {
        int type;
        TiffCompression compression;
        bool predictor;
        uint16_t photometric;
        std::vector<uint16_t> extraSamples;
    };
    const Case cases[] = {
        {CV_8UC1, TiffCompression::Deflate, true, PHOTOMETRIC_MINISBLACK, {}},
        {CV_8UC3, TiffCompression::Deflate, true, PHOTOMETRIC_RGB, {}},
        {CV_8UC4, TiffCompression::Deflate, true, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA}},
        {CV_8UC3, TiffCompression::Deflate, false, PHOTOMETRIC_RGB, {}},
        {CV_8UC1, TiffCompression::None, false, PHOTOMETRIC_MINISBLACK, {}},
        {CV_8UC4, TiffCompression::Lzw, true, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cv::typeToString(c.type) + " compression " + std::to_string(static_cast<int>(c.compression)) +
                     (c.predictor ? " predictor" : ""));
        TiffPyramidOptions options;
        options.compression = c.compression;
        options.predictor = c.predictor;
        TempDir dir;
        const fs::path file = dir / "mosaic.tif";
        // Columns of a wider image: rows that are not contiguous in memory.
        const cv::Mat image = noiseImage({size.width + 5, size.height}, c.type, c.type + 1).colRange(3, 3 + size.width);
        std::string why;
        auto writer = openTiffPyramidWriter(file.string(), size.width, size.height, c.type, {}, options, why);
        ASSERT_TRUE(writer) << why;
        ASSERT_TRUE(writeInBands(*writer, image));
        // The writer still exists here, so this shows that finish itself leaves just the final
        // file, without waiting for the destructor to remove temporaries.
        EXPECT_EQ(fileNamesIn(dir.path()), std::set<std::string>{"mosaic.tif"});

        TiffFile tiff(file);
        ASSERT_TRUE(tiff.isOpen());
        EXPECT_TRUE(tiff.isBig());
        const std::vector<cv::Size> levels = {{601, 1035}, {301, 518}, {151, 259}, {76, 130}};
        // A level narrower than a tile has tiles as wide as it, rounded up to 16 pixels.
        const std::vector<uint32_t> tileWidths = {256, 256, 160, 80};
        ASSERT_EQ(tiff.directories(), static_cast<int>(levels.size()));
        cv::Mat above;
        for (int k = 0; k < tiff.directories(); ++k) {
            SCOPED_TRACE("level " + std::to_string(k));
            const Directory d = tiff.directory(k);
            EXPECT_EQ(d.size, levels[k]);
            EXPECT_EQ(d.subfileType, k == 0 ? 0u : static_cast<uint32_t>(FILETYPE_REDUCEDIMAGE));
            EXPECT_EQ(d.tileWidth, tileWidths[k]);
            EXPECT_EQ(d.tileHeight, 256u);
            EXPECT_EQ(d.photometric, c.photometric);
            EXPECT_EQ(d.extraSamples, c.extraSamples);
            EXPECT_FALSE(d.hasResolution);
            const cv::Mat level = tiff.level(k);
            // Stops the test when a tile could not be read, because the comparisons below need a
            // level of the expected size.
            ASSERT_EQ(level.size(), levels[k]);
            if (k == 0)
                EXPECT_TRUE(samePixels(level, image));
            else
                EXPECT_EQ(pixelsNotTheMean(above, level), 0);
            // Shares the pixels instead of copying them; that works because each call of level()
            // allocates a new image.
            above = level;
        }

        // Level 0 read back a row of tiles at a time, as stored (RGB); LZW is left to libtiff.
        cv::Mat stored = image.clone(), rows;
        if (CV_MAT_CN(c.type) == 3) cv::cvtColor(image, stored, cv::COLOR_BGR2RGB);
        if (CV_MAT_CN(c.type) == 4) cv::cvtColor(image, stored, cv::COLOR_BGRA2RGBA);
        // push_back copies each band to the end of `rows`, so the comparison below also depends on
        // the bands arriving from top to bottom without gaps.
        const bool read = readTiffRows(file.string(), [&](const cv::Mat& band, cv::Size whole) {
            EXPECT_EQ(whole, size);
            rows.push_back(band);
            return true;
        }, why);
        // Checks both directions: Deflate and uncompressed files must be read, and an LZW file
        // must be refused.
        ASSERT_EQ(read, c.compression != TiffCompression::Lzw) << why;
        if (read) {
            EXPECT_TRUE(samePixels(rows, stored));
        }
    }
}

TEST(TiffPyramidWriter, ResolutionTagsAndDescriptionFollowThePixelScale) {
    struct Case {
        PixelScale scale;
        uint16_t unit;
        float x, y;
    };
    const Case cases[] = {
        {{2, 4, "mm"}, RESUNIT_CENTIMETER, 20, 40},
        {{3, 5, "furlong"}, RESUNIT_NONE, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale.unit);
        TempDir dir;
        const fs::path file = dir / "scaled.tif";
        std::string why;
        auto writer = openTiffPyramidWriter(file.string(), 300, 520, CV_8UC1, c.scale, why);
        ASSERT_TRUE(writer) << why;
        ASSERT_TRUE(writeInBands(*writer, noiseImage({300, 520}, CV_8UC1, 3)));
        TiffFile tiff(file);
        // 300 x 520 is followed by 150 x 260 and 75 x 130; the second is still taller than a
        // 256-pixel tile.
        ASSERT_EQ(tiff.directories(), 3);
        const Directory top = tiff.directory(0);
        EXPECT_TRUE(top.hasResolution);
        EXPECT_EQ(top.resolutionUnit, c.unit);
        EXPECT_FLOAT_EQ(top.xResolution, c.x);
        EXPECT_FLOAT_EQ(top.yResolution, c.y);
        EXPECT_EQ(top.description, tiffDescription(c.scale));
        // The comparison above uses the same function that the writer may use, so the unit is
        // looked for separately.
        EXPECT_NE(top.description.find(c.scale.unit), std::string::npos);
        // Level 1 is 150 x 260: half the pixels per unit each way.
        const Directory half = tiff.directory(1);
        EXPECT_EQ(half.resolutionUnit, c.unit);
        EXPECT_FLOAT_EQ(half.xResolution, c.x / 2);
        EXPECT_FLOAT_EQ(half.yResolution, c.y / 2);
    }
}

// Every way a write is refused or fails: the reason is given, and no file or temporary is
// left behind.
TEST(TiffPyramidWriter, RefusalsAndFailuresLeaveNothingBehind) {
    TempDir dir;
    const std::string file = (dir / "out.tif").string();
    const cv::Mat grey = noiseImage({40, 30}, CV_8UC1, 1);
    std::string why;

    for (const int type : {CV_16UC1, CV_32FC3, CV_8UC2, CV_8SC1}) {
        EXPECT_FALSE(openTiffPyramidWriter(file, 40, 30, type, {}, why)) << cv::typeToString(type);
        EXPECT_NE(why.find("8-bit grey, BGR or BGRA"), std::string::npos) << why;
    }
    EXPECT_FALSE(openTiffPyramidWriter(file, 0, 30, CV_8UC1, {}, why));
    // With tiles of 256 pixels this would be 2^23 tiles each way, 2^46 in total, far beyond a
    // 32-bit tile number.
    EXPECT_FALSE(openTiffPyramidWriter(file, INT32_MAX, INT32_MAX, CV_8UC1, {}, why));
    EXPECT_NE(why.find("more than a TIFF can index"), std::string::npos) << why;
    // No ordinary file can be created in /proc, even by root, so this fails whatever user runs the
    // test.
    EXPECT_FALSE(openTiffPyramidWriter("/proc/out.tif", 40, 30, CV_8UC1, {}, why));
    EXPECT_NE(why.find("cannot create a file beside it"), std::string::npos) << why;

    struct Misuse {
        const char* what;
        std::function<bool(BandWriter&, std::string&)> act;
        const char* reason;
    };
    const Misuse misuses[] = {
        {"rows of another width",
         [&](BandWriter& w, std::string& why) { return w.writeRows(grey.colRange(0, 39), why); },
         "39 pixels wide"},
        {"rows of another type",
         [&](BandWriter& w, std::string& why) {
             return w.writeRows(cv::Mat(2, 40, CV_8UC3, cv::Scalar::all(0)), why);
         },
         "of type CV_8UC3"},
        {"more rows than the image has",
         [&](BandWriter& w, std::string& why) {
             // The first 20 rows fit; 11 more would make 31 in an image of 30, so the second call
             // is the one refused.
             return w.writeRows(grey.rowRange(0, 20), why) && w.writeRows(grey.rowRange(0, 11), why);
         },
         "height of 30"},
        {"finish before the last row",
         [&](BandWriter& w, std::string& why) {
             return w.writeRows(grey.rowRange(0, 29), why) && w.finish(why);
         },
         "only 29 of its 30 rows"},
        {"destroyed without finish", [&](BandWriter& w, std::string& why) {
             // Negated because this write has to succeed, while the loop expects false from each
             // action. The case is then about destroying a writer that holds 29 of 30 rows.
             return !w.writeRows(grey.rowRange(0, 29), why);
         }, ""},
    };
    for (const Misuse& m : misuses) {
        SCOPED_TRACE(m.what);
        {
            // The inner block ends the writer's life before the directory is checked again, so
            // that check covers what the destructor leaves.
            auto writer = openTiffPyramidWriter(file, 40, 30, CV_8UC1, {}, why);
            ASSERT_TRUE(writer) << why;
            // Clears any earlier message, so the reason looked for below comes from this action.
            why.clear();
            EXPECT_FALSE(m.act(*writer, why));
            EXPECT_NE(why.find(m.reason), std::string::npos) << why;
            if (*m.reason != '\0') {
                // The writer is unusable after a refusal, and says so.
                EXPECT_FALSE(writer->finish(why));
                EXPECT_NE(why.find("gave up"), std::string::npos) << why;
                // The writer is still alive, so its temporary must already be gone at the refusal.
                EXPECT_TRUE(fileNamesIn(dir.path()).empty());
            }
        }
        EXPECT_TRUE(fileNamesIn(dir.path()).empty());
    }

    // A disk that fills while the tiles are written: libtiff's own reason, nothing left.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Writing past the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with EFBIG instead and the writer can report it.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Lowers just the soft limit; the hard limit stays, so the old value can be restored without
    // privileges. The noise below is 307200 bytes and hardly compresses, so it cannot fit in
    // 65536.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const cv::Mat noise = noiseImage({512, 600}, CV_8UC1, 2);
    bool written = false;
    {
        auto writer = openTiffPyramidWriter(file, noise.cols, noise.rows, CV_8UC1, {}, why);
        // The chain stops at the first step that fails, which keeps that step's reason in `why`.
        written = writer && writer->writeRows(noise, why) && writer->finish(why);
    }
    // The limit and the signal handler apply to the whole process, so both are put back before the
    // expectations, which may print to a file.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(written);
    // libtiff's words and the system's.
    EXPECT_NE(why.find("cannot write it (Write error"), std::string::npos) << why;
    EXPECT_NE(why.find(std::strerror(EFBIG)), std::string::npos) << why;
    EXPECT_TRUE(fileNamesIn(dir.path()).empty());
}

// tiffinfo, vips and GDAL read the pyramid: the levels as pages for vips, as overviews for
// GDAL. Each part is skipped when its tool is not installed.
TEST(TiffPyramidWriter, TheToolsReadThePyramid) {
    TempDir dir;
    const fs::path file = dir / "pyramid.tif";
    std::string why;
    auto writer = openTiffPyramidWriter(file.string(), 601, 1035, CV_8UC3, {2, 2, "mm"}, why);
    ASSERT_TRUE(writer) << why;
    ASSERT_TRUE(writeInBands(*writer, noiseImage({601, 1035}, CV_8UC3, 5)));
    const auto have = [&](const std::string& tool) {
        return runIn(dir.path(), "command -v " + tool + " >/dev/null").status == 0;
    };
    int tools = 0;
    if (have("tiffinfo")) {
        ++tools;
        const CommandResult info = runIn(dir.path(), "tiffinfo pyramid.tif 2>&1");
        EXPECT_EQ(info.status, 0) << info.output;
        // Four directories, of which the three below level 0 are marked as reduced.
        EXPECT_EQ(countLines(info.output, "reduced-resolution image"), 3) << info.output;
        EXPECT_EQ(countLines(info.output, "Image Width: 76 Image Length: 130"), 1) << info.output;
    }
    if (have("vipsheader") && have("vips")) {
        ++tools;
        const CommandResult header = runIn(dir.path(), "vipsheader -a pyramid.tif 2>&1");
        EXPECT_EQ(header.status, 0) << header.output;
        EXPECT_EQ(countLines(header.output, "n-pages: 4"), 1) << header.output;
        // Pages count from 0, so page 3 is the smallest level. The && makes the status cover both
        // the copy and the header read.
        const CommandResult page =
            runIn(dir.path(), "vips copy 'pyramid.tif[page=3]' page3.png 2>&1 && vipsheader page3.png");
        EXPECT_EQ(page.status, 0) << page.output;
        EXPECT_EQ(countLines(page.output, "76x130"), 1) << page.output;
    }
    if (have("gdalinfo")) {
        ++tools;
        const CommandResult info = runIn(dir.path(), "gdalinfo pyramid.tif 2>&1");
        EXPECT_EQ(info.status, 0) << info.output;
        // gdalinfo prints the overviews once for each band, and the image has three.
        EXPECT_EQ(countLines(info.output, "Overviews: 301x518, 151x259, 76x130"), 3) << info.output;
    }
    if (tools == 0) GTEST_SKIP() << "none of tiffinfo, vips, gdalinfo is installed";
}

// A narrow image taller than a million rows: written in bands, its levels' sizes and a
// few of its rows read back.
TEST(TiffPyramidWriter, ANarrowImageOfAMillionRows) {
    const cv::Size size(8, 1000003);
    // Computable from the position, so the image need not be kept. Since 7 * 256 is a multiple of
    // 256, y * 7 alone would repeat at each tile height and hide swapped tile rows; y / 1000
    // breaks that repetition.
    const auto value = [](int x, int y) { return static_cast<uchar>((y * 7 + x * 31 + y / 1000) & 0xff); };
    TempDir dir;
    const fs::path file = dir / "tall.tif";
    std::string why;
    auto writer = openTiffPyramidWriter(file.string(), size.width, size.height, CV_8UC1, {}, why);
    ASSERT_TRUE(writer) << why;
    // Sized for the tallest band below, 300 * 10 + 1 rows. The buffer is refilled for each band,
    // so the writer must be done with the rows when writeRows returns.
    cv::Mat band(3001, size.width, CV_8UC1);
    for (int top = 0, i = 0; top < size.height; ++i) {
        const int rows = std::min(kBandHeights[i % kBandHeights.size()] * 10 + 1, size.height - top);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < size.width; ++x) band.at<uchar>(y, x) = value(x, top + y);
        ASSERT_TRUE(writer->writeRows(band.rowRange(0, rows), why)) << why;
        top += rows;
    }
    ASSERT_TRUE(writer->finish(why)) << why;
    writer.reset();

    TiffFile tiff(file);
    ASSERT_TRUE(tiff.isOpen());
    std::vector<cv::Size> levels{size};
    // The width of 8 fits a tile from the start, so the height alone decides. It goes 1000003,
    // 500002, 250001 and so on down to 245, which makes 13 levels.
    while (levels.back().height > 256) levels.emplace_back((levels.back().width + 1) / 2,
                                                          (levels.back().height + 1) / 2);
    ASSERT_EQ(tiff.directories(), static_cast<int>(levels.size()));
    for (int k = 0; k < tiff.directories(); ++k) EXPECT_EQ(tiff.directory(k).size, levels[k]) << k;
    // The first rows, three rows that cross a tile edge (523776 is 2046 * 256), and the last
    // three, which lie in a partly filled tile.
    for (const int top : {0, 523775, size.height - 3}) {
        SCOPED_TRACE(top);
        const cv::Mat rows = tiff.rows(0, top, 3);
        ASSERT_FALSE(rows.empty());
        int wrong = 0;
        for (int y = 0; y < rows.rows; ++y)
            for (int x = 0; x < size.width; ++x) wrong += rows.at<uchar>(y, x) != value(x, top + y);
        EXPECT_EQ(wrong, 0);
        // Level 1 over the same rows: the block means of level 0.
        const cv::Mat above = tiff.rows(0, top / 2 * 2, std::min(2, size.height - top / 2 * 2));
        const cv::Mat below = tiff.rows(1, top / 2, 1);
        EXPECT_EQ(pixelsNotTheMean(above, below), 0);
    }
}

}  // namespace
