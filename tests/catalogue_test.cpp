// The survey catalogue: ordering, loading, neighbour queries, extents, listings, chart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support.h"

using namespace testing_support;

namespace {

TEST(ComparePoints, OrdersByPositionsRoundedHalfToEven) {
    struct Case {
        cv::Point2d a, b;
        bool less;
    };
    // Pairs are given in both orders where equivalence or asymmetry matters: two points share a
    // place in the catalogue when neither is less than the other.
    const Case cases[] = {
        {{206.5, 0}, {206.0, 0}, false},  // 206.5 rounds to 206: equivalent
        {{206.0, 0}, {206.5, 0}, false},
        {{207.5, 0}, {208.0, 0}, false},  // 207.5 rounds to 208
        {{-0.5, 0}, {0.0, 0}, false},     // -0.5 rounds to 0
        {{10.2, 5}, {9.8, 7}, true},      // same rounded x, then y decides
        {{9.8, 7}, {10.2, 5}, false},
        {{1.0, 100}, {2.0, -100}, true},  // x first
        {{3.0, 1.4}, {3.0, 1.6}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComparePoints()(c.a, c.b), c.less) << c.a << " vs " << c.b;
}

class LoadTest : public ::testing::Test {
protected:
    TempDir dir;
    CapturedBase cap;
    int load() { return cap.base.load(dir.path().string()); }
};

// 400 becomes 40, 360 becomes 0 and -390 becomes -30, while -30 stays negative instead of turning
// into 330. In the sorted result 10.2 comes before 9.8, since both round to 10 and the depths 5
// and 7 decide.
TEST_F(LoadTest, ReducesAnglesModulo360KeepingSignAndSorts) {
    writeSidecar(dir.path(), "a", 400, 3, 10, 20);
    writeSidecar(dir.path(), "b", 360, 2, 10, 20);
    writeSidecar(dir.path(), "c", -30, 1, 10, 20);
    writeSidecar(dir.path(), "d", -390, 7, 10, 20);
    writeSidecar(dir.path(), "e", 10.2, 5, 10, 20);
    writeSidecar(dir.path(), "f", 9.8, 7, 10, 20);
    ASSERT_EQ(load(), 0);
    const std::vector<cv::Point2d> expected = {
        {-30, 1}, {-30, 7}, {0, 2}, {10.2, 5}, {9.8, 7}, {40, 3}};
    EXPECT_EQ(cap.base.points, expected);
    EXPECT_EQ(countLines(cap.take(), "ZOTH IM GONNA DIVIDE AAAAAAAH FUCK "), 6);
}

// Both positions round to (10, 5). The list of points keeps the two, but the map has room for one
// entry: the first insertion fixes its key and the later assignment replaces only its path.
TEST_F(LoadTest, CoincidingPositionsKeepFirstKeyAndLastPath) {
    writeSidecar(dir.path(), "p", 10.2, 5, 10, 20);
    writeSidecar(dir.path(), "q", 9.8, 5.4, 11, 21);
    ASSERT_EQ(load(), 0);
    // A directory is listed in no guaranteed order, so the expectations follow the order found
    // here and not the file names.
    const auto order = listingOrder(dir.path());
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(cap.base.points.size(), 2u);
    ASSERT_EQ(cap.base.paths.size(), 1u);
    const bool pFirst = order[0].filename() == "p.json";
    const auto& entry = *cap.base.paths.begin();
    EXPECT_EQ(entry.first, pFirst ? cv::Point2d(10.2, 5) : cv::Point2d(9.8, 5.4));
    EXPECT_EQ(entry.second, order[1].string());
    // The field of view is that of the sidecar listed last.
    EXPECT_EQ(cap.base.imgWidthDeg, pFirst ? 11 : 10);
    EXPECT_EQ(cap.base.imgHeightDeg, pFirst ? 21 : 20);
}

TEST_F(LoadTest, TakesOnlyCanonicalPathsEndingInJson) {
    const fs::path good = writeSidecar(dir.path(), "good", 1, 2, 3, 4);
    writeFile(dir / "a.json.bak", "{}");
    // The ending is compared with its case, so this name is passed over.
    writeFile(dir / "a.JSON", "{}");
    writeFile(dir / "snap.png", "not read");
    fs::create_directory(dir / "sub");
    writeSidecar(dir / "sub", "nested", 50, 50, 3, 4);  // not recursive
    // A link named .json to a .json target is taken under the target's path; a link
    // named .json to another name is not, and a line says so.
    const fs::path target = writeSidecar(dir / "sub", "target", 20, 30, 3, 4);
    fs::create_symlink(target, dir / "link.json");
    // The content is a readable sidecar, so that following the link by mistake would show as an
    // extra point at (70, 80).
    writeFile(dir / "other.txt", "{\"depthPos\": {\"x\": 70, \"y\": 80}}");
    fs::create_symlink(dir / "other.txt", dir / "textlink.json");
    ASSERT_EQ(load(), 0);
    const std::vector<cv::Point2d> expected = {{1, 2}, {20, 30}};
    EXPECT_EQ(cap.base.points, expected);
    EXPECT_EQ(cap.base.paths[cv::Point2d(1, 2)], good.string());
    EXPECT_EQ(cap.base.paths[cv::Point2d(20, 30)], target.string());
    const std::string printed = cap.take();
    // Only the link is reported; files whose own names do not end in .json are passed over without
    // a line.
    EXPECT_EQ(countLines(printed, "skipped"), 1) << printed;
    EXPECT_EQ(countLines(printed, "skipped sidecar " + (dir / "textlink.json").string() +
                                      ": is a link to " + (dir / "other.txt").string()),
              1)
        << printed;
}

TEST_F(LoadTest, AbsentKeysReadAsZero) {
    writeFile(dir / "nopos.json", "{\"rectangle\": {\"w\": 5, \"h\": 6}}");
    ASSERT_EQ(load(), 0);
    // Without "depthPos" the sidecar is still loaded, and its point lands at the origin.
    EXPECT_EQ(cap.base.points, std::vector<cv::Point2d>{cv::Point2d(0, 0)});
    EXPECT_EQ(cap.base.imgWidthDeg, 5);
    EXPECT_EQ(cap.base.imgHeightDeg, 6);

    TempDir second;
    writeFile(second / "norect.json", "{\"depthPos\": {\"x\": 5, \"y\": 6}, \"extra\": [1]}");
    ASSERT_EQ(cap.base.load(second.path().string()), 0);
    EXPECT_EQ(cap.base.points.size(), 2u);  // a second load appends
    // The field of view is overwritten by the second load, not kept from the first: a missing
    // "rectangle" turns 5 by 6 into 0 by 0.
    EXPECT_EQ(cap.base.imgWidthDeg, 0);
    EXPECT_EQ(cap.base.imgHeightDeg, 0);
}

// Each kind of bad sidecar must cost one line and nothing else: no point, no change to the field
// of view and no failed load, as long as one good sidecar remains.
TEST_F(LoadTest, BadSidecarsAreSkippedWithOneLineEachAndTheRestLoads) {
    struct Case {
        const char* name;
        const char* content;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", "", "is not valid JSON"},
        {"garbage", "\x01\x02\xff\xfe binary", "is not valid JSON"},
        {"truncated", "{\"depthPos\": {\"x\": 1", "is not valid JSON"},
        {"rootarray", "[1, 2]", "is not a JSON object"},
        {"rootnumber", "12", "is not a JSON object"},
        {"posstring", "{\"depthPos\": \"here\"}", "\"depthPos\" is not an object"},
        {"rectarray", "{\"rectangle\": [1]}", "\"rectangle\" is not an object"},
        {"xstring", "{\"depthPos\": {\"x\": \"1\", \"y\": 2}}", "\"depthPos\" / \"x\" is not a number"},
        {"yarray", "{\"depthPos\": {\"x\": 1, \"y\": [2]}}", "\"depthPos\" / \"y\" is not a number"},
        {"wobject", "{\"rectangle\": {\"w\": {}, \"h\": 2}}", "\"rectangle\" / \"w\" is not a number"},
        {"hbool", "{\"rectangle\": {\"w\": 1, \"h\": true}}", "\"rectangle\" / \"h\" is not a number"},
    };
    for (const Case& c : cases) writeFile(dir / (std::string(c.name) + ".json"), c.content);
    // The folder and the dangling link carry the .json ending, so they get past the choice by name
    // and have to be caught by the checks on the file itself.
    fs::create_directory(dir / "folder.json");
    fs::create_symlink(dir / "nowhere.json", dir / "dangling.json");
    writeSidecar(dir.path(), "good", 12, 34, 40, 100);

    ASSERT_EQ(load(), 0);
    EXPECT_EQ(cap.base.points, std::vector<cv::Point2d>{cv::Point2d(12, 34)});
    // Rejected sidecars such as "hbool", with its valid width of 1, leave the width of the good
    // one in place wherever they come in the listing.
    EXPECT_EQ(cap.base.imgWidthDeg, 40);
    const std::string out = cap.take();
    for (const Case& c : cases) {
        const std::string line =
            "skipped sidecar " + (dir / (std::string(c.name) + ".json")).string() + ": " + c.reason;
        EXPECT_EQ(countLines(out, line), 1) << c.name << "\n" << out;
    }
    EXPECT_EQ(countLines(out, (dir / "folder.json").string() + ": is not a regular file"), 1);
    EXPECT_EQ(countLines(out, (dir / "dangling.json").string() + ": cannot be resolved"), 1);
    // The 11 cases, the folder and the dangling link.
    EXPECT_EQ(countLines(out, "skipped sidecar"), 13);
    EXPECT_EQ(countLines(out, "ZOTH"), 1);
}

TEST_F(LoadTest, NothingToLoadOrNoDirectoryGivesMinusOne) {
    writeFile(dir / "snap.png", "x");
    EXPECT_EQ(load(), -1);
    // The whole output is compared, so the picture file must not cause a line of its own.
    EXPECT_EQ(cap.take(), "No points detected, check path \n");

    EXPECT_EQ(cap.base.load((dir / "missing").string()), -1);
    const std::string out = cap.take();
    EXPECT_EQ(countLines(out, "cannot list snapshot directory " + (dir / "missing").string()), 1);
    EXPECT_EQ(countLines(out, "\n"), 0) << "one line only";
    EXPECT_EQ(cap.base.imgWidthDeg, 0);
    EXPECT_TRUE(cap.base.paths.empty());
}

// Around (50, 500), with a width of 10 and a height of 100, a difference of 7.9 in x is inside and
// 8 is outside; in y 89.9 is inside and 90 is outside. (58, 500) and (50, 590) each miss on one
// axis alone, so both axes must pass.
TEST(Neighbours, WindowIsStrictAndUsesHeightForYAndWidthForX) {
    PointBase base;
    base.imgWidthDeg = 10;
    base.imgHeightDeg = 100;
    base.neighbours = {{1, 1}};
    base.points = {{57.9, 589.9}, {58, 500}, {50, 590}, {42.1, 410.1}, {50, 500}, {359, 500},
                   {49, 580}};
    const auto moved = base.getAdjacents({50, 500});
    const std::vector<cv::Point2d> expectedMoved = {{57.9, 589.9}, {42.1, 410.1}, {50, 500}, {49, 580}};
    EXPECT_EQ(moved, expectedMoved);
    // Moved points are appended behind the neighbours already there, in the order they had in the
    // list of points; the return value holds just those of this call.
    const std::vector<cv::Point2d> expectedNeighbours = {{1, 1}, {57.9, 589.9}, {42.1, 410.1}, {50, 500}, {49, 580}};
    EXPECT_EQ(base.neighbours, expectedNeighbours);
    const std::vector<cv::Point2d> expectedKept = {{58, 500}, {50, 590}, {359, 500}};
    EXPECT_EQ(base.points, expectedKept);
    // The same query finds nothing the second time, because its matches have left the list of
    // points.
    EXPECT_TRUE(base.getAdjacents({50, 500}).empty());
}

// -1 and 359 are the same direction on the circle, so a difference taken modulo 360 would move
// both points.
TEST(Neighbours, PlainDifferencesWithoutWrapAtTheTurn) {
    PointBase base;
    base.imgWidthDeg = 40;
    base.imgHeightDeg = 10;
    base.points = {{359, 0}, {-1, 0}};
    const auto moved = base.getAdjacents({1, 0});  // 358 apart from 359, 2 from -1
    EXPECT_EQ(moved, std::vector<cv::Point2d>{cv::Point2d(-1, 0)});
    EXPECT_EQ(base.points, std::vector<cv::Point2d>{cv::Point2d(359, 0)});
}

TEST(Neighbours, NonPositiveFieldOfViewMovesNothing) {
    for (auto fov : {std::pair<double, double>{0, 10}, {10, 0}, {-5, 10}, {10, -5}}) {
        PointBase base;
        base.imgWidthDeg = fov.first;
        base.imgHeightDeg = fov.second;
        // The point lies exactly on the centre of the query, so even a difference of zero must
        // fail when either side of the window is zero or negative.
        base.points = {{5, 5}};
        EXPECT_TRUE(base.getAdjacents({5, 5}).empty());
        EXPECT_EQ(base.points.size(), 1u);
    }
}

// The extents are least x, greatest x, least y, greatest y, and start from 999, 0, 900000, 0.
// Points can only push them outwards: with x of -30 and -10 the greatest stays 0, and with x of
// 1000 and 2000 the least stays 999.
TEST(Extents, StartValuesTakePart) {
    struct Case {
        std::vector<cv::Point2d> points;
        std::vector<double> extents;
    };
    const Case cases[] = {
        {{}, {999, 0, 900000, 0}},
        {{{12, 340}}, {12, 12, 340, 340}},
        {{{-30, 5}, {-10, 7}}, {-30, 0, 5, 7}},
        {{{1000, 950000}, {2000, 960000}}, {999, 2000, 900000, 960000}},
    };
    for (const Case& c : cases) {
        PointBase base;
        base.points = c.points;
        EXPECT_EQ(base.getEdgeValues(), c.extents);
        EXPECT_EQ(base.points, c.points);
    }
}

// Mode 1 lists the points in stored order, mode 0 the map in key order, so /s/b.json comes first
// although it was added last. Numbers have the stream's default six significant digits, hence
// 1e+06 and 0.333333.
TEST(Listings, BothModesByteForByte) {
    CapturedBase cap;
    cap.base.points = {{0.25, 1051}, {206.5, 1e6}, {1.0 / 3, 2}};
    cap.base.paths[cv::Point2d(206.4, 1051)] = "/s/a.json";
    cap.base.paths[cv::Point2d(1.0 / 3, 2)] = "/s/b.json";
    cap.base.printPoints(1);
    EXPECT_EQ(cap.take(),
              "point 0\nx: 0.25\ny: 1051\n"
              "point 1\nx: 206.5\ny: 1e+06\n"
              "point 2\nx: 0.333333\ny: 2\n");
    cap.base.printPoints(0);
    EXPECT_EQ(cap.take(),
              "path: /s/b.json; \nx: 0.333333; \ny: 2; \n"
              "path: /s/a.json; \nx: 206.4; \ny: 1051; \n");
    // Other modes print nothing; take() has already handed over the earlier output, so an empty
    // string is what remains.
    cap.base.printPoints(2);
    cap.base.printPoints(-1);
    EXPECT_EQ(cap.take(), "");
}

// 206.5 and 205.6 both round to 206 and find the entry stored under 206.4. 566.5 is one turn
// further on but is looked up as 566, so it misses, and each miss leaves an entry with an empty
// path.
TEST(Listings, GetPathRoundsWithoutReducingAndAMissAddsAnEntry) {
    CapturedBase cap;
    cap.base.paths[cv::Point2d(206.4, 1051)] = "/s/a.json";
    EXPECT_EQ(cap.base.getPath(206.5, 1051), "/s/a.json");
    EXPECT_EQ(cap.base.getPath(205.6, 1050.6), "/s/a.json");
    EXPECT_EQ(cap.base.paths.size(), 1u);
    EXPECT_EQ(cap.base.getPath(566.5, 1051), "");
    EXPECT_EQ(cap.base.getPath(207, 1051), "");
    EXPECT_EQ(cap.base.paths.size(), 3u);
    // The key is matched by its rounded value here too; what is left is the stored entry and the
    // one that the miss at 207 added.
    cap.base.paths.erase(cv::Point2d(566.5, 1051));
    cap.base.printPoints(0);
    EXPECT_EQ(cap.take(), "path: /s/a.json; \nx: 206.4; \ny: 1051; \npath: ; \nx: 207; \ny: 1051; \n");
}

// x is used as the column and a tenth of y as the row, both rounded half to even: (12.5, 45) is
// drawn at column 12, row 4.
TEST(Chart, DrawsBlueCirclesAtRoundedPositionsAndWaitsForAKey) {
    CapturedBase cap;
    cap.base.points = {{200, 990}, {12.5, 45}, {100, 13000}};
    cap.base.showPointImg();
    ASSERT_EQ(cap.record->shownWindows(), std::vector<std::string>{"Location of Images"});
    EXPECT_EQ(cap.record->keyWaits(), 1);
    // The wait comes after the window is shown, and a delay of 0 means waiting for a key without a
    // time limit.
    EXPECT_EQ(cap.record->events.back().delayMs, 0);
    const cv::Mat chart = cap.record->lastImage("Location of Images");
    ASSERT_EQ(chart.type(), CV_8UC3);
    ASSERT_EQ(chart.size(), cv::Size(360, 1200));
    // Rings of radius 3 around column 200, row 99 and column 12, row 4 (4.5 rounds to 4);
    // y = 13000 lies far below the chart and draws nothing.
    cv::Mat expected(1200, 360, CV_8UC3, cv::Scalar::all(0));
    cv::circle(expected, {200, 99}, 3, cv::Scalar(255, 0, 0), 3, cv::LINE_8);
    cv::circle(expected, {12, 4}, 3, cv::Scalar(255, 0, 0), 3, cv::LINE_8);
    EXPECT_EQ(cv::norm(chart, expected, cv::NORM_INF), 0);
    // Column 203 is the centre column plus the radius, so this pixel lies on the ring. It checks
    // the colour, blue first in BGR, and the row and column order without relying on the drawn
    // comparison.
    EXPECT_EQ(chart.at<cv::Vec3b>(99, 203), cv::Vec3b(255, 0, 0));
}

TEST(Chart, EmptyCatalogueShowsABlackChart) {
    CapturedBase cap;
    cap.base.showPointImg();
    // countNonZero takes a single channel, so the three colour channels are first laid out as one.
    EXPECT_EQ(cv::countNonZero(cap.record->lastImage("Location of Images").reshape(1)), 0);
    EXPECT_EQ(cap.record->keyWaits(), 1);
}

}  // namespace
