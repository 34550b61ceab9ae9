#pragma once
// Fixtures shared by the tests: temporary directories, files, images and surveys written
// in code or by the generator, captured console output, and programs run as processes.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "catalogue/point_base.h"
#include "mosaic/mosaic_report.h"

namespace testing_support {

// The tests name the system's types and functions without their namespace.
using namespace unroll;

namespace fs = std::filesystem;

// Where the fixed program looks for its survey, relative to the parent of its working
// directory.
constexpr char kSnapshotDir[] = "155/2022-11-15_07-18-56/snapshots";
// The result image an assembly run writes into its output directory.
constexpr char kResult[] = "result0GIOJSDFI.png";

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Writes `content` to `file` byte for byte, replacing what was there.
void writeFile(const fs::path& file, const std::string& content);
// The bytes of `file`; empty when it cannot be read.
std::string readFile(const fs::path& file);

// The names of the entries of `dir` (not of its subdirectories); throws when `dir` cannot
// be listed.
std::set<std::string> fileNamesIn(const fs::path& dir);
// Every regular file below `dir`, by its path relative to `dir`, with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& dir);

// The rows of a comma-separated file, split at every comma, the header included; a
// line ending in a comma has an empty last field. No rows when it cannot be read.
std::vector<std::vector<std::string>> readCsvRows(const fs::path& file);

// Writes NAME.json with the given position and field of view.
fs::path writeSidecar(const fs::path& dir, const std::string& name, double x, double y,
                      double w, double h);

// Writes a grey PNG NAME.png filled with seeded random texture (noiseImage).
fs::path writeSnapshot(const fs::path& dir, const std::string& name, int cols, int rows,
                       int seed);

// An image of the given size and type whose every element is drawn uniformly from the
// range 0..65535 for 16-bit unsigned depth, else 0..255, by cv::RNG(seed).
cv::Mat noiseImage(cv::Size size, int type, int seed);

// A grey noiseImage blurred with a Gaussian of `sigma` pixels and stretched to 0..255:
// smooth texture with many blobs for feature detectors.
cv::Mat smoothTexture(cv::Size size, int seed, double sigma);

// A smooth texture that continues across its right edge into its left, as a wall one turn
// round: `channels` (1 or 3) 8-bit channels, each from its own seed, blurred with a
// Gaussian of `sigma` pixels and stretched to low..high.
cv::Mat periodicWall(cv::Size size, int channels, int seed, double sigma, int low, int high);

// The wall point that pixel u of a tile of `size` at `topLeft` with `roll` (radians)
// images: topLeft + c + R(roll) (u - c), c = (w/2, h/2), R the rotation [cos -sin; sin cos].
cv::Matx23d tileToWall(cv::Point2d topLeft, double roll, cv::Size size);

// What a camera at `topLeft` with `roll` sees of `wall` in a tile of `size` (tileToWall),
// x wrapping round the wall, sampled bicubically; the level read is
// gain * shading(u) * wall + offset, rounded to 8 bits (`shading` CV_32FC1 of `size`, or
// empty for none).
cv::Mat cutTile(const cv::Mat& wall, cv::Point2d topLeft, double roll, cv::Size size, double gain,
                double offset, const cv::Mat& shading);

// The image in `file` as stored (depth and channels kept); empty when it cannot be read.
cv::Mat readImage(const fs::path& file);
// The image in `file` converted to 8-bit grey; empty when it cannot be read.
cv::Mat readGrey(const fs::path& file);

// True when `a` and `b` have the same size and type (depth and channels) and every
// element of every channel is equal; two empty images of the same type are the same.
bool samePixels(const cv::Mat& a, const cv::Mat& b);

// Runs the survey generator (make_survey) with `--out dir` and `flags` (shell words),
// its standard output discarded. It creates `dir` as needed and writes there the
// snapshots, their sidecars and truth.csv. Fails, naming the command and the status
// std::system gave, unless the generator exits with 0.
[[nodiscard]] ::testing::AssertionResult makeSurvey(const fs::path& dir, const std::string& flags);

// One snapshot of a generated survey: where it truly is, where its sidecar says it is,
// and the camera's roll (degrees, positive turning the picture counter-clockwise about its
// centre pixel).
struct SurveyTruth {
    cv::Point2d truePos, recorded;
    double rollDeg = 0;
};
// The generator's truth.csv (a header, then name,true_x,true_y,recorded_x,recorded_y and,
// when the survey was made with camera faults, roll_deg,gain,gamma,blur_sigma), keyed by
// snapshot name; rollDeg is 0 for a row without the sixth column. Empty when the file
// cannot be read, and throws on a row with fewer fields or one that is not a number.
std::map<std::string, SurveyTruth> readTruth(const fs::path& csv);

// The directory entries in the order the platform lists them.
std::vector<fs::path> listingOrder(const fs::path& dir);

// A catalogue that prints into a string and records its windows.
struct CapturedBase {
    PointBase base;
    std::ostringstream out;
    std::shared_ptr<DisplayRecord> record = std::make_shared<DisplayRecord>();
    CapturedBase() {
        base.context().trace.setOutput(out);
        base.context().display = recordingDisplay(record);
    }
    // Everything printed so far; clears the capture.
    std::string take() {
        std::string text = out.str();
        out.str("");
        return text;
    }
};

// A recording display that also notes how much had been printed to `os` at each show.
struct ShowLog {
    std::shared_ptr<DisplayRecord> record = std::make_shared<DisplayRecord>();
    std::vector<std::string> printedAtShow;
    Display display(const std::ostringstream& os) {
        Display d = recordingDisplay(record);
        auto inner = d.show;
        d.show = [this, &os, inner](const std::string& name, const cv::Mat& image) {
            printedAtShow.push_back(os.str());
            inner(name, image);
        };
        return d;
    }
};

// What a command run as a process gave: its exit status (128 + the signal when a signal
// ended it, -1 when it could not be started) and its standard output.
struct CommandResult {
    int status = -1;
    std::string output;
};
// Runs a shell command in `dir`; returns its exit status and its standard output.
CommandResult runIn(const fs::path& dir, const std::string& command);

// Runs the fixed program in `dir` behind the shell words `environment` (by default
// without a display); returns its exit status and its standard output.
CommandResult runFixedProgram(const fs::path& dir, const std::string& environment = "env -u DISPLAY");

// Counts lines of `text` that contain `needle`.
int countLines(const std::string& text, const std::string& needle);

// The lines of `text`, without their newlines.
std::vector<std::string> splitLines(const std::string& text);

// Counts lines of `text` that start with `start`.
int linesStartingWith(const std::string& text, const std::string& start);

// make_survey flags of a small survey: a pair of neighbouring 320 x 240 snapshots and one
// singleton; and the files a run of the fixed program writes for it.
constexpr char kSmallSurveyFlags[] =
    "--width 320 --height 240 --x-min 206 --x-max 226 --y-min 100 --y-max 100 --no-anchor "
    "--singleton 40,400";
inline const std::set<std::string> kSmallSurveyFiles = {"0.log", "AAAAAAA.png", kResult,
                                                        "singletons.log"};

}  // namespace testing_support
