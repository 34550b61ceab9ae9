// The survey generator's camera faults and wall options, held to its own truth.csv:
// the columns it writes, the roll's direction, the photometric model, colour, faded
// patches, and determinism from the seed.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "test_support.h"

namespace testing_support {
namespace {

// Small snapshots without sensor noise or vignetting, so that two surveys of one wall
// can be compared pixel by pixel.
const std::string kClean = "--width 200 --height 150 --noise 0 --vignette 0 --exposure 0";

// truth.csv as columns named by its header.
std::map<std::string, std::vector<double>> truthColumns(const fs::path& csv) {
    // Values keep the file's row order, so index i in each column belongs to the same snapshot.
    // Cells are read with at(), so a row shorter than the header throws instead of shifting values
    // between columns.
    const std::vector<std::vector<std::string>> rows = readCsvRows(csv);
    std::map<std::string, std::vector<double>> columns;
    // Without a header row the loops below would read rows[0] of an empty vector.
    if (rows.empty()) return columns;
    // Row 0 is the header and column 0 the snapshot's name, which std::stod would throw on; both
    // loops therefore start at 1.
    for (size_t i = 1; i < rows.size(); ++i)
        for (size_t k = 1; k < rows[0].size(); ++k) columns[rows[0][k]].push_back(std::stod(rows[i].at(k)));
    return columns;
}

// Changes only the depth: channels and level scale (0 to 255) stay as they are. Subtracting 8-bit
// images would cut negative differences to 0, so the comparisons below go through here first.
cv::Mat asFloat(const cv::Mat& image) {
    cv::Mat f;
    image.convertTo(f, CV_32F);
    return f;
}

// The middle half of an image in each direction.
cv::Mat centre(const cv::Mat& image) {
    // This is a view into the caller's pixels, not a copy. For 200 x 150 it is the rectangle at
    // (50, 37) of size 100 x 75, which keeps clear of the black corners that turned() leaves.
    return image(cv::Rect(image.cols / 4, image.rows / 4, image.cols / 2, image.rows / 2));
}

// The normalised correlation of the detail of two images of one size: band-passed so
// that the wall's broad shading does not hide a misalignment of a pixel or two.
double correlation(const cv::Mat& a, const cv::Mat& b) {
    // Blurs with sigma 1 and 4 are subtracted, which drops both pixel-level grain and broad
    // shading. The explicit cv::Mat evaluates the difference here; without it the lambda would
    // return an unevaluated matrix expression.
    auto band = [](const cv::Mat& m) {
        cv::Mat fine, coarse;
        cv::GaussianBlur(asFloat(m), fine, cv::Size(0, 0), 1.0);
        cv::GaussianBlur(asFloat(m), coarse, cv::Size(0, 0), 4.0);
        return cv::Mat(fine - coarse);
    };
    cv::Mat score;
    // With image and template of one size there is a single position to score, so the result is 1
    // x 1. The method subtracts each mean and divides by the norms, so a change of brightness or
    // contrast does not lower the score; 1 is a perfect match.
    cv::matchTemplate(band(a), band(b), score, cv::TM_CCOEFF_NORMED);
    return score.at<float>(0, 0);
}

// `image` turned by `deg` degrees counter-clockwise on screen about its centre pixel.
cv::Mat turned(const cv::Mat& image, double deg) {
    // Pixel centres lie at whole coordinates, so the middle of 200 x 150 is (99.5, 74.5). Using
    // cols / 2 would add a shift of up to a pixel to the turn.
    const cv::Point2f c((image.cols - 1) * 0.5f, (image.rows - 1) * 0.5f);
    cv::Mat out;
    // Positive angles are counter-clockwise in getRotationMatrix2D. Places whose source lies
    // outside the image become 0.
    cv::warpAffine(image, out, cv::getRotationMatrix2D(c, deg, 1.0), image.size(), cv::INTER_LINEAR);
    return out;
}

// The standard deviation of the fine detail (the image minus its blur) in each
// `block` x `block` square of a grey image, row by row.
std::vector<double> detailPerBlock(const cv::Mat& grey, int block) {
    // The blur runs over the whole image before it is cut into blocks, so inner block edges add no
    // border effects to the deviation.
    cv::Mat f = asFloat(grey), smooth;
    cv::GaussianBlur(f, smooth, cv::Size(0, 0), 2.0);
    const cv::Mat detail = f - smooth;
    std::vector<double> out;
    // Only whole blocks count: 200 x 150 with blocks of 10 gives 15 rows of 20, 300 values, and
    // any narrower strip at the right or bottom is dropped.
    for (int r = 0; r + block <= grey.rows; r += block)
        for (int c = 0; c + block <= grey.cols; c += block) {
            cv::Scalar mean, sd;
            cv::meanStdDev(detail(cv::Rect(c, r, block, block)), mean, sd);
            out.push_back(sd[0]);
        }
    return out;
}

// roll, exposure and gamma are half-widths, about 0 for the roll and about 1 for gain and gamma:
// gamma 0.2 admits exponents from 0.8 to 1.2. The blur has its two ends given outright.
struct FaultCase {
    std::string flags;
    double roll, exposure, gamma, blurMin, blurMax;
};

TEST(Generator, TruthGainsEachSnapshotsRollGainGammaAndBlurWithinTheAskedRanges) {
    // The second case also holds ranges of no width, exposure 0 and blur 2,2: there the bounds pin
    // the value and the spread check asks for nothing.
    const FaultCase cases[] = {
        {"--roll 3 --gamma 0.2 --exposure 0.1 --blur 0.5,1.5", 3, 0.1, 0.2, 0.5, 1.5},
        {"--roll 20 --gamma 0.5 --exposure 0 --blur 2,2", 20, 0, 0.5, 2, 2},
    };
    for (const FaultCase& k : cases) {
        SCOPED_TRACE(k.flags);
        TempDir dir;
        ASSERT_TRUE(makeSurvey(dir.path(), "--width 200 --height 150 " + k.flags));
        const std::vector<std::vector<std::string>> rows = readCsvRows(dir / "truth.csv");
        ASSERT_EQ(rows.size(), 16u);
        EXPECT_EQ(rows[0], (std::vector<std::string>{"name", "true_x", "true_y", "recorded_x", "recorded_y",
                                                     "roll_deg", "gain", "gamma", "blur_sigma"}));
        std::map<std::string, std::vector<double>> columns = truthColumns(dir / "truth.csv");
        const struct {
            const char* name;
            double lo, hi;
        } ranges[] = {{"roll_deg", -k.roll, k.roll},
                      {"gain", 1 - k.exposure, 1 + k.exposure},
                      {"gamma", 1 - k.gamma, 1 + k.gamma},
                      {"blur_sigma", k.blurMin, k.blurMax}};
        for (const auto& range : ranges) {
            SCOPED_TRACE(range.name);
            // operator[] makes an empty column for a name the header lacks, which the size check
            // then reports; it also keeps minmax_element from returning an end iterator that must
            // not be dereferenced.
            const std::vector<double>& v = columns[range.name];
            ASSERT_EQ(v.size(), 15u);
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            // The slack covers the rounding of the printed figures.
            EXPECT_GE(*lo, range.lo - 1e-6);
            EXPECT_LE(*hi, range.hi + 1e-6);
            // Drawn over the range, not a fixed value.
            EXPECT_GE(*hi - *lo, 0.4 * (range.hi - range.lo));
        }
        // Ties readTruth's rollDeg to column 5, since the roll test below relies on that reader.
        const std::map<std::string, SurveyTruth> truth = readTruth(dir / "truth.csv");
        for (size_t i = 1; i < rows.size(); ++i)
            EXPECT_DOUBLE_EQ(truth.at(rows[i][0]).rollDeg, std::stod(rows[i][5])) << rows[i][0];
    }
}

TEST(Generator, RollTurnsThePictureCounterClockwiseAboutItsCentreByTheTruthsAngle) {
    TempDir dir;
    ASSERT_TRUE(makeSurvey(dir / "rolled", kClean + " --roll 4"));
    ASSERT_TRUE(makeSurvey(dir / "level", kClean));
    const std::map<std::string, SurveyTruth> rolled = readTruth(dir / "rolled" / "truth.csv");
    const std::map<std::string, SurveyTruth> level = readTruth(dir / "level" / "truth.csv");
    ASSERT_EQ(rolled.size(), 15u);
    int clearlyTurned = 0;
    for (const auto& [name, t] : rolled) {
        SCOPED_TRACE(name + " roll " + std::to_string(t.rollDeg));
        // Asking for roll must not move the snapshots; otherwise the two pictures would show
        // different parts of the wall and could not be compared.
        EXPECT_EQ(t.truePos, level.at(name).truePos);
        const cv::Mat image = readGrey(dir / "rolled" / (name + ".png"));
        const cv::Mat unrolled = readGrey(dir / "level" / (name + ".png"));
        const double back = correlation(centre(turned(image, -t.rollDeg)), centre(unrolled));
        EXPECT_GT(back, 0.99);
        // At 1.5 degrees the far corner of the compared centre, 62.5 pixels out, moves by only
        // about 1.6 pixels, too little for a wrong turn to stand out.
        if (std::fabs(t.rollDeg) < 1.5) continue;
        ++clearlyTurned;
        // Undoing the opposite turn, or none, matches clearly worse.
        EXPECT_LT(correlation(centre(turned(image, t.rollDeg)), centre(unrolled)), back - 0.1);
        // Leaving the roll in is off by the angle once, turning the wrong way by twice the angle,
        // hence the smaller margin here.
        EXPECT_LT(correlation(centre(image), centre(unrolled)), back - 0.05);
    }
    // Keeps the skip above from emptying the test: a third of the snapshots must have been
    // compared both ways.
    EXPECT_GE(clearlyTurned, 5);
}

TEST(Generator, GainGammaAndBlurActOnTheWallAsTheTruthSays) {
    TempDir dir;
    ASSERT_TRUE(makeSurvey(dir / "plain", kClean));
    ASSERT_TRUE(makeSurvey(dir / "faulty", kClean + " --exposure 0.15 --gamma 0.3 --blur 0.5,1.5"));
    const std::vector<std::vector<std::string>> rows = readCsvRows(dir / "faulty" / "truth.csv");
    ASSERT_EQ(rows.size(), 16u);
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::string& name = rows[i][0];
        const double gain = std::stod(rows[i].at(6)), gamma = std::stod(rows[i].at(7));
        const double sigma = std::stod(rows[i].at(8));
        SCOPED_TRACE(name);
        const cv::Mat plain = asFloat(readGrey(dir / "plain" / (name + ".png")));
        const cv::Mat faulty = asFloat(readGrey(dir / "faulty" / (name + ".png")));
        ASSERT_FALSE(plain.empty());
        ASSERT_EQ(faulty.size(), plain.size());
        // 255 (gain * blurred / 255)^gamma, away from the border and from saturation.
        cv::Mat blurred;
        cv::GaussianBlur(plain, blurred, cv::Size(0, 0), sigma);
        double sum = 0;
        int n = 0;
        // The rim is 12 pixels, eight times the largest sigma of 1.5, because blurring the
        // snapshot here has to invent pixels beyond its edge.
        for (int r = 12; r < plain.rows - 12; ++r)
            for (int c = 12; c < plain.cols - 12; ++c) {
                const double linear = gain * blurred.at<float>(r, c);
                // Gain 1.1 on level 240 gives 264, more than 8 bits hold. Near black an exponent
                // below 1 is steep and magnifies the rounding of the plain image.
                if (linear < 5 || linear > 250) continue;
                // The order matters: blur, then gain, then gamma. A blurred level of 100 with gain
                // 1.1 and gamma 1.2 becomes 110, then 255 * (110 / 255)^1.2, about 93.
                sum += std::fabs(faulty.at<float>(r, c) - 255.0 * std::pow(linear / 255.0, gamma));
                ++n;
            }
        // The window holds 176 x 126 = 22176 pixels, so nearly half must survive the level limits.
        // This also rules out dividing by zero below.
        ASSERT_GT(n, 10000);
        EXPECT_LT(sum / n, 0.75);
    }
}

TEST(Generator, ColourSnapshotsAreBgrWhoseGreyIsTheTexturedGreyWall) {
    TempDir dir;
    ASSERT_TRUE(makeSurvey(dir / "colour", kClean + " --colour"));
    ASSERT_TRUE(makeSurvey(dir / "grey", kClean));
    for (const auto& [name, t] : readTruth(dir / "colour" / "truth.csv")) {
        SCOPED_TRACE(name);
        const cv::Mat colour = readImage(dir / "colour" / (name + ".png"));
        // The conversion to grey below needs three channels, so a grey file has to stop the test
        // here.
        ASSERT_EQ(colour.type(), CV_8UC3);
        cv::Mat grey;
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        const cv::Mat wall = readGrey(dir / "grey" / (name + ".png"));
        ASSERT_EQ(wall.size(), grey.size());
        EXPECT_LT(cv::mean(cv::abs(asFloat(grey) - asFloat(wall)))[0], 1.0);
        // The weakest block decides, so a single flat 10 x 10 patch anywhere in the snapshot
        // fails.
        const std::vector<double> detail = detailPerBlock(grey, 10);
        EXPECT_GT(*std::min_element(detail.begin(), detail.end()), 0.5);
        // Coloured: the channels part by several grey levels on average.
        std::vector<cv::Mat> bgr;
        cv::split(asFloat(colour), bgr);
        // A grey picture stored in three equal channels would give 0 here.
        const double spread = cv::mean(cv::abs(bgr[0] - bgr[1]) + cv::abs(bgr[1] - bgr[2]))[0];
        EXPECT_GT(spread, 4.0);
    }
}

TEST(Generator, LowTextureFadesTheDetailOfAboutThatShareOfTheSnapshotsArea) {
    // Noise has to be off, as it would add fine detail to faded blocks and hide the fading.
    const std::string ring = "--width 200 --height 150 --noise 0 --full-ring --y-min 1000 --y-max 1180";
    TempDir dir;
    ASSERT_TRUE(makeSurvey(dir / "full", ring));
    for (const double fraction : {0.25, 0.6}) {
        SCOPED_TRACE(fraction);
        // Each fraction gets a folder of its own beside the one unfaded survey that both are
        // measured against.
        const fs::path faded = dir / ("faded" + std::to_string(fraction));
        ASSERT_TRUE(makeSurvey(faded, ring + " --low-texture " + std::to_string(fraction)));
        const std::map<std::string, SurveyTruth> truth = readTruth(faded / "truth.csv");
        ASSERT_EQ(truth.size(), 72u);
        size_t blocks = 0, weak = 0;
        double mostFaded = 0;
        for (const auto& [name, t] : truth) {
            const std::vector<double> before = detailPerBlock(readGrey(dir / "full" / (name + ".png")), 10);
            const std::vector<double> after = detailPerBlock(readGrey(faded / (name + ".png")), 10);
            ASSERT_EQ(before.size(), after.size());
            size_t weakHere = 0;
            // Each block is held against the same block of the unfaded wall, not a fixed limit,
            // because the texture's strength differs from place to place. The comparison adds 1 or
            // 0.
            for (size_t i = 0; i < before.size(); ++i) weakHere += after[i] < 0.3 * before[i];
            blocks += before.size();
            weak += weakHere;
            mostFaded = std::max(mostFaded, static_cast<double>(weakHere) / before.size());
        }
        // 72 snapshots of 300 blocks make 21600; for a fraction of 0.25 between 3240 and 7560 of
        // them may be weak.
        EXPECT_NEAR(static_cast<double>(weak) / blocks, fraction, 0.1);
        // Patches a few snapshots wide: some snapshot is faded nearly all over.
        EXPECT_GT(mostFaded, 0.9);
    }
}

TEST(Generator, SameSeedGivesTheSameFilesAndZeroFaultsChangeNoImage) {
    // Unlike kClean this leaves noise, vignetting and exposure at their defaults, so the byte
    // comparison covers those too.
    const std::string flags = "--width 200 --height 150";
    TempDir dir;
    ASSERT_TRUE(makeSurvey(dir / "first", flags));
    ASSERT_TRUE(makeSurvey(dir / "again", flags));
    ASSERT_TRUE(makeSurvey(dir / "zero", flags + " --roll 0 --gamma 0 --blur 0,0 --low-texture 0"));
    ASSERT_TRUE(makeSurvey(dir / "seed2", flags + " --seed 2"));
    const std::set<std::string> names = fileNamesIn(dir / "first");
    ASSERT_EQ(names.size(), 31u);
    EXPECT_EQ(fileNamesIn(dir / "again"), names);
    EXPECT_EQ(fileNamesIn(dir / "zero"), names);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string bytes = readFile(dir / "first" / name);
        // Two empty files would compare equal and prove nothing.
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(readFile(dir / "again" / name), bytes);
        // truth.csv is left out because the fault flags add columns to it; its cells are compared
        // after the loop.
        if (name != "truth.csv") {
            EXPECT_EQ(readFile(dir / "zero" / name), bytes);
        }
        if (fs::path(name).extension() == ".png") {
            EXPECT_NE(readFile(dir / "seed2" / name), bytes);
        }
    }
    // Without the fault flags truth.csv keeps its five columns; with them zero faults read
    // as no roll, unit gamma and no blur, after the same positions.
    const std::vector<std::vector<std::string>> plain = readCsvRows(dir / "first" / "truth.csv");
    const std::vector<std::vector<std::string>> zero = readCsvRows(dir / "zero" / "truth.csv");
    ASSERT_EQ(plain.size(), 16u);
    ASSERT_EQ(zero.size(), plain.size());
    EXPECT_EQ(plain[0], (std::vector<std::string>{"name", "true_x", "true_y", "recorded_x", "recorded_y"}));
    for (size_t i = 1; i < plain.size(); ++i) {
        ASSERT_EQ(plain[i].size(), 5u);
        ASSERT_EQ(zero[i].size(), 9u);
        // Cells are compared as text, so the positions must agree to the last printed digit.
        EXPECT_EQ(std::vector<std::string>(zero[i].begin(), zero[i].begin() + 5), plain[i]);
        EXPECT_EQ(zero[i][5], "0.000000");
        EXPECT_NEAR(std::stod(zero[i][6]), 1.0, 0.08 + 1e-6);  // the default --exposure 0.08
        EXPECT_EQ(zero[i][7], "1.000000");
        EXPECT_EQ(zero[i][8], "0.000000");
    }
}

TEST(Generator, RefusesFaultValuesOutsideTheirRanges) {
    // The values cover a negative, a too large, a reversed, an incomplete and an unknown setting.
    // With gamma 1 the exponent could reach 0, which would turn every level into 255.
    const char* bad[] = {"--roll -1", "--roll 46",         "--gamma 1",       "--blur 2,1",
                         "--blur -1,1", "--blur 1",        "--low-texture 1.5", "--texture wood"};
    for (const char* flags : bad) {
        SCOPED_TRACE(flags);
        TempDir dir;
        // The size flags are valid, so the refusal can only come from the flag under test. The
        // quotes keep the path one word for the shell.
        const std::string command = std::string(UNROLL_MAKE_SURVEY_BIN) + " --out '" + (dir / "s").string() +
                                    "' --width 32 --height 24 " + flags + " > /dev/null 2>&1";
        // system() returns a wait status, not the exit code, so it must be unpacked. A shell that
        // cannot find the program exits with 127, which the check for 2 tells apart from a
        // refusal.
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        // Nothing here creates the folder, so its absence shows that the values are refused before
        // any output is written.
        EXPECT_FALSE(fs::exists(dir / "s"));
    }
}

}  // namespace
}  // namespace testing_support
