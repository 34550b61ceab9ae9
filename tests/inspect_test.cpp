// The mosaic's description read back as coverage, gaps, rulers, metadata and a report;
// and `unroll --refine` writing them beside a generated survey's mosaic.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>
#include <json/json.h>
#include <opencv2/imgproc.hpp>

#include "catalogue/catalogue.h"
#include "common/mosaic_format.h"
#include "common/band_output.h"
#include "common/run_files.h"
#include "common/tiff_output.h"
#include "inspect/coverage.h"
#include "inspect/inspection.h"
#include "inspect/mosaic_metadata.h"
#include "inspect/overview.h"
#include "inspect/report.h"
#include "refine/refine.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// A mosaic of one pixel per degree and per unit, whose row r's centre lies at depth
// r + 0.5 and column c's centre at angle c + 0.5.
MosaicDescription unitMosaic(int width, int height, bool fullTurn) {
    MosaicDescription d;
    d.imageFile = kRefinedMosaicFile;
    d.method = "refined";
    d.width = width;
    d.height = height;
    d.pixelsPerUnit = 1;
    d.pixelsPerDegree = 1;
    d.depthFirstRow = 0.5;
    d.depthLastRow = height - 0.5;
    d.azimuthColumn0Deg = 0.5;
    d.fullTurn = fullTurn;
    d.unit = "m";
    return d;
}

SnapshotFootprint footprint(double column, double row, double width, double height, double rollDeg = 0) {
    SnapshotFootprint f;
    f.name = "s.png";
    f.column = column;
    f.row = row;
    f.width = width;
    f.height = height;
    f.rollDeg = rollDeg;
    return f;
}

Json::Value parseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    return root;
}

TEST(Coverage, FootprintsCoverTheirAreaTurnedOrWrappedAndBandsAddUpToTheWhole) {
    struct Case {
        const char* what;
        SnapshotFootprint f;
        bool fullTurn;
        int covered;          // pixels of the mask at 255
        cv::Rect exactly;     // when not empty: the covered pixels are this rectangle
    };
    const Case cases[] = {
        {"upright", footprint(10, 5, 20, 10), false, 200, {10, 5, 20, 10}},
        {"a quarter turn about its centre", footprint(10, 5, 20, 10, 90), false, 200, {16, 0, 10, 20}},
        {"past the right side of a partial arc, clipped", footprint(90, 0, 20, 10), false, 100, {90, 0, 10, 10}},
        {"past the right side of a full turn, continued at the left", footprint(90, 0, 20, 10), true, 200, {}},
        {"at a fractional place", footprint(10.4, 5.6, 20, 10), false, 200, {10, 6, 20, 10}},
    };
    for (const Case& c : cases) {
        MosaicDescription d = unitMosaic(100, 30, c.fullTurn);
        d.footprints = {c.f};
        const cv::Mat mask = coverageRows(d, 0, d.height);
        ASSERT_EQ(mask.size(), cv::Size(100, 30)) << c.what;
        EXPECT_EQ(cv::countNonZero(mask), c.covered) << c.what;
        if (!c.exactly.empty()) {
            EXPECT_EQ(cv::countNonZero(mask(c.exactly)), c.exactly.area()) << c.what;
        }
        if (c.fullTurn) {
            EXPECT_EQ(cv::countNonZero(mask(cv::Rect(0, 0, 10, 10))), 100) << c.what;
            EXPECT_EQ(cv::countNonZero(mask(cv::Rect(90, 0, 10, 10))), 100) << c.what;
        }
    }
    // A turn of 30 degrees keeps the area to within its outline, and bands of any height
    // give the same mask as one call.
    MosaicDescription d = unitMosaic(100, 60, true);
    d.footprints = {footprint(20, 10, 40, 30, 30), footprint(85, 25, 30, 20, -12)};
    const cv::Mat whole = coverageRows(d, 0, d.height);
    MosaicDescription one = d;
    one.footprints = {d.footprints[0]};
    EXPECT_NEAR(cv::countNonZero(coverageRows(one, 0, one.height)), 1200, 40);
    cv::Mat banded;
    for (int first = 0; first < d.height; first += 7) banded.push_back(coverageRows(d, first, 7));
    EXPECT_TRUE(samePixels(whole, banded));
    EXPECT_TRUE(coverageRows(d, 0, 0).empty());
}

TEST(Coverage, GapsAreFoundAtTheirDepthAndAngleAndJoinAcrossTheSeamOfAFullTurn) {
    // Rows 0-39 and 60-99 are covered all round; in rows 40-59 one tile leaves an arc open.
    struct Case {
        const char* what;
        double middleColumn;  // the middle tile, 310 columns wide
        bool fullTurn;
        std::vector<std::vector<double>> gaps;  // depth from, to, angle from, to, span, area
    };
    const Case cases[] = {
        {"an arc in the middle", 150, true, {{40, 60, 100, 150, 50, 1000}}},
        {"across 0 degrees: one gap", 30, true, {{40, 60, 340, 30, 50, 1000}}},
        {"on a partial arc the two sides stay apart", 30, false,
         {{40, 60, 0, 30, 30, 600}, {40, 60, 340, 0, 20, 400}}},
    };
    for (const Case& c : cases) {
        MosaicDescription d = unitMosaic(360, 100, c.fullTurn);
        d.footprints = {footprint(0, 0, 360, 40), footprint(0, 60, 360, 40),
                        footprint(c.middleColumn, 40, 310, 20)};
        CoverageOptions options;
        options.bandRows = 16;  // bands that cut through the gap
        options.intervalUnits = 20;
        const CoverageSummary summary = scanCoverage(d, options);
        ASSERT_EQ(summary.gaps.size(), c.gaps.size()) << c.what << "\n" << gapsCsv(d, summary);
        for (size_t k = 0; k < c.gaps.size(); ++k) {
            const GapExtent e = gapExtent(d, summary.gaps[k]);
            const std::vector<double> got = {e.depthFrom, e.depthTo, e.angleFrom, e.angleTo, e.angleSpan,
                                             static_cast<double>(summary.gaps[k].area)};
            for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.gaps[k][i], 1e-9) << c.what << " " << i;
        }
        // Coverage per interval of 20 units: the open arc shows in the third only.
        ASSERT_EQ(summary.intervals.size(), 5u) << c.what;
        EXPECT_DOUBLE_EQ(summary.intervals[0].depthFrom, 0);
        EXPECT_DOUBLE_EQ(summary.intervals[2].fraction(), 1 - 50.0 / 360) << c.what;
        EXPECT_DOUBLE_EQ(summary.intervals[3].fraction(), 1.0) << c.what;
    }
    // A speck below a tenth of a tile is no gap; the edge of a ragged top is one, and says so.
    MosaicDescription d = unitMosaic(360, 100, true);
    d.footprints = {footprint(0, 0, 200, 100), footprint(202, 0, 158, 100), footprint(199, 50, 5, 50),
                    footprint(300, 0, 60, 100)};
    CoverageSummary summary = scanCoverage(d, {});
    ASSERT_EQ(summary.gaps.size(), 1u) << gapsCsv(d, summary);
    EXPECT_TRUE(summary.gaps[0].top);
    EXPECT_EQ(gapEdges(summary.gaps[0]), "top");
    EXPECT_EQ(summary.gaps[0].area, 100);
}

TEST(Rulers, RowZeroAndTheLastRowLieAtTheirDepthsOnEveryScale) {
    MosaicDescription d = unitMosaic(2700, 3000000, true);
    d.pixelsPerUnit = 6.05;
    d.pixelsPerDegree = 7.5;
    d.depthFirstRow = 999.76;
    d.depthLastRow = d.depthFirstRow + (d.height - 1) / d.pixelsPerUnit;
    d.azimuthColumn0Deg = 10 + 0.5 / 7.5;
    EXPECT_DOUBLE_EQ(depthOfRow(d, 0), d.depthFirstRow);
    EXPECT_NEAR(depthOfRow(d, d.height - 1), d.depthLastRow, 1e-9);
    EXPECT_NEAR(rowOfDepth(d, d.depthLastRow), d.height - 1, 1e-6);
    const cv::Size size = overviewSize(d.width, d.height);
    EXPECT_LE(size.width, kOverviewMostCols);
    EXPECT_LE(size.height, kOverviewMostRows);
    EXPECT_NEAR(overviewRowOfDepth(d, size.height, d.depthFirstRow), 0.5 * size.height / d.height, 1e-9);
    EXPECT_NEAR(overviewRowOfDepth(d, size.height, d.depthLastRow), (d.height - 0.5) * size.height / d.height, 1e-6);
    // The left edge of column 0 is the azimuth offset, 10 degrees; 0 degrees lies 350 on.
    EXPECT_NEAR(overviewColumnOfAzimuth(d, size.width, 10), 0, 1e-9);
    EXPECT_NEAR(overviewColumnOfAzimuth(d, size.width, 0), 350 * 7.5 * size.width / d.width, 1e-6);
    const std::vector<RulerTick> ticks = depthTicks(d, size.height);
    ASSERT_GE(ticks.size(), 10u);
    const double step = ticks[1].value - ticks[0].value;
    EXPECT_DOUBLE_EQ(niceStep(step), step);
    for (const RulerTick& t : ticks) {
        EXPECT_NEAR(std::remainder(t.value, step), 0, 1e-6 * step);
        EXPECT_NEAR(t.position, overviewRowOfDepth(d, size.height, t.value), 1e-9);
        EXPECT_GE(t.position, 0);
        EXPECT_LE(t.position, size.height);
    }
    for (const auto& [span, nice] : std::vector<std::pair<double, double>>{{0.7, 1}, {1, 1}, {1.2, 2}, {3, 5}, {51, 100}})
        EXPECT_DOUBLE_EQ(niceStep(span), nice) << span;
}

TEST(Metadata, MosaicJsonCarriesTheMarkerScalesAndNamesAndTheReportEscapesEveryName) {
    MosaicDescription d = unitMosaic(720, 300, true);
    d.unit = "m \"<b>\"";
    d.snapshots = 12;
    d.depthFirstRow = 1000.25;
    d.depthLastRow = 1299.75;
    d.pyramidFile = "refined_mosaic.tif";
    const Json::Value root = parseJson(mosaicJson(d));
    EXPECT_EQ(root[kMosaicFormatKey].asString(), kMosaicFormat);
    EXPECT_EQ(root["method"].asString(), "refined");
    EXPECT_EQ(root["snapshots"].asInt(), 12);
    EXPECT_DOUBLE_EQ(root["depth"]["first_row"].asDouble(), 1000.25);
    EXPECT_DOUBLE_EQ(root["depth"]["last_row"].asDouble(), 1299.75);
    EXPECT_EQ(root["depth"]["unit"].asString(), d.unit);
    EXPECT_DOUBLE_EQ(root["azimuth"]["column_0_deg"].asDouble(), 0.5);
    EXPECT_TRUE(root["azimuth"]["full_turn"].asBool());
    EXPECT_EQ(root["files"]["mosaic"].asString(), kRefinedMosaicFile);
    EXPECT_EQ(root["files"]["pyramid"].asString(), d.pyramidFile);
    EXPECT_EQ(root["files"]["coverage_mask"].asString(), kCoverageMaskFile);

    EXPECT_EQ(htmlEscape("a<b>&\"c'\n\xff"), "a&lt;b&gt;&amp;&quot;c&#39;\\x0A\\xFF");
    d.imageFile = "<script>x</script>.png";
    const std::string page = reportHtml(d, scanCoverage(d, {}), {}, overviewSize(d.width, d.height));
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;.png"), std::string::npos);
    EXPECT_EQ(page.find("http"), page.find("http://www.w3.org/2000/svg"));  // no fetch but the SVG namespace
    EXPECT_EQ(base64({'M', 'a', 'n', 'M', 'a'}), "TWFuTWE=");
}

TEST(Overview, AMosaicIsReadARowAtATimeIntoBoxAverages) {
    TempDir dir;
    cv::Mat image(40, 60, CV_8UC1);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) image.at<unsigned char>(y, x) = static_cast<unsigned char>((x / 6) * 20 + (y / 8) * 3 + (x + y) % 2);
    std::string why;
    ASSERT_TRUE(writePngWhole((dir / "m.png").string(), image, why)) << why;
    const cv::Mat overview = readPngOverview((dir / "m.png").string(), {10, 5}, why);
    cv::Mat expected;
    cv::resize(image, expected, {10, 5}, 0, 0, cv::INTER_AREA);
    ASSERT_EQ(overview.size(), expected.size()) << why;
    EXPECT_LE(cv::norm(overview, expected, cv::NORM_INF), 1.0);
    EXPECT_TRUE(readPngOverview((dir / "absent.png").string(), {10, 5}, why).empty());
    EXPECT_FALSE(why.empty());

    // From the mosaic's tiled TIFF, grey or colour, the same overview as from its PNG; from
    // the PNG when the TIFF cannot be read.
    cv::Mat colour;
    cv::merge(std::vector<cv::Mat>{image, 255 - image, image / 2}, colour);
    for (const cv::Mat& mosaic : {image, colour}) {
        ASSERT_TRUE(writePngWhole((dir / "m.png").string(), mosaic, why)) << why;
        auto tiff = openTiffPyramidWriter((dir / "m.tif").string(), mosaic.cols, mosaic.rows, mosaic.type(), {}, why);
        ASSERT_TRUE(tiff && tiff->writeRows(mosaic, why) && tiff->finish(why)) << why;
        const cv::Mat fromPng = readPngOverview((dir / "m.png").string(), {10, 5}, why);
        for (const char* pyramid : {"m.tif", "m.png", "absent.tif"}) {
            const cv::Mat read = readMosaicOverview((dir / "m.png").string(), (dir / pyramid).string(), {10, 5}, why);
            ASSERT_EQ(read.type(), fromPng.type()) << pyramid;
            EXPECT_EQ(cv::norm(read, fromPng, cv::NORM_INF), 0) << pyramid;
        }
    }
}

TEST(Inspection, AFaultEndsTheWritingWithOneLineKeepingWhatWasWrittenAndAForeignMosaicJson) {
    const std::string foreign = R"({"depthPos": {"x": 10, "y": 5}, "rectangle": {"w": 40, "h": 30}})";
    MosaicDescription d = unitMosaic(36, 20, true);
    d.footprints = {footprint(0, 0, 36, 20)};
    std::ostringstream out;
    struct Case {
        const char* what;
        const char* inTheWay;              // a file or a directory already there
        std::set<std::string> afterwards;  // the directory's names after the writing
    };
    const std::set<std::string> beforeReport = {kMosaicMetadataFile, kCoverageMaskFile, kCoverageTableFile,
                                                kGapsTableFile, kQualityImageFile, kReportFile};
    const Case cases[] = {
        {"a sidecar named mosaic.json", kMosaicMetadataFile, {kMosaicMetadataFile}},
        {"a directory named report.html", kReportFile, beforeReport},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (std::string(c.inTheWay) == kMosaicMetadataFile) {
            writeFile(dir / c.inTheWay, foreign);
        } else {
            fs::create_directory(dir / c.inTheWay);
            writeFile(dir / c.inTheWay / "x", "x");
        }
        RunContext context;
        context.trace.setOutput(out);
        context.outputDir = dir.path().string();
        out.str("");
        const InspectionReport report = writeInspection(d, context);
        EXPECT_FALSE(report.complete) << c.what;
        EXPECT_EQ(countLines(out.str(), "cannot write"), 1) << c.what << "\n" << out.str();
        EXPECT_EQ(countLines(out.str(), c.inTheWay), 1) << c.what << "\n" << out.str();
        EXPECT_EQ(fileNamesIn(dir.path()), c.afterwards) << c.what;
        if (std::string(c.inTheWay) == kMosaicMetadataFile) {
            EXPECT_EQ(readFile(dir / kMosaicMetadataFile), foreign);
        } else {
            EXPECT_EQ(readGrey(dir / kCoverageMaskFile).size(), cv::Size(36, 20)) << c.what;
            EXPECT_EQ(parseJson(readFile(dir / kMosaicMetadataFile))[kMosaicFormatKey].asString(), kMosaicFormat);
        }
    }

    TempDir dir;
    // Ours is passed over when asked, silently; a foreign one is a sidecar either way.
    Trace quiet(out);
    for (const bool ours : {false, true}) {
        writeFile(dir / kMosaicMetadataFile, ours ? mosaicJson(d) : foreign);
        for (const bool passOver : {false, true}) {
            out.str("");
            CatalogueLoadOptions options;
            options.passOverMosaicMetadata = passOver;
            const LoadedCatalogue loaded = loadCatalogue(dir.path().string(), Catalogue(), quiet, options);
            const bool taken = !(ours && passOver);
            EXPECT_EQ(loaded.catalogue.sidecars.size(), taken ? 1u : 0u) << ours << passOver;
            EXPECT_EQ(countLines(out.str(), "mosaic.json"), 0) << out.str();
        }
    }
}

}  // namespace

namespace {

// The refined run of a small ring whose output directory is its snapshot directory: the
// depths of mosaic.json are the sidecars' (solved within a pixel of the recorded ones), the
// coverage mask is the mosaic's size, and a second run there takes mosaic.json for no sidecar.
TEST(Inspection, RefinedRunDescribesItsMosaicAndASecondRunInTheSameDirectoryIsNotDisturbed) {
    TempDir dir;
    const fs::path survey = dir / "survey";
    ASSERT_TRUE(makeSurvey(survey, "--full-ring --step-x 20 --y-min 1000 --y-max 1030 --step-y 30 "
                                   "--width 400 --height 300 --seed 4"));
    const std::string command = std::string("env -u DISPLAY ") + UNROLL_CLI_BIN +
                                " survey --refine --no-gui --tile 300x225 -o survey --unit m --azimuth-offset 30";
    const CommandResult first = runIn(dir.path(), command);
    ASSERT_EQ(first.status, 0) << first.output;
    const Json::Value root = parseJson(readFile(survey / kMosaicMetadataFile));
    ASSERT_EQ(root[kMosaicFormatKey].asString(), kMosaicFormat);
    const double pxPerUnit = root["depth"]["pixels_per_unit"].asDouble();
    ASSERT_GT(pxPerUnit, 0);
    // Each snapshot's solved depth is the depth of its top row's centre less half a row,
    // and lies within the offset bound (a quarter of the field of view) of its sidecar's.
    const std::map<std::string, SurveyTruth> truth = readTruth(survey / "truth.csv");
    const std::vector<std::vector<std::string>> positions = readCsvRows(survey / kRefinedPositionsFile);
    ASSERT_EQ(positions.size(), truth.size() + 1);
    double fovH = 0, minY = 1e300, maxY = -1e300, minRecorded = 1e300;
    for (size_t k = 1; k < positions.size(); ++k) {
        const std::string& name = positions[k][0];
        const Json::Value sidecar = parseJson(readFile(survey / (name + ".json")));
        fovH = sidecar["rectangle"]["h"].asDouble();
        const double recorded = sidecar["depthPos"]["y"].asDouble();
        const double solved = std::stod(positions[k][5]), row = std::stod(positions[k][7]);
        EXPECT_NEAR(root["depth"]["first_row"].asDouble() + row / pxPerUnit, solved + 0.5 / pxPerUnit, 1e-6);
        EXPECT_NEAR(solved, recorded, 0.25 * fovH) << name;
        minY = std::min(minY, solved);
        maxY = std::max(maxY, solved);
        minRecorded = std::min(minRecorded, recorded);
    }
    EXPECT_NEAR(root["depth"]["first_row"].asDouble(), minY + 0.5 / pxPerUnit, 1e-6);
    EXPECT_NEAR(root["depth"]["first_row"].asDouble(), minRecorded, 0.25 * fovH);
    // The last row: the lowest tile's bottom row, to within the half pixel the rows round by.
    EXPECT_NEAR(root["depth"]["last_row"].asDouble(), maxY + fovH - 0.5 / pxPerUnit, 0.5 / pxPerUnit);
    EXPECT_EQ(root["depth"]["unit"].asString(), "m");
    EXPECT_TRUE(root["azimuth"]["full_turn"].asBool());
    EXPECT_NEAR(root["azimuth"]["column_0_deg"].asDouble(), 30 + 0.5 / root["azimuth"]["pixels_per_degree"].asDouble(),
                1e-9);
    const cv::Mat mosaic = readGrey(survey / kRefinedMosaicFile);
    const cv::Mat mask = readGrey(survey / kCoverageMaskFile);
    ASSERT_EQ(mask.size(), mosaic.size());
    EXPECT_EQ(root["height_px"].asInt(), mosaic.rows);
    // The mask is the mosaic's covered area: the composition's interpolation may reach a
    // pixel past a tile's last sample, no further; and only the ragged top and bottom
    // edges of a ring are open.
    cv::Mat grown;
    cv::dilate(mask, grown, cv::Mat::ones(3, 3, CV_8U));
    EXPECT_EQ(cv::countNonZero((mosaic > 0) & ~grown), 0);
    EXPECT_LT(cv::countNonZero(mask & (mosaic == 0)), mask.total() / 1000);
    const std::vector<std::vector<std::string>> gaps = readCsvRows(survey / kGapsTableFile);
    for (size_t k = 1; k < gaps.size(); ++k) EXPECT_NE(gaps[k].back(), "none");
    EXPECT_FALSE(readGrey(survey / kQualityImageFile).empty());
    EXPECT_NE(readFile(survey / kReportFile).find("data:image/png;base64,"), std::string::npos);

    const CommandResult second = runIn(dir.path(), command);
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(linesStartingWith(second.output, "skipped"), 0) << second.output;
    EXPECT_EQ(countLines(second.output, "done: placed " + std::to_string(truth.size()) + ","), 1) << second.output;
    EXPECT_EQ(readCsvRows(survey / kRefinedPositionsFile).size(), truth.size() + 1);
}

}  // namespace
