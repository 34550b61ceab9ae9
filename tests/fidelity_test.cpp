// The grey-level truth of a generated survey (make_survey --truth-wall) and the score of a
// mosaic against it (score_refine --mosaic): the true wall is what a camera without faults
// sees, a mosaic cut from the truth scores nothing and one misplaced by a pixel a lot, and
// the pixel method's mosaic scores within the noise the generator adds.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "inspect/mosaic_description.h"
#include "inspect/mosaic_metadata.h"
#include "refine/refine.h"
#include "test_support.h"

using namespace unroll;
using namespace testing_support;

namespace {

struct WallPiece {
    cv::Mat levels;
    double firstAngle = 0, firstDepth = 0, ppd = 0, ppu = 0;
    bool fullTurn = false;
};

std::vector<WallPiece> readWall(const fs::path& survey) {
    std::vector<WallPiece> wall;
    const std::vector<std::vector<std::string>> rows = readCsvRows(survey / "truth_wall.csv");
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& r = rows[i];
        wall.push_back({readImage(survey / r.at(0)), std::stod(r.at(1)), std::stod(r.at(2)), std::stod(r.at(3)),
                        std::stod(r.at(4)), r.at(7) == "1"});
        EXPECT_EQ(wall.back().levels.cols, std::stoi(r.at(5)));
        EXPECT_EQ(wall.back().levels.rows, std::stoi(r.at(6)));
    }
    return wall;
}

// The figure `key=` of a score line; NaN when it is missing.
double figure(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? std::nan("") : std::stod(line.substr(at + key.size() + 2));
}

std::string score(const fs::path& survey, const fs::path& positions, const fs::path& mosaicDir, cv::Size tile) {
    const CommandResult r =
        runIn(survey, std::string(UNROLL_SCORE_REFINE_BIN) + " . '" + positions.string() + "' --tile " +
                          std::to_string(tile.width) + "x" + std::to_string(tile.height) + " --mosaic '" +
                          mosaicDir.string() + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

// Every snapshot of a survey without camera faults is the true wall where truth_wall.csv
// puts it: its pixel (c, r) at angle x + (c + 0.5) / ppd and depth y + (r + 0.5) / ppu,
// on an arc and on a ring of two pieces, in grey and in colour.
TEST(TruthWall, IsWhatACameraWithoutFaultsSees) {
    struct Case {
        const char* what;
        std::string flags;
        size_t pieces;
    };
    const std::string faultless = " --width 200 --height 150 --noise 0 --vignette 0 --exposure 0 --truth-wall";
    const Case cases[] = {
        {"an arc, grey", "--x-min 10 --x-max 50 --step-x 20 --y-min 1000 --y-max 1060 --step-y 60 --texture photo",
         1},
        {"a ring at two depths, colour", "--full-ring --step-x 40 --y-min 1000 --y-max 1400 --step-y 400 --colour", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(makeSurvey(dir.path(), c.flags + faultless));
        const std::vector<WallPiece> wall = readWall(dir.path());
        ASSERT_EQ(wall.size(), c.pieces);
        EXPECT_EQ(wall[0].fullTurn, c.pieces == 2);
        for (const auto& [name, t] : readTruth(dir / "truth.csv")) {
            const cv::Mat snap = readImage(dir / (name + ".png"));
            const double ppd = 200 / 40.0, ppu = 150 / 100.0;
            const WallPiece* piece = nullptr;
            for (const WallPiece& p : wall)
                if (t.truePos.y >= p.firstDepth && t.truePos.y < p.firstDepth + p.levels.rows / p.ppu) piece = &p;
            ASSERT_NE(piece, nullptr) << name;
            cv::Mat mx(snap.size(), CV_32F), my(snap.size(), CV_32F);
            for (int r = 0; r < snap.rows; ++r)
                for (int col = 0; col < snap.cols; ++col) {
                    const double angle = t.truePos.x + (col + 0.5) / ppd - piece->firstAngle;
                    mx.at<float>(r, col) = static_cast<float>(std::fmod(angle + 720.0, 360.0) * piece->ppd);
                    my.at<float>(r, col) =
                        static_cast<float>((t.truePos.y + (r + 0.5) / ppu - piece->firstDepth) * piece->ppu);
                }
            cv::Mat seen;
            cv::remap(piece->levels, seen, mx, my, cv::INTER_LINEAR, piece->fullTurn ? cv::BORDER_WRAP : cv::BORDER_CONSTANT);
            cv::Mat diff;
            cv::absdiff(seen, snap, diff);
            EXPECT_LT(cv::mean(diff.reshape(1))[0], 0.3) << name;
        }
    }
}

// A mosaic cut from the true wall with a mosaic.json of its own, and the truth's poses as
// the solved ones (moved as a whole by `shift` in both, which the rigid fit takes out).
struct CutCase {
    const char* what;
    double gain;          // the cut's levels times this, rounded
    double scale;         // the cut's scale against the truth's (area-averaged)
    double offsetPx;      // mosaic.json's column 0 this many of its pixels off the cut
    cv::Point2d shift;    // degrees, units added to the poses and to mosaic.json
    bool faithful;        // scores about 0, or far from it
};

void writeCut(const fs::path& out, const WallPiece& piece, const fs::path& survey, const CutCase& c) {
    fs::create_directories(out);
    const cv::Rect crop(40, 30, piece.levels.cols - 80, piece.levels.rows - 60);
    cv::Mat cut;
    piece.levels(crop).convertTo(cut, -1, c.gain);
    cv::resize(cut, cut, cv::Size(), c.scale, c.scale, cv::INTER_AREA);
    ASSERT_TRUE(cv::imwrite((out / "cut.png").string(), cut));
    ASSERT_TRUE(cv::imwrite((out / kCoverageMaskFile).string(), cv::Mat(cut.size(), CV_8UC1, cv::Scalar(255))));
    MosaicDescription d;
    d.imageFile = "cut.png";
    d.width = cut.cols;
    d.height = cut.rows;
    d.pixelsPerDegree = piece.ppd * c.scale;
    d.pixelsPerUnit = piece.ppu * c.scale;
    // The centre of the cut's first pixel: its corner, the crop's, and half of its pixel.
    d.azimuthColumn0Deg = piece.firstAngle + (crop.x - 0.5) / piece.ppd + (0.5 + c.offsetPx) / d.pixelsPerDegree + c.shift.x;
    d.depthFirstRow = piece.firstDepth + (crop.y - 0.5) / piece.ppu + 0.5 / d.pixelsPerUnit + c.shift.y;
    writeFile(out / "mosaic.json", mosaicJson(d));
    std::ostringstream positions;
    positions.precision(12);
    positions << "name,solved_x,solved_y,roll_deg\n";
    for (const auto& [name, t] : readTruth(survey / "truth.csv"))
        positions << name << ',' << t.truePos.x + c.shift.x << ',' << t.truePos.y + c.shift.y << ',' << t.rollDeg << '\n';
    writeFile(out / "positions.csv", positions.str());
}

TEST(TruthWall, AMosaicCutFromItScoresNothingAndAMisplacedOneALot) {
    TempDir dir;
    const fs::path survey = dir / "survey";
    ASSERT_TRUE(makeSurvey(survey, "--x-min 10 --x-max 50 --step-x 20 --y-min 1000 --y-max 1060 --step-y 60"
                                   " --width 200 --height 150 --texture photo --roll 0.5 --colour --truth-wall"));
    const std::vector<WallPiece> wall = readWall(survey);
    ASSERT_EQ(wall.size(), 1u);
    const CutCase cases[] = {
        {"the truth itself", 1.0, 1.0, 0.0, {0, 0}, true},
        {"darker by a fifth", 0.8, 1.0, 0.0, {0, 0}, true},
        {"at half the scale", 1.0, 0.5, 0.0, {0, 0}, true},
        {"the survey moved as a whole", 1.0, 1.0, 0.0, {1.5, -4.0}, true},
        {"one pixel off", 1.0, 1.0, 1.0, {0, 0}, false},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir / "cut";
        fs::remove_all(out);
        writeCut(out, wall[0], survey, c);
        const std::string line = score(survey, out / "positions.csv", out, {200, 150});
        const double sd = figure(line, "fidelity_sd"), colourSd = figure(line, "colour_sd");
        EXPECT_GT(figure(line, "fidelity_px"), 0.9 * (wall[0].levels.cols - 84) * (wall[0].levels.rows - 64) *
                                                   c.scale * c.scale) << line;
        if (c.faithful) {
            EXPECT_NEAR(figure(line, "fidelity_gain"), c.gain, 0.01) << line;
            EXPECT_NEAR(figure(line, "fidelity_mean"), 0.0, 0.1) << line;
            // What rounding to 8 bits leaves, and for half the scale the truth's own
            // averaging at piece edges.
            EXPECT_LT(sd, c.scale == 1.0 ? 0.5 : 1.0) << line;
            EXPECT_LT(colourSd, c.scale == 1.0 ? 0.5 : 1.0) << line;
        } else {
            EXPECT_GT(sd, 2.5) << line;
            EXPECT_GT(colourSd, 2.5) << line;
        }
    }
}

// The pixel method's mosaic of a small survey with noise, exposure spread and roll: its
// levels stray from the truth by less than the generator's noise as one tile holds it
// (the noise of a snapshot averaged over the snapshot pixels a tile pixel takes), in grey
// and in colour, over all of the mosaic, an arc that holds angle 0 too.
TEST(TruthWall, ThePixelMethodsMosaicIsAsFaithfulAsTheNoiseAllows) {
    constexpr double kNoise = 3.0;
    const std::string flags = " --step-x 20 --y-min 991 --y-max 1051 --step-y 60 --width 400 --height 300"
                              " --texture photo --roll 0.3 --exposure 0.15 --vignette 0 --noise 3 --seed 5"
                              " --truth-wall";
    const cv::Size tile(300, 225);
    const double tileNoise = kNoise * tile.width / 400.0;
    for (const std::string survey : {"--x-min 166 --x-max 206", "--x-min 0 --x-max 40 --colour"}) {
        SCOPED_TRACE(survey);
        TempDir dir;
        ASSERT_TRUE(makeSurvey(dir / "survey", survey + flags));
        const CommandResult run =
            runIn(dir.path(), std::string(UNROLL_CLI_BIN) + " survey --refine --refine-pairs pixels --no-gui -q --tile " +
                                  std::to_string(tile.width) + "x" + std::to_string(tile.height) + " -o out");
        ASSERT_EQ(run.status, 0) << run.output;
        const std::string line = score(dir / "survey", dir / "out" / kRefinedPositionsFile, dir / "out", tile);
        // Every pixel the tiles cover but a rim of two pixels round the covered area.
        const double drawn = cv::countNonZero(readGrey(dir / "out" / kRefinedMosaicFile));
        EXPECT_GT(figure(line, "fidelity_px"), 0.95 * drawn) << line;
        EXPECT_NEAR(figure(line, "fidelity_gain"), 1.0, 0.15) << line;
        EXPECT_LT(std::fabs(figure(line, "fidelity_mean")), 0.25 * tileNoise) << line;
        EXPECT_LT(figure(line, "fidelity_sd"), tileNoise) << line;
        if (survey.find("colour") != std::string::npos) {
            EXPECT_LT(std::fabs(figure(line, "colour_mean")), 0.25 * tileNoise) << line;
            EXPECT_LT(figure(line, "colour_sd"), tileNoise) << line;
        }
    }
}

}  // namespace
