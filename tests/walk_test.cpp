// The mosaic assembly's frame: the group walk, its console lines, the run logs, the
// output image, tile preparation, anchor placement, and what a run does with positions,
// snapshots and canvases it cannot use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "mosaic/tile_preparation.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// A position record as both logs hold it.
std::string record(const std::string& x, const std::string& y, const std::string& sidecar) {
    return "x: " + x + "\ny: " + y + "\n" + sidecar + "\n";
}

// The fresh canvas: zeros, and the grey square outline, two pixels wide, around the
// square from (3, 3) to (15, 15) (rows and columns 2 to 16, corners left out).
cv::Mat markedCanvas(int rows, int cols) {
    cv::Mat canvas = cv::Mat::zeros(rows, cols, CV_8UC1);
    for (int r = 2; r <= 16; ++r) {
        for (int c = 2; c <= 16; ++c) {
            const bool corner = (r == 2 || r == 16) && (c == 2 || c == 16);
            const bool band = r <= 4 || r >= 14 || c <= 4 || c >= 14;
            if (band && !corner) canvas.at<uchar>(r, c) = 128;
        }
    }
    return canvas;
}

::testing::AssertionResult sameImage(const cv::Mat& actual, const cv::Mat& expected) {
    if (actual.empty()) return ::testing::AssertionFailure() << "no image";
    if (actual.size() != expected.size() || actual.type() != expected.type())
        return ::testing::AssertionFailure()
               << "image is " << actual.size() << " of type " << actual.type() << ", expected "
               << expected.size() << " of type " << expected.type();
    cv::Mat differs;
    cv::compare(actual, expected, differs, cv::CMP_NE);
    const int n = cv::countNonZero(differs);
    if (n == 0) return ::testing::AssertionSuccess();
    std::vector<cv::Point> where;
    cv::findNonZero(differs, where);
    return ::testing::AssertionFailure()
           << n << " pixels differ, first at " << where.front() << ": "
           << int(actual.at<uchar>(where.front())) << " instead of "
           << int(expected.at<uchar>(where.front()));
}

// One line of an expected console frame: the whole line, or only its start.
struct Line {
    std::string text;
    bool prefix = false;
};
Line prefix(const std::string& text) { return {text, true}; }

// Lines that must follow one another directly. Unless `othersMayFollow`, the next
// block must start right after this one.
struct Block {
    std::vector<Line> lines;
    bool othersMayFollow = false;
};

bool lineMatches(const std::string& actual, const Line& expected) {
    return expected.prefix ? actual.rfind(expected.text, 0) == 0 : actual == expected.text;
}

// The output consists of the blocks in order, starting at its first line and ending with
// the last block (or anywhere after it, when the last block lets others follow).
::testing::AssertionResult followsFrame(const std::string& text, const std::vector<Block>& frame) {
    const std::vector<std::string> lines = splitLines(text);
    size_t pos = 0;
    bool gapAllowed = false;
    for (size_t b = 0; b < frame.size(); ++b) {
        const Block& block = frame[b];
        auto matchesAt = [&](size_t start) {
            if (start + block.lines.size() > lines.size()) return false;
            for (size_t i = 0; i < block.lines.size(); ++i)
                if (!lineMatches(lines[start + i], block.lines[i])) return false;
            return true;
        };
        size_t start = pos;
        const size_t last = gapAllowed ? lines.size() : pos;
        while (start <= last && !matchesAt(start)) ++start;
        if (start > last) {
            auto failure = ::testing::AssertionFailure();
            failure << "block " << b << " (first line \"" << block.lines.front().text
                    << "\") not found at line " << pos << (gapAllowed ? " or later" : "")
                    << "; output:\n";
            for (size_t i = 0; i < lines.size(); ++i)
                failure << (i == pos ? ">" : " ") << i << ": " << lines[i] << "\n";
            return failure;
        }
        pos = start + block.lines.size();
        gapAllowed = block.othersMayFollow;
    }
    if (!gapAllowed && pos != lines.size())
        return ::testing::AssertionFailure()
               << "unexpected lines after the frame, from line " << pos << ": " << lines[pos];
    return ::testing::AssertionSuccess();
}

// A survey written in code: sidecars (and snapshots where asked) in one temporary
// directory, the run's outputs in another, the console captured.
class Survey {
public:
    Survey(double fovW, double fovH, const fs::path& outputDir = {}) : fovW_(fovW), fovH_(fovH) {
        cap.base.context().outputDir = outputDir.empty() ? out_.path().string() : outputDir.string();
    }

    // A sidecar NAME.json at (x, y); with a seed, also a textured 200 x 130 NAME.png.
    void add(const std::string& name, double x, double y, int seed = -1) {
        writeSidecar(snaps_.path(), name, x, y, fovW_, fovH_);
        if (seed >= 0) writeSnapshot(snaps_.path(), name, 200, 130, seed);
    }
    std::string json(const std::string& name) const { return (snaps_ / (name + ".json")).string(); }
    std::string png(const std::string& name) const { return (snaps_ / (name + ".png")).string(); }

    // Loads the survey and assembles it; `text` holds what the assembly printed.
    MosaicReport run(int tileW = 150, int tileH = 100) {
        EXPECT_EQ(cap.base.load(snaps_.path().string()), 0);
        cap.take();
        const MosaicReport report = cap.base.cumdump(tileW, tileH);
        text = cap.take();
        EXPECT_TRUE(cap.base.points.empty() || report.status == MosaicReport::Status::NoCanvas);
        EXPECT_TRUE(cap.base.neighbours.empty());
        return report;
    }

    fs::path output(const std::string& name) const { return fs::path(cap.base.context().outputDir) / name; }
    std::string log(const std::string& name) const { return readFile(output(name)); }
    cv::Mat result() const { return readImage(output(kResult)); }
    std::set<std::string> outputFiles() const { return fileNamesIn(cap.base.context().outputDir); }
    // The snapshot NAME.png prepared as a tile of the given size.
    cv::Mat tile(const std::string& name, cv::Size size = {150, 100}) const {
        const cv::Mat image = readGrey(png(name));
        EXPECT_FALSE(image.empty()) << png(name);
        return prepareTile(image, size);
    }

    CapturedBase cap;
    std::string text;

private:
    double fovW_, fovH_;
    TempDir snaps_, out_;
};

// The lines of an anchor tile, from its "x: " line to its "X: " line.
Block anchorLines(const Survey& s, const std::string& name, const std::string& x,
                  const std::string& y, const std::string& typeAndMinX, const std::string& minY,
                  const std::string& gridX, const std::string& gridY, const std::string& fovH) {
    return {{{"x: " + x}, {"y: " + y}, {"file: " + s.png(name)}, {"w:150 h: 100"},
             {typeAndMinX}, {minY}, {gridY}, {"AM TRYING  TO PLACE TO "}, {" "},
             {"imgHeightDeg" + fovH}, {"X: " + gridX + " Y:" + gridY + " W: 150 H: 100"}}};
}

// A further tile's lines up to the window line; whatever registration prints follows.
Block furtherLines(const Survey& s, const std::string& name, const std::string& x,
                   const std::string& y, const std::string& typeAndMinX,
                   const std::string& minY, const std::string& gridY) {
    return {{{"x: " + x}, {"y: " + y}, {"file: " + s.png(name)}, {"w:150 h: 100"},
             {typeAndMinX}, {minY}, {gridY}, {"AM DOING ROI "}, {" "}},
            true};
}

TEST(WalkTilePreparation, SnapshotBesideSidecarResizedBilinearThenEqualised) {
    const std::pair<std::string, std::string> paths[] = {
        {"/data/run/a.json", "/data/run/a.png"},
        {"/d/snap.0001.json", "/d/snap.0001.png"},
        {"x.json", "x.png"},
    };
    for (const auto& p : paths) EXPECT_EQ(snapshotPathFor(p.first), p.second);

    // A gradient with a fine pattern: nearest-neighbour resizing, another clip limit or
    // grid, or equalising before resizing would each give other pixels.
    cv::Mat snapshot(130, 200, CV_8UC1);
    for (int r = 0; r < snapshot.rows; ++r)
        for (int c = 0; c < snapshot.cols; ++c)
            snapshot.at<uchar>(r, c) = static_cast<uchar>((c / 2 + r / 3 + 17 * ((r * 7 + c * 3) % 5)) % 256);
    const cv::Mat original = snapshot.clone();
    cv::Mat expected;
    cv::resize(snapshot, expected, cv::Size(150, 100), 0, 0, cv::INTER_LINEAR);
    cv::createCLAHE(4.0, cv::Size(8, 8))->apply(expected, expected);
    const cv::Mat tile = prepareTile(snapshot, {150, 100});
    EXPECT_EQ(tile.type(), CV_8UC1);
    EXPECT_TRUE(sameImage(tile, expected));
    EXPECT_TRUE(sameImage(snapshot, original)) << "the snapshot is left as it was";
    // Any snapshot comes out at the tile size, its proportions not kept.
    EXPECT_EQ(prepareTile(cv::Mat(600, 800, CV_8UC1, cv::Scalar(90)), {770, 605}).size(),
              cv::Size(770, 605));
}

TEST(WalkSpans, RoundedHalvesAwayAndPrintedForEveryGroup) {
    struct Case {
        std::vector<cv::Point2d> positions;
        double fovW, fovH;
        int groups;
        std::string xSpan, ySpan;
    };
    const Case cases[] = {
        // Extents 0.5, 10.5, -0.5, 2.5: 11 - 1 and 3 - (-1); two groups.
        {{{0.5, -0.5}, {1, -0.4}, {10.5, 2.5}, {9, 2.3}}, 10, 1, 2, "10", "4"},
        // Extents 0.5, 11.5, 1.5, 2.5 with (11.5, 2.5) a singleton: 12 - 1 and 3 - 2.
        {{{0.5, 1.5}, {1, 1.6}, {11.5, 2.5}}, 10, 1, 1, "11", "1"},
        // Extents 0, 355.2, 0, 1051.
        {{{0, 0}, {10, 0}, {355.2, 1051}}, 72, 100, 1, "355", "1051"},
    };
    for (const Case& c : cases) {
        Survey s(c.fovW, c.fovH);
        for (size_t i = 0; i < c.positions.size(); ++i)
            s.add("p" + std::to_string(i), c.positions[i].x, c.positions[i].y);
        const MosaicReport report = s.run();
        EXPECT_EQ(report.groups, c.groups);
        // Each group's output starts with the two span lines and ends with the summary.
        const std::vector<std::string> lines = splitLines(s.text);
        int groups = 0;
        for (size_t start = 0; start < lines.size(); ++groups) {
            ASSERT_LE(start + 2, lines.size()) << s.text;
            EXPECT_EQ(lines[start], c.xSpan) << s.text;
            EXPECT_EQ(lines[start + 1], c.ySpan) << s.text;
            size_t summary = start;
            while (summary < lines.size() && lines[summary].rfind("ROIS: ", 0) != 0) ++summary;
            start = summary + 3;
        }
        EXPECT_EQ(groups, c.groups) << s.text;
    }
}

TEST(WalkOrder, GroupIsGatheredBreadthFirst) {
    // Window 8 x 9. A's neighbours are B and D; C is only B's neighbour. Pending order
    // A, B, C, D; breadth first gives A, B, D, C.
    Survey s(10, 10);
    s.add("A", 0, 0);
    s.add("B", 0, 8);
    s.add("C", 3, 16);
    s.add("D", 5, 0);
    const MosaicReport report = s.run();
    EXPECT_EQ(report.groups, 1);
    EXPECT_EQ(report.singletons, 0);
    EXPECT_EQ(report.skipped, 4);  // no snapshots
    EXPECT_EQ(report.placedImgs, 0);
    // Three lines per tile, the sidecar paths ending in .json.
    EXPECT_EQ(s.log("0.log"), record("0", "0", s.json("A")) + record("0", "8", s.json("B")) +
                                  record("5", "0", s.json("D")) + record("3", "16", s.json("C")));
    EXPECT_EQ(s.outputFiles(), (std::set<std::string>{"0.log", kResult}));

    std::vector<std::string> positions;
    for (const std::string& line : splitLines(s.text))
        if (line.rfind("x: ", 0) == 0 || line.rfind("y: ", 0) == 0) positions.push_back(line);
    EXPECT_EQ(positions, (std::vector<std::string>{"x: 0", "y: 0", "x: 0", "y: 8", "x: 5", "y: 0",
                                                   "x: 3", "y: 16"}));
}

TEST(WalkSingletons, ALonePositionIsOnlyLogged) {
    Survey s(72, 40);
    s.add("lone", 12.5, 3, 1);
    const MosaicReport report = s.run();
    EXPECT_TRUE(report.complete()) << report.problem;
    EXPECT_EQ(report.singletons, 1);
    EXPECT_EQ(report.groups, 0);
    EXPECT_EQ(report.placedImgs, 0);
    EXPECT_EQ(report.skipped, 0);
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.outputFiles(), (std::set<std::string>{"singletons.log", kResult}));
    EXPECT_EQ(s.log("singletons.log"), record("12.5", "3", s.json("lone")));
    EXPECT_EQ(report.resultFile, s.output(kResult).string());
    // trunc(2.5 * 3) + 200 rows; nothing but the mark.
    EXPECT_TRUE(sameImage(s.result(), markedCanvas(207, 900)));
}

TEST(WalkSingletons, LogGrowsFromRunToRun) {
    TempDir out;
    std::string expected;
    {
        Survey first(72, 40, out.path());
        first.add("one", 12.5, 3);
        first.run();
        expected = record("12.5", "3", first.json("one"));
        EXPECT_EQ(readFile(out / "singletons.log"), expected);
    }
    Survey second(72, 40, out.path());
    second.add("two", 50, 7);
    second.add("three", 200, 90);
    second.run();
    expected += record("50", "7", second.json("two")) + record("200", "90", second.json("three"));
    EXPECT_EQ(readFile(out / "singletons.log"), expected);
}

TEST(WalkAnchors, AnchorTileLinesAndPixels) {
    // A singleton sets minX 12.5 and minY 3; the group is (206.5, 150) with a snapshot and
    // (207, 160) without one, so the run never reaches registration.
    Survey s(72, 40);
    s.add("lone", 12.5, 3);
    s.add("a", 206.5, 150, 3);
    s.add("b", 207, 160);
    const MosaicReport report = s.run();
    EXPECT_EQ(s.text,
              "194\n157\n"
              "x: 206.5\ny: 150\nfile: " + s.png("a") + "\nw:150 h: 100\n"
              "CV_8UC112.5\n3\n300\n"
              "AM TRYING  TO PLACE TO \n \nimgHeightDeg40\nX: 414 Y:300 W: 150 H: 100\n"
              "x: 207\ny: 160\nfile: " + s.png("b") + "\nw:150 h: 100\n"
              "skipped snapshot " + s.png("b") + ": does not exist\n"
              "ROIS: 0\n PlacedImgs: 1\n tempMatches: 0\n");
    EXPECT_EQ(report.placedImgs, 1);
    EXPECT_EQ(report.skipped, 1);
    EXPECT_EQ(report.singletons, 1);
    // Columns 414 to 563 and rows 300 to 399 hold the prepared tile; trunc(2.5 * 160) + 200 rows.
    cv::Mat expected = markedCanvas(600, 900);
    s.tile("a").copyTo(expected(cv::Rect(414, 300, 150, 100)));
    EXPECT_TRUE(sameImage(s.result(), expected));
}

TEST(WalkAnchors, LaterGroupOverwritesEarlierOneAndTheMark) {
    // Two groups 60 degrees apart (not neighbours: 60 >= 0.8 * 72), whose anchors overlap
    // in columns 120 to 149. The further tiles have no snapshots.
    Survey s(72, 40);
    s.add("a1", 0, 0, 1);
    s.add("b1", 0, 30);
    s.add("a2", 60, 0, 2);
    s.add("b2", 60, 30);
    const MosaicReport report = s.run();
    EXPECT_EQ(report.groups, 2);
    EXPECT_EQ(report.placedImgs, 2);
    EXPECT_EQ(report.skipped, 2);
    EXPECT_EQ(report.rois + report.tempMatches, 0);

    const cv::Mat first = s.tile("a1"), second = s.tile("a2");
    const cv::Rect overlap(0, 0, 30, 100);  // of the second tile
    ASSERT_GT(cv::norm(first(overlap + cv::Point(120, 0)), second(overlap), cv::NORM_INF), 0);
    // The first anchor covers the mark at (0, 0); the second replaces its last 30 columns.
    cv::Mat expected = markedCanvas(275, 900);
    first.copyTo(expected(cv::Rect(0, 0, 150, 100)));
    second.copyTo(expected(cv::Rect(120, 0, 150, 100)));
    EXPECT_TRUE(sameImage(s.result(), expected));

    // Each group keeps its own log; the summaries count over the whole call.
    EXPECT_EQ(s.log("0.log"), record("0", "0", s.json("a1")) + record("0", "30", s.json("b1")));
    EXPECT_EQ(s.log("1.log"), record("60", "0", s.json("a2")) + record("60", "30", s.json("b2")));
    EXPECT_EQ(s.outputFiles(), (std::set<std::string>{"0.log", "1.log", kResult}));
    const std::string firstSummary = "ROIS: 0\n PlacedImgs: 1\n tempMatches: 0\n";
    const std::string secondSummary = "ROIS: 0\n PlacedImgs: 2\n tempMatches: 0\n";
    const size_t at = s.text.find(firstSummary);
    ASSERT_NE(at, std::string::npos) << s.text;
    EXPECT_EQ(s.text.find(secondSummary, at), s.text.size() - secondSummary.size()) << s.text;
    EXPECT_EQ(countLines(s.text, "ROIS: "), 2);
}

TEST(WalkSkips, UnreadableSnapshotsAreSkippedAndTheNextTileIsTheAnchor) {
    Survey s(72, 40);
    s.add("missing", 0, 0);
    s.add("garbage", 20, 0);
    writeFile(fs::path(s.png("garbage")), "not an image at all");
    s.add("good", 40, 0);
    cv::Mat colour(130, 200, CV_8UC3);
    cv::randu(colour, 0, 256);
    cv::imwrite(s.png("good"), colour);  // read as grey all the same
    const MosaicReport report = s.run();
    EXPECT_EQ(s.text,
              "40\n0\n"
              "x: 0\ny: 0\nfile: " + s.png("missing") + "\nw:150 h: 100\n"
              "skipped snapshot " + s.png("missing") + ": does not exist\n"
              "x: 20\ny: 0\nfile: " + s.png("garbage") + "\nw:150 h: 100\n"
              "skipped snapshot " + s.png("garbage") + ": cannot be decoded as an image (not an image, or damaged)\n"
              "x: 40\ny: 0\nfile: " + s.png("good") + "\nw:150 h: 100\nCV_8UC10\n0\n0\n"
              "AM TRYING  TO PLACE TO \n \nimgHeightDeg40\nX: 80 Y:0 W: 150 H: 100\n"
              "ROIS: 0\n PlacedImgs: 1\n tempMatches: 0\n");
    EXPECT_TRUE(report.complete()) << report.problem;
    EXPECT_EQ(report.skipped, 2);
    EXPECT_EQ(report.placedImgs, 1);
    // The skipped positions are still recorded.
    EXPECT_EQ(s.log("0.log"), record("0", "0", s.json("missing")) +
                                  record("20", "0", s.json("garbage")) +
                                  record("40", "0", s.json("good")));
    cv::Mat expected = markedCanvas(200, 900);
    s.tile("good").copyTo(expected(cv::Rect(80, 0, 150, 100)));
    EXPECT_TRUE(sameImage(s.result(), expected));
}

TEST(WalkSkips, AnchorWhollyOutsideIsSkippedAndPartlyOutsideIsClipped) {
    // Field of view 100 x 40: steps of 1 pixel per degree and 2 per unit, canvas 200 rows
    // (no depth above 0) by 540 + 150 columns, window 36 units deep. (0, -60) lies at rows
    // -120 to -21; (0, -30) at -60 to 39.
    Survey s(100, 40);
    s.add("far", 0, -60, 1);
    s.add("near", 0, -30, 2);
    const MosaicReport report = s.run();
    EXPECT_EQ(s.text,
              "0\n60\n"
              "x: 0\ny: -60\nfile: " + s.png("far") + "\nw:150 h: 100\nCV_8UC10\n-60\n-120\n"
              "AM TRYING  TO PLACE TO \n \nimgHeightDeg40\n"
              "skipped snapshot " + s.png("far") + ": its tile at 0, -120 lies wholly outside the canvas\n"
              "x: 0\ny: -30\nfile: " + s.png("near") + "\nw:150 h: 100\nCV_8UC10\n-60\n-60\n"
              "AM TRYING  TO PLACE TO \n \nimgHeightDeg40\nX: 0 Y:-60 W: 150 H: 100\n"
              "ROIS: 0\n PlacedImgs: 1\n tempMatches: 0\n");
    EXPECT_TRUE(report.complete()) << report.problem;
    EXPECT_EQ(report.skipped, 1);
    EXPECT_EQ(report.placedImgs, 1);
    cv::Mat expected = markedCanvas(200, 690);
    s.tile("near")(cv::Rect(0, 60, 150, 40)).copyTo(expected(cv::Rect(0, 0, 150, 40)));
    EXPECT_TRUE(sameImage(s.result(), expected));
}

TEST(WalkPlaces, ANegativeAngleIsPlacedOneTurnOn) {
    // The catalogue keeps the sign of a reduced angle: -350 is the place of 10, -90 that
    // of 270 and -0.4 that of 359.6, which the canvas (540 + 150 columns) holds whole.
    struct Case {
        double x;
        int column;
    };
    for (const Case c : {Case{-350, 10}, Case{-90, 270}, Case{-0.4, 360}}) {
        SCOPED_TRACE(c.x);
        Survey s(100, 40);
        s.add("turned", c.x, 0, 1);
        s.add("missing", c.x, 10);  // no snapshot: only gives the position a group
        const MosaicReport report = s.run();
        EXPECT_EQ(report.placedImgs, 1);
        EXPECT_EQ(countLines(s.text, "X: " + std::to_string(c.column) + " Y:0 W: 150 H: 100"), 1)
            << s.text;
        cv::Mat expected = markedCanvas(225, 690);  // 2.5 rows per unit down to depth 10
        s.tile("turned").copyTo(expected(cv::Rect(c.column, 0, 150, 100)));
        EXPECT_TRUE(sameImage(s.result(), expected));
    }
}

TEST(WalkSkips, FurtherTileWhoseWindowHasNoRowsIsSkipped) {
    // Field of view 0.125 high: 800 rows per unit, but only trunc(800 * 0.52) + 200 = 616
    // canvas rows. (10, 0.52) lies at row 800, its window would start at row 700.
    Survey s(72, 0.125);
    s.add("a", 10, 0.45, 1);
    s.add("b", 10, 0.52, 2);
    const MosaicReport report = s.run();
    EXPECT_EQ(s.text,
              "0\n1\n"
              "x: 10\ny: 0.45\nfile: " + s.png("a") + "\nw:150 h: 100\nCV_8UC110\n0.45\n0\n"
              "AM TRYING  TO PLACE TO \n \nimgHeightDeg0.125\nX: 20 Y:0 W: 150 H: 100\n"
              "x: 10\ny: 0.52\nfile: " + s.png("b") + "\nw:150 h: 100\nCV_8UC110\n0.45\n800\n"
              "AM DOING ROI \n \n"
              "skipped snapshot " + s.png("b") + ": its window around 20, 800 has no pixels on the canvas\n"
              "ROIS: 0\n PlacedImgs: 1\n tempMatches: 0\n");
    EXPECT_EQ(report.skipped, 1);
    EXPECT_EQ(report.placedImgs, 1);
    cv::Mat expected = markedCanvas(616, 900);
    s.tile("a").copyTo(expected(cv::Rect(20, 0, 150, 100)));
    EXPECT_TRUE(sameImage(s.result(), expected));
}

TEST(WalkSkips, TilesOfAPixelOrTwoAreSkippedAndTheRunCompletes) {
    // SIFT cannot take images this small and throws a standard error, not OpenCV's own.
    for (const cv::Size tile : {cv::Size(1, 1), cv::Size(2, 2), cv::Size(100, 1)}) {
        SCOPED_TRACE(std::to_string(tile.width) + "x" + std::to_string(tile.height));
        Survey s(72, 40);
        s.add("a", 10, 5, 1);
        s.add("b", 20, 5, 2);
        const MosaicReport report = s.run(tile.width, tile.height);
        EXPECT_TRUE(report.complete()) << report.problem;
        EXPECT_EQ(report.placedImgs, 1);
        EXPECT_EQ(report.placedImgs + report.rois + report.tempMatches + report.skipped, 2);
        EXPECT_FALSE(s.result().empty());
    }
}

TEST(WalkRefusals, NoCanvasPrintsOneLineAndWritesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double fovW, fovH, y;
        int tileW, tileH;
        const char* lineStart;
    };
    const Case cases[] = {
        {"width 0", 0, 40, 10, 150, 100, "cannot assemble the mosaic: field of view "},
        {"height 0", 72, 0, 10, 150, 100, "cannot assemble the mosaic: field of view "},
        {"negative width", -72, 40, 10, 150, 100, "cannot assemble the mosaic: field of view "},
        {"negative height", 72, -40, 10, 150, 100, "cannot assemble the mosaic: field of view "},
        {"NaN width", nan, 40, 10, 150, 100, "cannot assemble the mosaic: field of view "},
        {"NaN height", 72, nan, 10, 150, 100, "cannot assemble the mosaic: field of view "},
        {"tile width 0", 72, 40, 10, 0, 100, "cannot assemble the mosaic: tile size "},
        {"tile height reduced to 0", 72, 40, 10, 1001, 1, "cannot assemble the mosaic: tile size "},
        {"y = 1e12", 72, 40, 1e12, 150, 100, "cannot assemble the mosaic: canvas of "},
        {"width 1e-300", 1e-300, 40, 10, 150, 100, "cannot assemble the mosaic: canvas of "},
        {"above 4 GiB", 72, 40, 2e6, 150, 100, "cannot assemble the mosaic: canvas of "},
    };
    for (const Case& c : cases) {
        TempDir out;
        CapturedBase cap;
        cap.base.context().outputDir = out.path().string();
        cap.base.points = {{10, c.y}, {20, c.y}};
        cap.base.paths[cv::Point2d(10, c.y)] = "/nowhere/a.json";
        cap.base.paths[cv::Point2d(20, c.y)] = "/nowhere/b.json";
        cap.base.imgWidthDeg = c.fovW;
        cap.base.imgHeightDeg = c.fovH;
        const MosaicReport report = cap.base.cumdump(c.tileW, c.tileH);
        EXPECT_EQ(report.status, MosaicReport::Status::NoCanvas) << c.what;
        const std::string text = cap.take();
        EXPECT_EQ(text.rfind(c.lineStart, 0), 0u) << c.what << ": " << text;
        EXPECT_EQ(text, "cannot assemble the mosaic: " + report.problem + "\n") << c.what;
        EXPECT_EQ(report.problem.find('\n'), std::string::npos) << c.what;
        EXPECT_EQ(report.placedImgs + report.singletons + report.groups, 0) << c.what;
        EXPECT_TRUE(fs::is_empty(out.path())) << c.what;
    }
}

TEST(WalkRefusals, SidecarFarDownTheAxisIsRefusedBeforeAllocating) {
    Survey s(72, 40);
    s.add("a", 10, 0);
    s.add("b", 20, 1e12);
    const MosaicReport report = s.run();
    EXPECT_EQ(report.status, MosaicReport::Status::NoCanvas);
    EXPECT_EQ(s.text.rfind("cannot assemble the mosaic: canvas of ", 0), 0u) << s.text;
    EXPECT_EQ(s.text, "cannot assemble the mosaic: " + report.problem + "\n");
    EXPECT_TRUE(s.outputFiles().empty());
}

TEST(WalkResult, NotWrittenWhenTheOutputDirectoryIsAFileOrMissing) {
    TempDir place;
    writeFile(place / "plain", "a file");
    for (const fs::path& outputDir : {place / "plain", place / "missing"}) {
        Survey s(72, 40, outputDir);
        s.add("a", 0, 0, 1);
        s.add("b", 10, 0);
        const MosaicReport report = s.run();
        EXPECT_EQ(report.status, MosaicReport::Status::ResultNotWritten) << outputDir;
        EXPECT_EQ(report.problem.rfind("cannot write " + s.output(kResult).string() + ": ", 0), 0u)
            << report.problem;
        EXPECT_EQ(report.placedImgs, 1) << "the run goes on";
        EXPECT_EQ(countLines(s.text, "cannot write " + s.output(kResult).string() + ": "), 1)
            << s.text;
        const std::vector<std::string> lines = splitLines(s.text);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), report.problem);
    }
    EXPECT_EQ(readFile(place / "plain"), "a file");
    EXPECT_FALSE(fs::exists(place / "missing"));
}

TEST(WalkResult, EmptyCatalogueWritesTheMarkedCanvas) {
    Survey s(72, 40);
    s.cap.base.imgWidthDeg = 72;
    s.cap.base.imgHeightDeg = 40;
    const MosaicReport report = s.cap.base.cumdump(150, 100);
    EXPECT_TRUE(report.complete()) << report.problem;
    EXPECT_EQ(s.cap.take(), "");
    EXPECT_EQ(s.outputFiles(), (std::set<std::string>{kResult}));
    EXPECT_TRUE(sameImage(s.result(), markedCanvas(200, 900)));
}

TEST(WalkWholeRun, SmallSurvey) {
    // Window 57.6 x 36. Groups {a, b, c} and {d, e}; s stands alone. Extents 0, 330, 0, 200
    // as in the worked example of the canvas geometry: 700 x 900 pixels.
    Survey s(72, 40);
    s.add("a", 0, 0, 11);
    s.add("b", 40, 0, 12);
    s.add("c", 40, 30, 13);
    s.add("d", 200, 100, 14);
    s.add("e", 240, 100, 15);
    s.add("s", 330, 200, 16);
    std::vector<TilePlacement> placements;
    s.cap.base.context().tileObserver = [&](const TilePlacement& p) { placements.push_back(p); };
    const MosaicReport report = s.run();
    EXPECT_TRUE(report.complete()) << report.problem;
    EXPECT_EQ(report.groups, 2);
    EXPECT_EQ(report.singletons, 1);
    EXPECT_EQ(report.placedImgs, 2);

    const Block spans{{{"330"}, {"200"}}};
    const Block firstSummary{{prefix("ROIS: "), {" PlacedImgs: 1"}, prefix(" tempMatches: ")}};
    const Block lastSummary{{{"ROIS: " + std::to_string(report.rois)},
                             {" PlacedImgs: 2"},
                             {" tempMatches: " + std::to_string(report.tempMatches)}}};
    EXPECT_TRUE(followsFrame(
        s.text, {spans,
                 anchorLines(s, "a", "0", "0", "CV_8UC10", "0", "0", "0", "40"),
                 furtherLines(s, "b", "40", "0", "CV_8UC10", "0", "0"),
                 furtherLines(s, "c", "40", "30", "CV_8UC10", "0", "60"),
                 firstSummary,
                 spans,
                 anchorLines(s, "d", "200", "100", "CV_8UC10", "0", "400", "200", "40"),
                 furtherLines(s, "e", "240", "100", "CV_8UC10", "0", "200"),
                 lastSummary}));

    EXPECT_EQ(s.log("0.log"), record("0", "0", s.json("a")) + record("40", "0", s.json("b")) +
                                  record("40", "30", s.json("c")));
    EXPECT_EQ(s.log("1.log"), record("200", "100", s.json("d")) + record("240", "100", s.json("e")));
    EXPECT_EQ(s.log("singletons.log"), record("330", "200", s.json("s")));
    EXPECT_FALSE(fs::exists(s.output("2.log")));

    // Every position of a group is handled once, in group order; the first is the anchor,
    // the others are looked for in their 3 x 3 tile windows.
    ASSERT_EQ(placements.size(), 5u);
    struct Expected {
        cv::Point2d position;
        int group;
        cv::Point grid;
        cv::Rect window;  // empty for an anchor
    };
    const Expected expected[] = {
        {{0, 0}, 0, {0, 0}, {}},
        {{40, 0}, 0, {80, 0}, {0, 0, 450, 300}},
        {{40, 30}, 0, {80, 60}, {0, 0, 450, 300}},
        {{200, 100}, 1, {400, 200}, {}},
        {{240, 100}, 1, {480, 200}, {330, 100, 450, 300}},
    };
    int warped = 0, templated = 0;
    for (size_t i = 0; i < placements.size(); ++i) {
        const TilePlacement& p = placements[i];
        const Expected& e = expected[i];
        EXPECT_EQ(p.position, e.position) << i;
        EXPECT_EQ(p.groupNumber, e.group) << i;
        EXPECT_EQ(p.grid, e.grid) << i;
        if (e.window.empty()) {
            EXPECT_EQ(p.path, TilePlacement::Path::Anchor) << i;
        } else {
            EXPECT_NE(p.path, TilePlacement::Path::Anchor) << i;
            EXPECT_EQ(p.window, e.window) << i;
        }
        warped += p.path == TilePlacement::Path::Warped;
        templated += p.path == TilePlacement::Path::Template;
    }
    EXPECT_EQ(warped, report.rois);
    EXPECT_EQ(templated, report.tempMatches);
    EXPECT_EQ(report.skipped, 3 - warped - templated);

    const cv::Mat result = s.result();
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result.type(), CV_8UC1);
    EXPECT_EQ(result.size(), cv::Size(900, 700));
    // Outside the windows of blended tiles the canvas holds the anchors and the mark, and
    // nothing else.
    cv::Mat expectedCanvas = markedCanvas(700, 900);
    s.tile("a").copyTo(expectedCanvas(cv::Rect(0, 0, 150, 100)));
    s.tile("d").copyTo(expectedCanvas(cv::Rect(400, 200, 150, 100)));
    cv::Mat outside(700, 900, CV_8UC1, cv::Scalar(255));
    for (const TilePlacement& p : placements)
        if (p.path == TilePlacement::Path::Warped || p.path == TilePlacement::Path::Template)
            outside(p.window).setTo(0);
    cv::Mat blendedOut = result.clone(), expectedOut = expectedCanvas.clone();
    blendedOut.setTo(0, outside == 0);
    expectedOut.setTo(0, outside == 0);
    EXPECT_TRUE(sameImage(blendedOut, expectedOut));
    ASSERT_GT(cv::countNonZero(outside), 900 * 700 / 2) << "the check covers most of the canvas";
}

}  // namespace

namespace {

// An earlier run's outputs that this run does not write again are removed once the
// result is in place: group logs beyond this run's groups (as far as they run on), and
// "AAAAAAA.png" when no tile was warped. "singletons.log" is appended to as ever.
TEST(WalkResult, OutputsOfAnEarlierLargerRunAreRemoved) {
    TempDir out;
    for (const std::string name : {"1.log", "2.log", "5.log", "AAAAAAA.png", "notes.txt"})
        writeFile(out / name, "from an earlier run\n");
    writeFile(out / "singletons.log", "x: 1\ny: 2\nearlier\n");
    Survey s(72, 40, out.path());
    s.add("anchor", 0, 0, 1);
    s.add("missing", 0, 10);  // no snapshot: skipped, so nothing is warped
    s.add("alone", 200, 300, 2);
    const MosaicReport report = s.run();
    ASSERT_TRUE(report.complete()) << report.problem;
    EXPECT_EQ(report.groups, 1);
    EXPECT_EQ(s.outputFiles(), (std::set<std::string>{"0.log", "5.log", "notes.txt", "singletons.log",
                                                      "result0GIOJSDFI.png"}));
    EXPECT_EQ(countLines(s.log("singletons.log"), "earlier"), 1);
    EXPECT_EQ(countLines(s.log("singletons.log"), "x: 200"), 1);
}

}  // namespace
