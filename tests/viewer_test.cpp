// The viewer folder: its pyramids level by level, the hatch of the coverage layer, the data
// script the page reads, and that a viewer is replaced only by a complete one. What the
// page does with them is tested in a browser (tests/browser).
#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <map>

#include <json/json.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/console_text.h"
#include "common/band_output.h"
#include "inspect/viewer.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// At 64 pixels a tile, the 300 x 1000 mosaic already needs 5 columns by 16 rows at full size, so
// small pictures still give several levels and partly filled edge tiles.
constexpr int kTile = 64;
constexpr int kWidth = 300, kHeight = 1000;
// 640 is 10 x 64 and 768 is 12 x 64, so tile rows 10 and 11 are unimaged throughout, apart from
// the overlap line they share with an imaged neighbour.
constexpr int kUnimagedTop = 640, kUnimagedBottom = 768;  // whole tiles of rows

// Builds a description that agrees with a picture of the given size. It checks nothing, so a test
// can pass a width of 0 or a height one too many to get a description that must be refused.
MosaicDescription describe(int width, int height) {
    MosaicDescription d;
    d.imageFile = "mosaic.png";
    d.method = "refined";
    d.width = width;
    d.height = height;
    d.depthFirstRow = 10;
    // The last row lies height - 1 steps below the first: 1000 rows at 100 pixels per unit end at
    // 10 + 999 x 0.01 = 19.99, not at 20.
    d.depthLastRow = 10 + (height - 1) * 0.01;
    d.unit = "m";
    d.pixelsPerUnit = 100;
    d.pixelsPerDegree = width / 360.0;
    d.fullTurn = true;
    SnapshotFootprint f;
    f.name = "a.png";
    f.width = 40;
    f.height = 50;
    // Both entries are copies of f, so renaming the second below leaves the first as a.png.
    d.footprints = {f, f};
    d.footprints[1].name = "b.png";
    d.snapshots = 2;
    return d;
}

// The object the data script gives the page.
Json::Value pageData(const fs::path& script) {
    std::string text = readFile(script);
    // Cutting from the first brace to the last drops the script text around the object, so what
    // remains can be parsed as JSON. A parse error is recorded as a failure, but the caller still
    // gets the value.
    const size_t open = text.find('{'), close = text.rfind('}');
    Json::Value data;
    std::string errors;
    std::istringstream in(text.substr(open, close - open + 1));
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &data, &errors)) << errors;
    return data;
}

// Tests that write a viewer skip themselves without this file, because writeViewer refuses to
// write one when OpenSeadragon is missing.
bool openSeadragonInstalled() { return fs::exists(installedOpenSeadragonDir() + "/openseadragon.min.js"); }

// An output directory with a mosaic, its coverage mask (rows kUnimagedTop.. unimaged) and
// an overview-scale quality picture.
struct ViewerFixture {
    // Must stay the first member: the paths below are initialised from it in declaration order.
    // The directory also outlives them on destruction.
    TempDir dir;
    fs::path mosaic = dir / "mosaic.png", mask = dir / "coverage_mask.png", quality = dir / "quality.png";
    ViewerOptions options;
    ViewerFixture() {
        options.tileSize = kTile;
        cv::Mat image = smoothTexture({kWidth, kHeight}, 3, 4);
        cv::Mat coverage(kHeight, kWidth, CV_8UC1, cv::Scalar(255));
        // rowRange is a view into coverage, so this changes the mask itself. The next line
        // blackens the same rows of the mosaic, keeping picture and mask in agreement.
        coverage.rowRange(kUnimagedTop, kUnimagedBottom).setTo(0);
        image.setTo(0, coverage == 0);
        cv::imwrite(mosaic.string(), image);
        cv::imwrite(mask.string(), coverage);
        cv::imwrite(quality.string(), cv::Mat(kHeight / 10, kWidth / 10, CV_8UC3, cv::Scalar(0, 200, 50)));
    }
    // Builds a new list on each call, so a test may alter its copy freely. Tests rely on the
    // order: index 0 is coverage, index 1 is quality.
    std::vector<ViewerLayer> layers() const {
        return {{"coverage", "coverage", mask.string(), ViewerLayer::Kind::Coverage, true},
                {"quality", "quality", quality.string(), ViewerLayer::Kind::Picture, false}};
    }
    // The output directory is the one that holds the input pictures, so the viewer folder appears
    // beside them and a test can list everything a run left there.
    ViewerReport write(const MosaicDescription& d, const std::vector<ViewerLayer>& layers) const {
        return writeViewer(d, mosaic.string(), layers, dir.path().string(), options);
    }
};

// Counts the regular files directly in the folder; subfolders are neither counted nor entered.
int filesIn(const fs::path& folder) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file();
    return n;
}

}  // namespace

TEST(Viewer, DeepZoomMaxLevelIsTheLeastPowerOfTwoCoveringTheLongestSide) {
    // The sizes sit at and around powers of two: 256 is covered by 2^8, while 257 needs 2^9. For
    // 5000000, 2^22 = 4194304 is too small, so the level is 23. A single pixel needs no halving
    // and gives 0.
    const struct { int w, h, level; } cases[] = {
        {1, 1, 0}, {2, 1, 1}, {3, 2, 2}, {256, 100, 8}, {100, 257, 9}, {720, 1200, 11}, {2000, 5000000, 23}};
    for (const auto& c : cases) EXPECT_EQ(deepZoomMaxLevel(c.w, c.h), c.level) << c.w << " x " << c.h;
}

TEST(Viewer, WritesEveryLevelWholeWithThePageItsDataAndOpenSeadragon) {
    if (!openSeadragonInstalled()) GTEST_SKIP() << "OpenSeadragon is not installed (npm ci)";
    ViewerFixture fx;
    const ViewerReport report = fx.write(describe(kWidth, kHeight), fx.layers());
    ASSERT_TRUE(report.written) << report.problem;
    EXPECT_EQ(report.problem, "");
    const fs::path viewer = fx.dir / kViewerFolder;
    // Comparing the exact set of names also proves that no temporary folder is left beside the
    // finished viewer.
    EXPECT_EQ(fileNamesIn(fx.dir.path()), (std::set<std::string>{"coverage_mask.png", "mosaic.png", "quality.png",
                                                                   kViewerFolder}));
    for (const char* file : {"index.html", "viewer.js", "viewer.css", "mosaic.js", "openseadragon/openseadragon.min.js"})
        EXPECT_TRUE(fs::is_regular_file(viewer / file)) << file;

    // 1000 rows halve to 500, 250, 125 and 63, which fits one tile: five levels, each one
    // tiled whole, a tile 64 pixels and its overlap of 1 on each inner side.
    ASSERT_EQ(report.levels, 5);
    EXPECT_EQ(fileNamesIn(viewer / "mosaic_files"), (std::set<std::string>{"0", "1", "2", "3", "4"}));
    for (int level = 0; level < report.levels; ++level) {
        // Folder 0 is the smallest level and the last folder is full size: with five levels the
        // divisor runs 16, 8, 4, 2, 1.
        const int shrink = 1 << (report.levels - 1 - level);
        // Sizes round up, so no edge pixel is lost: level 0 is (300 + 15) / 16 = 19 by (1000 + 15)
        // / 16 = 63.
        const int w = (kWidth + shrink - 1) / shrink, h = (kHeight + shrink - 1) / shrink;
        const int columns = (w + kTile - 1) / kTile, rows = (h + kTile - 1) / kTile;
        const fs::path folder = viewer / "mosaic_files" / std::to_string(level);
        EXPECT_EQ(filesIn(folder), columns * rows) << "level " << level;
        const cv::Mat last = cv::imread((folder / (std::to_string(columns - 1) + "_" + std::to_string(rows - 1) + ".jpeg")).string(),
                                        cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(last.empty()) << "level " << level;
        // The last column has a neighbour on its left only, hence one overlap pixel, and none if
        // it is the sole column. At full size it is 300 - 4 x 64 + 1 = 45 wide, and the last row
        // is 1000 - 15 x 64 + 1 = 41 high.
        EXPECT_EQ(last.cols, w - (columns - 1) * kTile + (columns > 1 ? 1 : 0)) << "level " << level;
        EXPECT_EQ(last.rows, h - (rows - 1) * kTile + (rows > 1 ? 1 : 0)) << "level " << level;
    }
    const cv::Mat inner = cv::imread((viewer / "mosaic_files/4/1_1.jpeg").string(), cv::IMREAD_UNCHANGED);
    // Tile 1_1 has neighbours on all four sides, so it gains a pixel on each: 66 x 66. The grey
    // mosaic must also stay one channel instead of being widened to colour.
    EXPECT_EQ(inner.size(), cv::Size(kTile + 2, kTile + 2));
    EXPECT_EQ(inner.channels(), 1);

    // The coverage layer: see-through over imaged rows, hatched over the others.
    const cv::Mat imaged = cv::imread((viewer / "coverage_files/4/1_1.png").string(), cv::IMREAD_UNCHANGED);
    const cv::Mat unimaged = cv::imread((viewer / ("coverage_files/4/1_" + std::to_string(kUnimagedTop / kTile) + ".png")).string(),
                                        cv::IMREAD_UNCHANGED);
    ASSERT_EQ(imaged.channels(), 4);
    ASSERT_EQ(unimaged.channels(), 4);
    double low = 0, high = 0;
    cv::Mat alpha;
    cv::extractChannel(imaged, alpha, 3);
    cv::minMaxLoc(alpha, &low, &high);
    // A maximum of 0 means that every alpha value in the tile is 0.
    EXPECT_EQ(high, 0);
    // Row 0 of this tile is its overlap with imaged mosaic row 639 and would be transparent. Rows
    // 1 to 64 are the tile's own, mosaic rows 640 to 703.
    cv::extractChannel(unimaged.rowRange(1, kTile + 1), alpha, 3);
    cv::minMaxLoc(alpha, &low, &high);
    EXPECT_GT(low, 0);
    EXPECT_GT(high, low) << "stripes and the tint between them";

    const Json::Value data = pageData(viewer / "mosaic.js");
    EXPECT_EQ(data["width"].asInt(), kWidth);
    EXPECT_TRUE(data["fullTurn"].asBool());
    // The page counts levels the Deep Zoom way: 1024 is the least power of two covering 1000 rows,
    // so full size is level 10. Five levels then reach down to 10 - 5 + 1 = 6, although the
    // folders are numbered from 0.
    EXPECT_EQ(data["mosaic"]["maxLevel"].asInt(), 10);
    EXPECT_EQ(data["mosaic"]["minLevel"].asInt(), 6);
    EXPECT_EQ(data["mosaic"]["folder"].asString(), "mosaic_files/");
    ASSERT_EQ(data["layers"].size(), 2u);
    EXPECT_EQ(data["layers"][0]["kind"].asString(), "coverage");
    // A layer reports its own picture's size, here 30 columns, not the mosaic's 300.
    EXPECT_EQ(data["layers"][1]["width"].asInt(), kWidth / 10);
    ASSERT_EQ(data["footprints"].size(), 2u);
    EXPECT_EQ(data["footprints"][1][0].asString(), "b.png");
}

TEST(Viewer, AMosaicWithItsTiledTiffIsCutFromItToTheSameTiles) {
    if (!openSeadragonInstalled()) GTEST_SKIP() << "OpenSeadragon is not installed (npm ci)";
    ViewerFixture fx;
    const cv::Mat grey = cv::imread(fx.mosaic.string(), cv::IMREAD_UNCHANGED);
    cv::Mat colour;
    // The three channels differ from one another, so a swapped channel order would change the
    // tiles.
    cv::merge(std::vector<cv::Mat>{grey, 255 - grey, grey / 2}, colour);
    const fs::path tiles = fx.dir / kViewerFolder / "mosaic_files";
    const auto tileFiles = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(tiles))
            if (entry.is_regular_file()) files[fs::relative(entry.path(), tiles).string()] = readFile(entry.path());
        return files;
    };
    for (const cv::Mat& mosaic : {grey, colour}) {
        SCOPED_TRACE(std::to_string(mosaic.channels()) + " channels");
        // Needed in each round: the previous one leaves the inverted picture in this file.
        ASSERT_TRUE(cv::imwrite(fx.mosaic.string(), mosaic));
        MosaicDescription d = describe(kWidth, kHeight);
        ASSERT_TRUE(fx.write(d, {}).written);
        const std::map<std::string, std::string> fromPng = tileFiles();
        // Tiles per level from full size down: 5 x 16, 3 x 8, 2 x 4, 1 x 2 and 1 x 1.
        ASSERT_EQ(fromPng.size(), 80u + 24 + 8 + 2 + 1);

        // The TIFF holds the mosaic, the PNG beside it now another picture: the tiles are
        // the TIFF's, byte for byte those the PNG of the mosaic gave.
        std::string why;
        auto tiff = openTiffPyramidWriter((fx.dir / "mosaic.tif").string(), kWidth, kHeight, mosaic.type(), {}, why);
        ASSERT_TRUE(tiff && tiff->writeRows(mosaic, why) && tiff->finish(why)) << why;
        // With the PNG inverted, tiles cut from it would no longer match, so equality below shows
        // that the TIFF was the source.
        ASSERT_TRUE(cv::imwrite(fx.mosaic.string(), 255 - mosaic));
        d.pyramidFile = "mosaic.tif";
        ASSERT_TRUE(fx.write(d, {}).written);
        EXPECT_TRUE(tileFiles() == fromPng);
    }
}

// The PNG `png` with a text chunk after its header: no longer plain.
std::vector<unsigned char> withTextChunk(std::vector<unsigned char> png) {
    // The zero byte that ends the keyword is appended as a separate character, since a string
    // literal holding it would be cut off there on conversion.
    const std::string data = std::string("tEXt") + "Comment" + '\0' + "made by a camera";
    std::vector<unsigned char> chunk(4, 0);
    // The length field counts the data without the four-letter type: 7 + 1 + 16 = 24 bytes. It is
    // big-endian, so a length below 256 needs only its last byte.
    chunk[3] = static_cast<unsigned char>(data.size() - 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    // A PNG chunk's checksum covers type and data but not the length, and is stored with its
    // highest byte first.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<unsigned char>(crc >> (24 - 8 * i)));
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
    // which makes 33.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after the signature and IHDR
    return png;
}

// A plain PNG layer (as the inspection writes them) is decoded whole, a coverage mask
// hatched a stripe of rows per worker; one with a chunk more is libvips' to read a strip
// at a time: the same picture gives the same tiles either way.
TEST(Viewer, APlainLayerCutFromItsOwnDecodeGivesTheTilesOfOneReadInStrips) {
    if (!openSeadragonInstalled()) GTEST_SKIP() << "OpenSeadragon is not installed (npm ci)";
    ViewerFixture fx;
    cv::Mat coverage = noiseImage({kWidth, kHeight}, CV_8UC1, 5) > 40;  // scattered holes
    // A band of columns running the full height crosses every boundary between stripes of rows,
    // where a hatch restarted per stripe would show.
    coverage.colRange(kWidth / 3, kWidth / 3 + 17).setTo(0);
    coverage.rowRange(kUnimagedTop, kUnimagedBottom).setTo(0);
    const cv::Mat grey = smoothTexture({kWidth / 10, kHeight / 10}, 3, 6);
    cv::Mat colour;
    cv::merge(std::vector<cv::Mat>{grey, 255 - grey, grey / 2}, colour);
    const struct {
        const char* what;
        cv::Mat picture;
        size_t layer;  // of fx.layers()
        size_t tiles;
    } cases[] = {{"coverage", coverage, 0, 80u + 24 + 8 + 2 + 1},
                 {"grey quality", grey, 1, 0},
                 {"colour quality", colour, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ViewerLayer layer = fx.layers()[c.layer];
        const fs::path tiles = fx.dir / kViewerFolder / (layer.id + "_files");
        // Writes the given bytes over the layer's file, cuts the viewer anew and returns the tiles
        // by relative path. An empty problem is demanded too, because a viewer can be written with
        // an unusable layer left out.
        const auto cutFrom = [&](const std::vector<unsigned char>& png) {
            writeFile(layer.imagePath, std::string(png.begin(), png.end()));
            const ViewerReport report = fx.write(describe(kWidth, kHeight), {layer});
            EXPECT_TRUE(report.written && report.problem.empty()) << report.problem;
            std::map<std::string, std::string> files;
            for (const auto& entry : fs::recursive_directory_iterator(tiles))
                if (entry.is_regular_file()) files[fs::relative(entry.path(), tiles).string()] = readFile(entry.path());
            return files;
        };
        std::vector<unsigned char> png;
        ASSERT_TRUE(cv::imencode(".png", c.picture, png));
        // The first call has read its tiles into memory before the second replaces the folder, so
        // the order is sound although both use the same paths.
        const std::map<std::string, std::string> whole = cutFrom(png), strips = cutFrom(withTextChunk(png));
        if (c.tiles > 0) {
            EXPECT_EQ(whole.size(), c.tiles);
        }
        // Two empty maps would compare equal, so the match below means something only if tiles
        // exist.
        EXPECT_FALSE(whole.empty());
        EXPECT_TRUE(whole == strips);
    }
}

TEST(Viewer, ReplacesAViewerOnlyWithACompleteOneAndSaysWhyNot) {
    if (!openSeadragonInstalled()) GTEST_SKIP() << "OpenSeadragon is not installed (npm ci)";
    ViewerFixture fx;
    // This marker file stands for an earlier viewer: it must survive every refused run and vanish
    // with the first successful one.
    const fs::path previous = fx.dir / kViewerFolder / "previous";
    fs::create_directories(previous.parent_path());
    writeFile(previous, "kept");

    const struct {
        const char* name;
        MosaicDescription description;
        std::string mosaic;
        std::string openSeadragon;
        std::vector<ViewerLayer> layers;
        std::string says;
    } cases[] = {
        {"no OpenSeadragon", describe(kWidth, kHeight), fx.mosaic.string(), (fx.dir / "nowhere").string(), {},
         "OpenSeadragon is not installed (" + (fx.dir / "nowhere").string() + " is missing); install it with 'npm ci' in "},
        {"no mosaic", describe(kWidth, kHeight), (fx.dir / "absent.png").string(), "", {},
         "cannot read " + (fx.dir / "absent.png").string() + " ("},
        {"not a picture", describe(kWidth, kHeight), fx.dir.path().string() + "/coverage_mask.png.txt", "", {},
         "cannot read "},
        {"another size", describe(kWidth, kHeight + 1), fx.mosaic.string(), "", {},
         fx.mosaic.string() + " is 300 x 1000 pixels, its description says 300 x 1001"},
        {"no scale", describe(0, kHeight), fx.mosaic.string(), "", {}, "the mosaic's description gives 0 x 1000"},
        {"a layer name the page cannot use", describe(kWidth, kHeight), fx.mosaic.string(), "",
         {{"a/b", "x", fx.mask.string(), ViewerLayer::Kind::Coverage, true}}, "layer name 'a/b'"},
    };
    writeFile(fx.dir / "coverage_mask.png.txt", "not an image");
    for (const auto& c : cases) {
        // A fresh copy per case keeps one case's OpenSeadragon folder from reaching the next.
        ViewerOptions options = fx.options;
        options.openSeadragonDir = c.openSeadragon;
        const ViewerReport report = writeViewer(c.description, c.mosaic, c.layers, fx.dir.path().string(), options);
        EXPECT_FALSE(report.written) << c.name;
        // rfind with start position 0 can match only at the beginning, so this tests for a prefix;
        // the case's own text may then stand anywhere in the message.
        EXPECT_EQ(report.problem.rfind("viewer not written: ", 0), 0u) << c.name << ": " << report.problem;
        EXPECT_NE(report.problem.find(c.says), std::string::npos) << c.name << ": " << report.problem;
        EXPECT_EQ(readFile(previous), "kept") << c.name;
        for (const std::string& name : fileNamesIn(fx.dir.path()))
            EXPECT_NE(name.rfind(std::string(kViewerFolder) + ".", 0), 0u) << c.name << " left " << name;
    }

    // A layer that cannot be read is left out, with its line; the rest replaces the old.
    std::vector<ViewerLayer> layers = fx.layers();
    layers[1].imagePath = (fx.dir / "no_quality.png").string();
    const ViewerReport report = fx.write(describe(kWidth, kHeight), layers);
    ASSERT_TRUE(report.written) << report.problem;
    EXPECT_EQ(report.problem.rfind("viewer written without its quality layer: cannot use " + layers[1].imagePath + " (", 0), 0u)
        << report.problem;
    // The marker's absence shows that the old folder was replaced as a whole, not written into.
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_FALSE(fs::exists(fx.dir / kViewerFolder / "quality_files"));
    EXPECT_EQ(pageData(fx.dir / kViewerFolder / "mosaic.js")["layers"].size(), 1u);
    EXPECT_EQ(fileNamesIn(fx.dir.path()),
              (std::set<std::string>{"coverage_mask.png", "coverage_mask.png.txt", "mosaic.png", "quality.png", kViewerFolder}));
}

TEST(Viewer, RemovesTheUnfinishedFolderOfAStoppedRunOnly) {
    if (!openSeadragonInstalled()) GTEST_SKIP() << "OpenSeadragon is not installed (npm ci)";
    ViewerFixture fx;
    // A process number above any the system gives out: that run has surely stopped.
    const long gone = 2147483000;
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH is required
    // because a failure such as EPERM would mean that it does.
    ASSERT_TRUE(::kill(static_cast<pid_t>(gone), 0) != 0 && errno == ESRCH);
    const std::string stale = std::string(kViewerFolder) + "." + std::to_string(gone) + ".3.tmp";
    // The parent process is alive while the test runs, so a folder bearing its number must be
    // taken for a run still at work.
    const std::string running = std::string(kViewerFolder) + "." + std::to_string(::getppid()) + ".3.tmp";
    // The third name has no process number where the others do, so it cannot be traced to a
    // stopped run and must stay. Each folder holds a file, so removal has to cope with contents.
    for (const std::string& name : {stale, running, std::string("viewer.x.tmp")}) {
        fs::create_directories(fx.dir / name / "mosaic_files");
        writeFile(fx.dir / name / "mosaic_files" / "tile.jpeg", "half");
    }
    ASSERT_TRUE(fx.write(describe(kWidth, kHeight), {}).written);
    EXPECT_FALSE(fs::exists(fx.dir / stale));
    EXPECT_TRUE(fs::exists(fx.dir / running));
    EXPECT_TRUE(fs::exists(fx.dir / "viewer.x.tmp"));
}

TEST(Viewer, DataScriptShowsNamesAsTheConsoleDoesAndNoNumberThatIsNotFinite) {
    MosaicDescription d = describe(10, 10);
    // Quote, backslash and newline would each break a plain JSON string, and the byte ff is never
    // valid in UTF-8. The page must get the name as printableName gives it.
    d.footprints[0].name = std::string("q\"uote\\back\nline\xff.png");
    d.footprints[0].recordedDepth = std::numeric_limits<double>::quiet_NaN();
    d.footprints[1].recordedAngleDeg = std::numeric_limits<double>::infinity();
    d.azimuthColumn0Deg = 0.1;
    TempDir dir;
    writeFile(dir / "mosaic.js", viewerDataScript(d, ViewerPyramid{}, {}));
    const Json::Value data = pageData(dir / "mosaic.js");
    EXPECT_EQ(data["footprints"][0][0].asString(), printableName(d.footprints[0].name));
    // JSON has no NaN or infinity, so both arrive as null: entry 7 of a footprint is its recorded
    // depth, entry 6 its recorded angle.
    EXPECT_TRUE(data["footprints"][0][7].isNull());
    EXPECT_TRUE(data["footprints"][1][6].isNull());
    // Exact comparison is intended: the script must write enough digits for a double to read back
    // unchanged, including the computed 10 + 9 x 0.01.
    EXPECT_EQ(data["azimuthColumn0Deg"].asDouble(), 0.1);
    EXPECT_EQ(data["depthLastRow"].asDouble(), d.depthLastRow);
}
