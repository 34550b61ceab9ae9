#pragma once
// Fixtures shared by the tests: temporary directories, sidecars written in code, and
// captured console output.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "catalogue/point_base.h"

namespace testing_support {

namespace fs = std::filesystem;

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

void writeFile(const fs::path& file, const std::string& content);
std::string readFile(const fs::path& file);

// Writes NAME.json with the given position and field of view.
fs::path writeSidecar(const fs::path& dir, const std::string& name, double x, double y,
                      double w, double h);

// Writes a grey PNG NAME.png filled with seeded random texture.
fs::path writeSnapshot(const fs::path& dir, const std::string& name, int cols, int rows,
                       int seed);

// The directory entries in the order the platform lists them.
std::vector<fs::path> listingOrder(const fs::path& dir);

// A catalogue that prints into a string and records its windows.
struct CapturedBase {
    PointBase base;
    std::ostringstream out;
    std::shared_ptr<DisplayRecord> record = std::make_shared<DisplayRecord>();
    CapturedBase() {
        base.setOutput(out);
        base.display = recordingDisplay(record);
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

// Runs a shell command in `dir`; returns its exit status and its standard output.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult runIn(const fs::path& dir, const std::string& command);

// Counts lines of `text` that contain `needle`.
int countLines(const std::string& text, const std::string& needle);

// The lines of `text`, without their newlines.
std::vector<std::string> splitLines(const std::string& text);

// Counts lines of `text` that start with `start`.
int linesStartingWith(const std::string& text, const std::string& start);

}  // namespace testing_support
