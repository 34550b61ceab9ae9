/*
 * Supplies the fixtures the tests stand on: scratch directories, files read and written whole,
 * generated images and surveys, and programs run through the shell. Images come from seeded noise,
 * so one seed gives the same picture on every run. A synthetic tile starts as a wall from
 * periodicWall, and cutTile samples it through the geometry of tileToWall, so a test knows exactly
 * where the tile lies. Whole surveys come from an external generator started by makeSurvey, and
 * readTruth reads a table of positions back.
 */
#include "test_support.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace testing_support {

// mkdtemp replaces the X's in the string's own buffer. If it fails, path_ stays empty and the
// destructor removes nothing.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "unroll_test_XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path_ = made != nullptr ? fs::path(made) : fs::path();
    // Resolves symbolic links in the temporary path, so that it compares equal to paths a program
    // reports after resolving them itself.
    if (!path_.empty()) path_ = fs::canonical(path_);
}

TempDir::~TempDir() {
    // The error_code overloads keep filesystem errors from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) {
        // Tests may leave directories without write permission behind.
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // The iterator descends into a directory only at the next increment, so rights added
            // here come in time. Links are left alone because permissions would follow them and
            // change their target.
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
}

void writeFile(const fs::path& file, const std::string& content) {
    std::ofstream stream(file, std::ios::binary);
    stream << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::set<std::string> fileNamesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::map<std::string, std::string> filesBelow(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), dir).string()] = readFile(entry.path());
    return files;
}

std::vector<std::vector<std::string>> readCsvRows(const fs::path& file) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(readFile(file));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, ',')) fields.push_back(field);
        // getline yields no field after a final comma, so "a,b," would give two fields; this adds
        // the empty third. A blank line stays a row without fields. Quotes have no special
        // meaning.
        if (!line.empty() && line.back() == ',') fields.emplace_back();
        rows.push_back(fields);
    }
    return rows;
}

fs::path writeSidecar(const fs::path& dir, const std::string& name, double x, double y,
                      double w, double h) {
    std::ostringstream json;
    // Seventeen significant digits bring a double back unchanged when the text is parsed.
    json.precision(17);
    json << "{\"depthPos\": {\"x\": " << x << ", \"y\": " << y << "}, \"rectangle\": {\"w\": " << w
         << ", \"h\": " << h << "}}";
    const fs::path file = dir / (name + ".json");
    writeFile(file, json.str());
    return file;
}

fs::path writeSnapshot(const fs::path& dir, const std::string& name, int cols, int rows,
                       int seed) {
    const fs::path file = dir / (name + ".png");
    cv::imwrite(file.string(), noiseImage({cols, rows}, CV_8UC1, seed));
    return file;
}

cv::Mat noiseImage(cv::Size size, int type, int seed) {
    cv::Mat image(size, type);
    cv::RNG rng(seed);
    // The upper bound is exclusive: 256 gives 0 to 255, and 65536 covers the full 16-bit range.
    rng.fill(image, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    return image;
}

cv::Mat smoothTexture(cv::Size size, int seed, double sigma) {
    cv::Mat smooth;
    cv::GaussianBlur(noiseImage(size, CV_8UC1, seed), smooth, cv::Size(0, 0), sigma);
    // Blurring pulls noise towards its mean, so the contrast is stretched back to 0 to 255.
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
}

cv::Mat periodicWall(cv::Size size, int channels, int seed, double sigma, int low, int high) {
    // Covers the blur's reach of about four sigma on float images: sigma 2.5 gives 11 columns for
    // a radius of 10. The wrapped columns then make the left and right edges join without a seam.
    // Top and bottom are not wrapped.
    const int pad = static_cast<int>(std::ceil(4 * sigma)) + 1;
    std::vector<cv::Mat> planes;
    for (int c = 0; c < channels; ++c) {
        cv::Mat noise = noiseImage(size, CV_8UC1, seed + 7919 * c), wide, smooth;
        noise.convertTo(noise, CV_32F);
        cv::copyMakeBorder(noise, wide, 0, 0, pad, pad, cv::BORDER_WRAP);
        cv::GaussianBlur(wide, smooth, cv::Size(0, 0), sigma);
        cv::Mat plane = smooth(cv::Rect(pad, 0, size.width, size.height)).clone();
        cv::normalize(plane, plane, low, high, cv::NORM_MINMAX);
        planes.push_back(plane);
    }
    cv::Mat wall;
    cv::merge(planes, wall);
    wall.convertTo(wall, CV_8U);
    return wall;
}

cv::Matx23d tileToWall(cv::Point2d topLeft, double roll, cv::Size size) {
    // The roll, in radians, turns about the tile's centre, which therefore lands on topLeft plus
    // half the size whatever the angle. For 320x240 and a quarter turn, the centre (160, 120)
    // gives x = -120 + topLeft.x + 280 = topLeft.x + 160.
    const double c = std::cos(roll), s = std::sin(roll), cx = size.width / 2.0, cy = size.height / 2.0;
    // u -> topLeft + c + R (u - c), written out.
    return {c, -s, topLeft.x + cx - c * cx + s * cy,  //
            s, c, topLeft.y + cy - s * cx - c * cy};
}

cv::Mat cutTile(const cv::Mat& wall, cv::Point2d topLeft, double roll, cv::Size size, double gain,
                double offset, const cv::Mat& shading) {
    const cv::Matx23d toWall = tileToWall(topLeft, roll, size);
    cv::Mat wallF, seen;
    wall.convertTo(wallF, CV_32F);
    // toWall already maps tile pixels to wall pixels, hence WARP_INVERSE_MAP; without it OpenCV
    // would invert the matrix first. Samples beyond an edge wrap round to the opposite one.
    cv::warpAffine(wallF, seen, toWall, size, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_WRAP);
    std::vector<cv::Mat> planes;
    cv::split(seen, planes);
    for (cv::Mat& plane : planes) {
        // Shading must be single-channel float of the tile's size. It applies before gain and
        // offset, and values are rounded and clipped to 8 bits only at the end.
        if (!shading.empty()) plane = plane.mul(shading);
        plane = plane * gain + offset;
    }
    cv::Mat tile;
    cv::merge(planes, tile);
    tile.convertTo(tile, CV_8U);
    return tile;
}

cv::Mat readImage(const fs::path& file) { return cv::imread(file.string(), cv::IMREAD_UNCHANGED); }

cv::Mat readGrey(const fs::path& file) { return cv::imread(file.string(), cv::IMREAD_GRAYSCALE); }

bool samePixels(const cv::Mat& a, const cv::Mat& b) {
    // Size and type are checked first because comparing unlike matrices throws. reshape(1) lays
    // the channels side by side, as countNonZero accepts one channel only.
    return a.size() == b.size() && a.type() == b.type() &&
           (a.empty() || cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0);
}

::testing::AssertionResult makeSurvey(const fs::path& dir, const std::string& flags) {
    const std::string command = std::string(UNROLL_MAKE_SURVEY_BIN) + " --out '" + dir.string() +
                                "' " + flags + " > /dev/null";
    // This is the raw wait status, so on Linux an exit code of 1 appears as 256 in the failure
    // message.
    const int status = std::system(command.c_str());
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << command << " gave status " << status;
}

std::map<std::string, SurveyTruth> readTruth(const fs::path& csv) {
    std::map<std::string, SurveyTruth> truth;
    const std::vector<std::vector<std::string>> rows = readCsvRows(csv);
    // Row 0 is the header. A row with fewer than five fields throws through at(), a missing sixth
    // counts as 0, and a repeated name keeps its last row.
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string>& row = rows[i];
        truth[row.at(0)] = {{std::stod(row.at(1)), std::stod(row.at(2))},
                            {std::stod(row.at(3)), std::stod(row.at(4))},
                            row.size() > 5 ? std::stod(row[5]) : 0.0};
    }
    return truth;
}

// Left unsorted on purpose: the order is whatever the directory iterator gives, unlike the sorted
// set of fileNamesIn.
std::vector<fs::path> listingOrder(const fs::path& dir) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
    return entries;
}

CommandResult runIn(const fs::path& dir, const std::string& command) {
    const std::string full = "cd '" + dir.string() + "' && " + command;
    CommandResult result;
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int raw = pclose(pipe);
    // A command ended by a signal gives 128 plus its number, as shells report it: signal 9 gives
    // 137.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return result;
}

CommandResult runFixedProgram(const fs::path& dir, const std::string& environment) {
    return runIn(dir, environment + " " + UNROLL_TEST_BIN);
}

int countLines(const std::string& text, const std::string& needle) {
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line))
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

// A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// three.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

int linesStartingWith(const std::string& text, const std::string& start) {
    int n = 0;
    for (const std::string& line : splitLines(text)) n += line.rfind(start, 0) == 0;
    return n;
}

}  // namespace testing_support
