// The fixed program end to end, run as a process without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <json/json.h>

#include "test_support.h"

using namespace testing_support;

namespace {

// A working directory with a survey at ../155/2022-11-15_07-18-56/snapshots/.
struct EntryFixture {
    // Members are initialised in the order they are declared, so root must stay ahead of run and
    // snapshots, which are built from it.
    TempDir root;
    fs::path run = root / "run";
    fs::path snapshots = root / kSnapshotDir;
    // Only the working directory is made here; a test that does not call generate creates the
    // snapshot folder itself.
    EntryFixture() { fs::create_directories(run); }

    // Must return void, because ASSERT_TRUE leaves the function with a plain return.
    void generate(const std::string& flags) { ASSERT_TRUE(makeSurvey(snapshots, flags)); }
    CommandResult runEntry(const std::string& environment = "env -u DISPLAY") {
        return runFixedProgram(run, environment);
    }
};

// The catalogue part of the expected output, made from the sidecars themselves.
std::string expectedCatalogueOutput(const fs::path& dir) {
    // Sidecars whose positions compare equal share one entry, and the last in listing order wins.
    // The map cannot be const: the lookup further down uses operator[], which would insert an
    // empty path if nothing matched.
    std::map<cv::Point2d, std::string, ComparePoints> paths;
    std::ostringstream out;
    double w = 0, h = 0;
    for (const fs::path& entry : listingOrder(dir)) {
        if (entry.extension() != ".json") continue;
        Json::Value root;
        std::istringstream(readFile(entry)) >> root;
        // Whole turns are taken off x, so 366 becomes 6; fmod keeps the sign of a negative x.
        const cv::Point2d p(std::fmod(root["depthPos"]["x"].asDouble(), 360.0),
                            root["depthPos"]["y"].asDouble());
        paths[p] = fs::canonical(entry).string();
        // Overwritten by each sidecar, so the size printed at the end is that of the last one
        // listed.
        w = root["rectangle"]["w"].asDouble();
        h = root["rectangle"]["h"].asDouble();
        out << "ZOTH IM GONNA DIVIDE AAAAAAAH FUCK \n";
    }
    for (const auto& entry : paths)
        out << "path: " << entry.second << "; \nx: " << entry.first.x << "; \ny: " << entry.first.y
            << "; \n";
    // The lookup comes after the listing.
    out << paths[cv::Point2d(206.5, 1051)] << "\n";
    out << "IMG HEIGHT:" << h << "\nIMG WIDTH DEG:" << w << "\n";
    return out.str();
}

TEST(Entry, RunsHeadlessAndPrintsTheCatalogueByteForByte) {
    EntryFixture f;
    // Snapshots too far apart to be neighbours: every one is a singleton, so the
    // assembly prints nothing and only logs them.
    f.generate("--step-x 40 --step-y 100 --y-min 1051 --y-max 1151 --pos-error 0.2");
    const CommandResult result = f.runEntry();
    EXPECT_EQ(result.status, 0);
    const std::string expected = expectedCatalogueOutput(f.snapshots);
    EXPECT_EQ(result.output, expected);
    // The looked-up snapshot is the one at (206, 1051).
    EXPECT_NE(expected.find("snap_"), std::string::npos);
    // Six snapshots are listed once each, and the path looked up adds one more line.
    EXPECT_EQ(countLines(result.output, "/snapshots/snap_"), 6 + 1);
    EXPECT_TRUE(fs::exists(f.run / "result0GIOJSDFI.png"));
    EXPECT_EQ(countLines(readFile(f.run / "singletons.log"), ".json"), 6);
}

TEST(Entry, ADisplayThatCannotBeReachedIsTreatedAsNone) {
    EntryFixture f;
    f.generate("--step-x 40 --step-y 100 --y-min 1051 --y-max 1051 --x-max 206");
    // Names under .invalid are reserved and never resolve, so connecting to this display fails on
    // any machine.
    const CommandResult result = f.runEntry("DISPLAY=unreachable.invalid:77");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, expectedCatalogueOutput(f.snapshots));
}

TEST(Entry, StopsWithFailureWhenNothingIsCatalogued) {
    EntryFixture f;
    fs::create_directories(f.snapshots);
    // The folder exists and is not empty, so the failure comes from the lack of sidecars, not from
    // a missing path.
    writeFile(f.snapshots / "notes.txt", "no sidecars here");
    const CommandResult result = f.runEntry();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "No points detected, check path \n");
    EXPECT_FALSE(fs::exists(f.run / "result0GIOJSDFI.png"));
}

TEST(Entry, FieldOfViewOfZeroStopsBeforeTheCanvas) {
    EntryFixture f;
    fs::create_directories(f.snapshots);
    // The sidecar has a position but no rectangle, so it is catalogued and the run gets as far as
    // the field of view, which comes out as 0 x 0.
    writeFile(f.snapshots / "a.json", "{\"depthPos\": {\"x\": 206, \"y\": 1051}}");
    const CommandResult result = f.runEntry();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(countLines(result.output, "cannot assemble the mosaic: field of view 0 x 0"), 1);
    EXPECT_FALSE(fs::exists(f.run / "result0GIOJSDFI.png"));
}

}  // namespace
