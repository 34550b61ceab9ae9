// Bad input: whatever a survey directory holds, a load and an assembly end normally, say
// in one line per file what they skipped and why, and still catalogue and paint every
// good snapshot beside it. One table per family: sidecars, snapshots, canvas limits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/console_text.h"
#include "mosaic/canvas_geometry.h"
#include "mosaic/tile_preparation.h"
#include "refine/refine.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Every survey here: field of view 72 x 40, tiles of 150 x 100 pixels, so 2 pixels per
// degree and per unit of y, and a canvas of 900 columns (200 rows when y <= 0).
constexpr double kFovW = 72, kFovH = 40;
constexpr int kTileW = 150, kTileH = 100;

std::vector<cv::Point2d> sortedExactly(std::vector<cv::Point2d> points) {
    std::sort(points.begin(), points.end(), [](const cv::Point2d& a, const cv::Point2d& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    return points;
}

std::string pngBytes(const cv::Mat& image) {
    std::vector<uchar> bytes;
    cv::imencode(".png", image, bytes);
    return std::string(bytes.begin(), bytes.end());
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void bigEndian(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string pngChunk(const std::string& type, const std::string& data) {
    std::string chunk;
    bigEndian(chunk, static_cast<std::uint32_t>(data.size()));
    chunk += type + data;
    bigEndian(chunk, crc32(type + data));
    return chunk;
}

// A well-formed PNG start whose header claims width x height grey pixels, followed by a
// few bytes of image data and its end.
std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
    std::string header;
    bigEndian(header, width);
    bigEndian(header, height);
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, no interlace
    // A stored (uncompressed) zlib stream of 8 zero bytes.
    const std::string data("\x78\x01\x01\x08\x00\xf7\xff\0\0\0\0\0\0\0\0\x00\x08\x00\x01", 19);
    return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header) + pngChunk("IDAT", data) +
           pngChunk("IEND", "");
}

std::string jpegBytes(const cv::Mat& image) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", image, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// Everything written on file descriptor 2 (the C library's, the C++ library's and the
// image libraries' standard error) while it lives, kept in an unlinked temporary file.
class StandardErrorCapture {
public:
    StandardErrorCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = dup(2);
        if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), 2);
    }
    ~StandardErrorCapture() { take(); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
    bool capturing() const { return file_ != nullptr && saved_ >= 0; }
    // Restores standard error and gives what was written on it.
    std::string take() {
        std::string text;
        if (saved_ < 0) return text;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        if (file_ == nullptr) return text;
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
        std::fclose(file_);
        file_ = nullptr;
        return text;
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

// A catalogue that prints the trace and the problem lines into two strings, and records
// how every tile was placed.
struct Capture {
    CapturedBase cap;
    std::ostringstream problems;
    TempDir out;
    std::vector<TilePlacement> placements;
    Capture() {
        cap.base.context().trace.setProblemOutput(problems);
        cap.base.context().outputDir = out.path().string();
        cap.base.context().tileObserver = [this](const TilePlacement& p) { placements.push_back(p); };
    }
    std::string takeProblems() {
        std::string text = problems.str();
        problems.str("");
        return text;
    }
    const TilePlacement* placementOf(cv::Point2d p) const {
        for (const TilePlacement& placement : placements)
            if (placement.position == p) return &placement;
        return nullptr;
    }
    cv::Mat result() const {
        return readImage(out / kResult);
    }
};

// ---------------------------------------------------------------------------------------
// Sidecars

// Two good snapshots forming one group: an anchor and a tile registered against it.
const cv::Point2d kGoodA(40, 0), kGoodB(50, 0);

void writeGoodPair(const fs::path& dir) {
    writeSidecar(dir, "goodA", kGoodA.x, kGoodA.y, kFovW, kFovH);
    writeSnapshot(dir, "goodA", 200, 130, 1);
    writeSidecar(dir, "goodB", kGoodB.x, kGoodB.y, kFovW, kFovH);
    writeSnapshot(dir, "goodB", 200, 130, 2);
}

// What a case made and what must come of it.
struct SidecarOutcome {
    // Files the load must skip, each with the start of the reason its line gives.
    std::vector<std::pair<fs::path, std::string>> skipped;
    // Positions of the case that join the catalogue, beside the good ones.
    std::vector<cv::Point2d> taken;
    // The line (its start) refusing the whole survey; empty when the survey is assembled.
    std::string refusal;
};

// The start of the line that skips `file`, as a load of its directory writes it.
std::string skippedLine(const std::pair<fs::path, std::string>& skipped) {
    return "skipped sidecar " + printableName(skipped.first.string()) + ": " + skipped.second;
}

// A bad sidecar file NAME.json with the given content.
std::function<SidecarOutcome(const fs::path&)> badFile(const std::string& name,
                                                       const std::string& content,
                                                       const std::string& reason) {
    return [=](const fs::path& dir) {
        writeFile(dir / name, content);
        return SidecarOutcome{{{dir / name, reason}}, {}, ""};
    };
}

std::string sidecarText(const std::string& depthPos, const std::string& rectangle) {
    return "{\"depthPos\": " + depthPos + ", \"rectangle\": " + rectangle + "}";
}

// A usable sidecar NAME.json at (x, y) with its textured snapshot, which must be taken.
std::function<SidecarOutcome(const fs::path&)> goodFile(const std::string& stem, double x, double y,
                                                        cv::Point2d stored) {
    return [=](const fs::path& dir) {
        writeSidecar(dir, stem, x, y, kFovW, kFovH);
        writeSnapshot(dir, stem, 200, 130, 3);
        return SidecarOutcome{{}, {stored}, ""};
    };
}

struct SidecarCase {
    const char* what;
    std::function<SidecarOutcome(const fs::path& dir)> make;
    bool skippedByLoad = true;  // false: the file is taken, or the survey refused
};

std::vector<SidecarCase> sidecarCases() {
    const std::string deepArrays = std::string(100000, '[') + std::string(100000, ']');
    std::string garbage(4096, '\0');
    cv::RNG rng(7);
    for (char& c : garbage) c = static_cast<char>(rng.uniform(0, 256));
    const std::string fovOk = "{\"w\": 72, \"h\": 40}";
    const std::string posOk = "{\"x\": 60, \"y\": 0}";
    const std::string notNumber = " is not a number";
    const std::string aboveZero = ": a field of view must be above 0";
    return {
        {"empty file", badFile("empty.json", "", "is not valid JSON (")},
        {"binary garbage", badFile("garbage.json", garbage, "is not valid JSON (")},
        {"truncated JSON", badFile("truncated.json", "{\"depthPos\": {\"x\": 60, \"y\"", "is not valid JSON (")},
        {"arrays nested 100,000 levels deep", badFile("deep.json", deepArrays, "is not valid JSON (")},
        {"100 MB of whitespace",
         [](const fs::path& dir) {
             {
                 std::ofstream file(dir / "huge.json", std::ios::binary);
                 const std::string spaces(1 << 20, ' ');
                 for (int i = 0; i < 100; ++i) file << spaces;
             }
             return SidecarOutcome{
                 {{dir / "huge.json", "is 104857600 bytes long, more than the 1048576 a sidecar may have"}},
                 {},
                 ""};
         }},
        {"x is a string", badFile("xstring.json", sidecarText("{\"x\": \"60\", \"y\": 0}", fovOk), "\"depthPos\" / \"x\"" + notNumber)},
        {"y is an array", badFile("yarray.json", sidecarText("{\"x\": 60, \"y\": [0]}", fovOk), "\"depthPos\" / \"y\"" + notNumber)},
        {"x is an object", badFile("xobject.json", sidecarText("{\"x\": {\"v\": 60}, \"y\": 0}", fovOk), "\"depthPos\" / \"x\"" + notNumber)},
        {"y is a boolean", badFile("ybool.json", sidecarText("{\"x\": 60, \"y\": false}", fovOk), "\"depthPos\" / \"y\"" + notNumber)},
        {"w is a string", badFile("wstring.json", sidecarText(posOk, "{\"w\": \"72\", \"h\": 40}"), "\"rectangle\" / \"w\"" + notNumber)},
        {"depthPos is an array", badFile("posarray.json", "{\"depthPos\": [60, 0]}", "\"depthPos\" is not an object")},
        // Usable numbers, however large: the angle is reduced, a position far up the axis
        // is only logged as a singleton.
        {"x = 1e308", goodFile("xhuge", 1e308, 0, {std::fmod(1e308, 360.0), 0}), false},
        {"x = -1e308", goodFile("xhugeneg", -1e308, 0, {std::fmod(-1e308, 360.0), 0}), false},
        {"y = -1e308", goodFile("yhugeneg", 60, -1e308, {60, -1e308}), false},
        // A position so far down the axis that no canvas can reach it: the survey is
        // refused before anything is allocated (see the canvas-limit family).
        {"y = 1e308",
         [](const fs::path& dir) {
             writeSidecar(dir, "yhuge", 60, 1e308, kFovW, kFovH);
             return SidecarOutcome{{}, {{60, 1e308}}, "cannot assemble the mosaic: canvas of inf x 900 pixels"};
         },
         false},
        {"y = 1e12",
         [](const fs::path& dir) {
             writeSidecar(dir, "yfar", 60, 1e12, kFovW, kFovH);
             return SidecarOutcome{{}, {{60, 1e12}}, "cannot assemble the mosaic: canvas of 2.5e+12 x 900 pixels"};
         },
         false},
        {"w = 0", badFile("w0.json", sidecarText(posOk, "{\"w\": 0, \"h\": 40}"), "\"rectangle\" / \"w\" is 0" + aboveZero)},
        {"h = 0", badFile("h0.json", sidecarText(posOk, "{\"w\": 72, \"h\": 0}"), "\"rectangle\" / \"h\" is 0" + aboveZero)},
        {"w negative", badFile("wneg.json", sidecarText(posOk, "{\"w\": -72, \"h\": 40}"), "\"rectangle\" / \"w\" is -72" + aboveZero)},
        {"h negative", badFile("hneg.json", sidecarText(posOk, "{\"w\": 72, \"h\": -1e308}"), "\"rectangle\" / \"h\" is -1e+308" + aboveZero)},
        {"w tiny", badFile("wtiny.json", sidecarText(posOk, "{\"w\": 1e-300, \"h\": 40}"),
                           "\"rectangle\" / \"w\" is 1e-300, too small: a turn would span more than 2147483647 tiles")},
        {"h tiny", badFile("htiny.json", sidecarText(posOk, "{\"w\": 72, \"h\": 1e-300}"),
                           "\"rectangle\" / \"h\" is 1e-300, too small: one unit of y would span more than 2147483647 tiles")},
        {"trailing garbage after the object", badFile("trailing.json", sidecarText(posOk, fovOk) + " xyz",
                                                      "is not valid JSON (* Line 1, Column ")},
        {"two objects back to back", badFile("twice.json", "{\"a\":1}{\"b\":2}", "is not valid JSON (* Line 1, Column 8")},
        {"object followed by blank lines and spaces",
         [fovOk](const fs::path& dir) {
             writeFile(dir / "blanks.json", sidecarText("{\"x\": 60, \"y\": 0}", fovOk) + "\n \t\r\n\n");
             writeSnapshot(dir, "blanks", 200, 130, 3);
             return SidecarOutcome{{}, {{60, 0}}, ""};
         },
         false},
        {"duplicate key", badFile("dup.json", "{\"depthPos\": {\"x\": 60, \"x\": 61, \"y\": 0}, \"rectangle\": " + fovOk + "}",
                                  "is not valid JSON (* Line 1, Column 24 Duplicate key: 'x')")},
        {"directory named x.json",
         [](const fs::path& dir) {
             fs::create_directory(dir / "x.json");
             return SidecarOutcome{{{dir / "x.json", "is not a regular file"}}, {}, ""};
         }},
        {"named pipe named x.json, which nothing writes to",
         [](const fs::path& dir) {
             EXPECT_EQ(mkfifo((dir / "pipe.json").c_str(), 0600), 0);
             return SidecarOutcome{{{dir / "pipe.json", "is not a regular file"}}, {}, ""};
         }},
        {"dangling symbolic link",
         [](const fs::path& dir) {
             fs::create_symlink(dir / "nowhere.json", dir / "dangling.json");
             return SidecarOutcome{{{dir / "dangling.json", "cannot be resolved ("}}, {}, ""};
         }},
        {"symbolic link loop",
         [](const fs::path& dir) {
             fs::create_symlink(dir / "loop.json", dir / "loop.json");
             return SidecarOutcome{
                 {{dir / "loop.json", "cannot be resolved (Too many levels of symbolic links)"}}, {}, ""};
         }},
        {"link named x.json to a file that is not named so",
         [](const fs::path& dir) {
             writeFile(dir / "b.meta", sidecarText("{\"x\": 60, \"y\": 0}", "{\"w\": 72, \"h\": 40}"));
             fs::create_symlink(dir / "b.meta", dir / "b.json");
             return SidecarOutcome{{{dir / "b.json", "is a link to " + printableName((dir / "b.meta").string()) +
                                                         ", whose name does not end in \".json\""}},
                                   {},
                                   ""};
         }},
        {"bad file named with spaces", badFile("bad with some spaces.json", "", "is not valid JSON (")},
        {"bad file named with a newline", badFile("bad new\nline.json", "{", "is not valid JSON (")},
        {"bad file named with bytes that are not UTF-8", badFile("bad bytes\xff\xfe\x80.json", "[", "is not valid JSON (")},
        {"good file named with spaces", goodFile("with some spaces", 60, 0, {60, 0}), false},
        {"good file named with a newline", goodFile("new\nline", 60, 0, {60, 0}), false},
        {"good file named with bytes that are not UTF-8", goodFile("bytes\xff\xfe\x80", 60, 0, {60, 0}), false},
    };
}

TEST(BadInput, SidecarsAreSkippedWithOneLineAndTheGoodOnesAreStillPainted) {
    for (const SidecarCase& c : sidecarCases()) {
        SCOPED_TRACE(c.what);
        TempDir snaps;
        writeGoodPair(snaps.path());
        const SidecarOutcome expected = c.make(snaps.path());

        Capture run;
        ASSERT_EQ(run.cap.base.load(snaps.path().string()), 0);
        const std::string loadProblems = run.takeProblems();
        EXPECT_EQ(splitLines(loadProblems).size(), expected.skipped.size()) << loadProblems;
        for (const auto& skipped : expected.skipped)
            EXPECT_EQ(linesStartingWith(loadProblems, skippedLine(skipped)), 1)
                << skippedLine(skipped) << "\n" << loadProblems;
        std::vector<cv::Point2d> catalogued = {kGoodA, kGoodB};
        catalogued.insert(catalogued.end(), expected.taken.begin(), expected.taken.end());
        EXPECT_EQ(sortedExactly(run.cap.base.points), sortedExactly(catalogued));
        EXPECT_EQ(run.cap.base.paths[kGoodA], (snaps / "goodA.json").string());
        EXPECT_EQ(run.cap.base.paths[kGoodB], (snaps / "goodB.json").string());
        EXPECT_EQ(run.cap.base.imgWidthDeg, kFovW);
        EXPECT_EQ(run.cap.base.imgHeightDeg, kFovH);

        // The same file read after the good ones, on its own: it must not take their
        // field of view from them.
        {
            TempDir alone;
            Capture last;
            ASSERT_EQ(last.cap.base.load(snaps.path().string()), 0);
            last.takeProblems();
            const SidecarOutcome again = c.make(alone.path());
            last.cap.base.load(alone.path().string());
            const std::string problems = last.takeProblems();
            for (const auto& skipped : again.skipped)
                EXPECT_EQ(linesStartingWith(problems, skippedLine(skipped)), 1)
                    << skippedLine(skipped) << "\n" << problems;
            EXPECT_EQ(last.cap.base.imgWidthDeg, kFovW);
            EXPECT_EQ(last.cap.base.imgHeightDeg, kFovH);
        }

        const MosaicReport report = run.cap.base.cumdump(kTileW, kTileH);
        const std::string problems = run.takeProblems();
        if (!expected.refusal.empty()) {
            EXPECT_EQ(report.status, MosaicReport::Status::NoCanvas);
            EXPECT_EQ(problems, "cannot assemble the mosaic: " + report.problem + "\n");
            EXPECT_EQ(problems.rfind(expected.refusal, 0), 0u) << problems;
            EXPECT_TRUE(fs::is_empty(run.out.path())) << "nothing is written";
            continue;
        }
        EXPECT_TRUE(report.complete()) << report.problem;
        EXPECT_EQ(problems, "");
        // Both good snapshots are painted: the first as the anchor, the second by
        // registration against it.
        const TilePlacement* a = run.placementOf(kGoodA);
        const TilePlacement* b = run.placementOf(kGoodB);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->path, TilePlacement::Path::Anchor);
        EXPECT_EQ(a->grid, cv::Point(80, 0));
        EXPECT_NE(b->path, TilePlacement::Path::Skipped);
        for (const cv::Point2d& p : expected.taken) {
            // A taken position with a neighbour is painted too; one without is a singleton.
            const TilePlacement* t = run.placementOf(p);
            if (t != nullptr) {
                EXPECT_NE(t->path, TilePlacement::Path::Skipped) << p;
            }
        }
        EXPECT_EQ(report.groups + report.singletons,
                  1 + static_cast<int>(std::count_if(expected.taken.begin(), expected.taken.end(),
                                                     [&](const cv::Point2d& p) { return run.placementOf(p) == nullptr; })));
        const cv::Mat result = run.result();
        ASSERT_FALSE(result.empty()) << "the result decodes";
        EXPECT_EQ(result.type(), CV_8UC1);
        EXPECT_EQ(result.size(), cv::Size(900, 200));
        EXPECT_GT(cv::countNonZero(result(cv::Rect(80, 0, kTileW, kTileH))), kTileW * kTileH / 2);
        const std::string log = readFile(run.out / "0.log");
        EXPECT_NE(log.find("x: 40\ny: 0\n" + (snaps / "goodA.json").string() + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("x: 50\ny: 0\n" + (snaps / "goodB.json").string() + "\n"), std::string::npos) << log;
    }
}

// The fixed program over one directory holding every bad sidecar at once.
TEST(BadInput, TheProgramTakesADirectoryOfBadSidecarsAndEndsNormally) {
    TempDir root;
    const fs::path snaps = root / kSnapshotDir;
    fs::create_directories(snaps);
    fs::create_directories(root / "run");
    writeGoodPair(snaps);
    std::vector<std::pair<fs::path, std::string>> skipped;
    for (const SidecarCase& c : sidecarCases()) {
        // Only the files the load skips: a usable one is no bad input, and one that makes
        // the survey refused would stop the run before the assembly.
        if (!c.skippedByLoad) continue;
        const SidecarOutcome outcome = c.make(snaps);
        skipped.insert(skipped.end(), outcome.skipped.begin(), outcome.skipped.end());
    }
    const CommandResult result = runFixedProgram(root / "run");
    EXPECT_EQ(result.status, 0);
    // The program names the directory as it was given ("../155/..."); a file that can be
    // resolved is named by its canonical path, one that cannot by that path and its name.
    for (const auto& file : skipped) {
        const std::string name = printableName(file.first.filename().string());
        int lines = 0;
        for (const std::string& line : splitLines(result.output))
            lines += line.rfind("skipped sidecar ", 0) == 0 &&
                     line.find("/" + name + ": " + file.second) != std::string::npos;
        EXPECT_EQ(lines, 1) << name << ": " << file.second;
    }
    EXPECT_EQ(linesStartingWith(result.output, "skipped sidecar "), static_cast<int>(skipped.size()));
    EXPECT_EQ(linesStartingWith(result.output, "IMG WIDTH DEG:72"), 1);
    const cv::Mat image = readImage(root / "run" / kResult);
    EXPECT_FALSE(image.empty());
}

// ---------------------------------------------------------------------------------------
// Snapshots

struct SnapshotCase {
    const char* what;
    // Makes the snapshot at `png` (or leaves it missing).
    std::function<void(const fs::path& png)> make;
    // The start of the reason readSnapshot gives; empty when the snapshot can be read.
    std::string reason;
    // False where the assembly cannot be run on the case yet (see the comment there).
    bool assemble = true;
};

std::vector<SnapshotCase> snapshotCases() {
    const std::string valid = pngBytes(noiseImage({150, 100}, CV_8UC1, 4));
    const std::string jpeg = jpegBytes(smoothTexture({150, 100}, 11, 3));
    // The PNG with one byte of its image data changed: whole, but its checksum fails.
    std::string damaged = valid;
    damaged[valid.size() / 2] = static_cast<char>(damaged[valid.size() / 2] ^ 0x55);
    return {
        {"JPEG named .png", [jpeg](const fs::path& png) { writeFile(png, jpeg); }, ""},
        {"truncated JPEG named .png", [jpeg](const fs::path& png) { writeFile(png, jpeg.substr(0, jpeg.size() / 2)); },
         "cannot be decoded as an image (a truncated JPEG: "},
        {"PNG whose image data is damaged", [damaged](const fs::path& png) { writeFile(png, damaged); },
         "cannot be decoded as an image (libpng error: IDAT: CRC error)"},
        {"missing", [](const fs::path&) {}, "does not exist"},
        {"zero bytes", [](const fs::path& png) { writeFile(png, ""); }, "is empty (0 bytes)"},
        {"truncated PNG", [valid](const fs::path& png) { writeFile(png, valid.substr(0, valid.size() / 2)); },
         "cannot be decoded as an image (a truncated PNG: "},
        {"not an image", [](const fs::path& png) { writeFile(png, "this is text, not a picture\n"); },
         "cannot be decoded as an image"},
        {"16-bit grey", [](const fs::path& png) { cv::imwrite(png.string(), noiseImage({150, 100}, CV_16UC1, 5)); }, ""},
        {"colour with alpha", [](const fs::path& png) { cv::imwrite(png.string(), noiseImage({150, 100}, CV_8UC4, 6)); }, ""},
        {"1 x 1 pixel", [](const fs::path& png) { cv::imwrite(png.string(), cv::Mat(1, 1, CV_8UC1, cv::Scalar(90))); }, ""},
        {"header claims 40000 x 40000 pixels", [](const fs::path& png) { writeFile(png, pngClaiming(40000, 40000)); },
         "its PNG header claims 40000 x 40000 pixels, more than the 1073741824 a snapshot may have"},
        {"header claims 30000 x 30000 pixels, data missing",
         [](const fs::path& png) { writeFile(png, pngClaiming(30000, 30000)); }, "cannot be decoded as an image"},
        {"snapshot is a directory", [](const fs::path& png) { fs::create_directory(png); }, "is a directory"},
        // The assembly still reads snapshots with cv::imread directly, which waits for ever
        // on a pipe; readSnapshot refuses it without opening it.
        {"snapshot is a named pipe", [](const fs::path& png) { ASSERT_EQ(mkfifo(png.c_str(), 0600), 0); },
         "is not a regular file", false},
    };
}

TEST(BadInput, SnapshotsThatCannotBeReadAreSkippedWithOneLineAndTheRestIsPainted) {
    // Two groups: the case's snapshot first and a good one after it; a good one first and
    // the case's snapshot after it.
    const cv::Point2d caseFirst(40, 0), goodSecond(50, 0), goodFirst(200, 0), caseSecond(210, 0);
    for (const SnapshotCase& c : snapshotCases()) {
        SCOPED_TRACE(c.what);
        TempDir snaps;
        for (const char* name : {"caseFirst", "caseSecond"}) c.make(snaps / (std::string(name) + ".png"));
        writeSidecar(snaps.path(), "caseFirst", caseFirst.x, caseFirst.y, kFovW, kFovH);
        writeSidecar(snaps.path(), "caseSecond", caseSecond.x, caseSecond.y, kFovW, kFovH);
        writeSidecar(snaps.path(), "goodSecond", goodSecond.x, goodSecond.y, kFovW, kFovH);
        writeSnapshot(snaps.path(), "goodSecond", 200, 130, 8);
        writeSidecar(snaps.path(), "goodFirst", goodFirst.x, goodFirst.y, kFovW, kFovH);
        writeSnapshot(snaps.path(), "goodFirst", 200, 130, 9);
        const fs::path firstPng = snaps / "caseFirst.png", secondPng = snaps / "caseSecond.png";

        // Whatever the snapshot, nothing of the read or the assembly reaches standard
        // error: what the image libraries say is in the one line, or nowhere.
        StandardErrorCapture standardError;
        ASSERT_TRUE(standardError.capturing());
        std::string why;
        const cv::Mat read = readSnapshot(firstPng.string(), why);
        const bool readable = c.reason.empty();
        EXPECT_EQ(read.empty(), !readable);
        if (readable) {
            EXPECT_EQ(read.type(), CV_8UC1);
            // The pixels the image library reads from the file itself.
            const cv::Mat direct = cv::imread(firstPng.string(), cv::IMREAD_GRAYSCALE);
            EXPECT_TRUE(samePixels(read, direct));
        } else {
            EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
            EXPECT_EQ(why.find('\n'), std::string::npos);
        }
        if (!c.assemble) {
            EXPECT_EQ(standardError.take(), "");
            continue;
        }

        Capture run;
        ASSERT_EQ(run.cap.base.load(snaps.path().string()), 0);
        EXPECT_EQ(run.takeProblems(), "");
        const MosaicReport report = run.cap.base.cumdump(kTileW, kTileH);
        const std::string problems = run.takeProblems();
        EXPECT_TRUE(report.complete()) << report.problem;
        EXPECT_EQ(report.groups, 2);
        ASSERT_EQ(run.placements.size(), 4u);
        const cv::Mat result = run.result();
        ASSERT_FALSE(result.empty()) << "the result decodes";
        ASSERT_EQ(result.size(), cv::Size(900, 200));
        const TilePlacement* first = run.placementOf(caseFirst);
        const TilePlacement* second = run.placementOf(caseSecond);
        ASSERT_TRUE(first != nullptr && second != nullptr);
        EXPECT_EQ(standardError.take(), "");
        if (readable) {
            EXPECT_EQ(problems, "");
            EXPECT_EQ(report.skipped, 0);
            EXPECT_EQ(first->path, TilePlacement::Path::Anchor);
            EXPECT_NE(second->path, TilePlacement::Path::Skipped);
            EXPECT_NE(run.placementOf(goodSecond)->path, TilePlacement::Path::Skipped);
            EXPECT_EQ(run.placementOf(goodFirst)->path, TilePlacement::Path::Anchor);
            continue;
        }
        // One line for each of the two copies, naming it; the reason is the assembly's.
        EXPECT_EQ(splitLines(problems).size(), 2u) << problems;
        for (const fs::path& png : {firstPng, secondPng}) {
            const std::string start = "skipped snapshot " + printableName(png.string()) + ": ";
            EXPECT_EQ(linesStartingWith(problems, start), 1) << problems;
        }
        EXPECT_EQ(report.skipped, 2);
        EXPECT_EQ(first->path, TilePlacement::Path::Skipped);
        EXPECT_EQ(second->path, TilePlacement::Path::Skipped);
        // The good ones are both anchors, copied unchanged, and nothing else was painted
        // outside the mark in the corner.
        const TilePlacement* a = run.placementOf(goodSecond);
        const TilePlacement* b = run.placementOf(goodFirst);
        EXPECT_EQ(a->path, TilePlacement::Path::Anchor);
        EXPECT_EQ(b->path, TilePlacement::Path::Anchor);
        const cv::Rect rectA(100, 0, kTileW, kTileH), rectB(400, 0, kTileW, kTileH);
        const auto tileOf = [&](const char* name) {
            return prepareTile(readGrey(snaps / name), {kTileW, kTileH});
        };
        EXPECT_EQ(cv::norm(result(rectA), tileOf("goodSecond.png"), cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(result(rectB), tileOf("goodFirst.png"), cv::NORM_INF), 0);
        cv::Mat rest = result.clone();
        rest(rectA).setTo(0);
        rest(rectB).setTo(0);
        rest(cv::Rect(0, 0, 20, 20)).setTo(0);
        EXPECT_EQ(cv::countNonZero(rest), 0);
        EXPECT_EQ(countLines(readFile(run.out / "0.log"), ".json"), 2);
        EXPECT_EQ(countLines(readFile(run.out / "1.log"), ".json"), 2);
    }
}

// Restores the effective user it was made under.
struct EffectiveUser {
    uid_t saved = geteuid();
    ~EffectiveUser() { EXPECT_EQ(seteuid(saved), 0); }
};

// A snapshot that exists but cannot be opened is refused for that reason, not as an
// image that cannot be decoded. Root reads a file of mode 000 all the same, so as root
// the read is made as the user "nobody" (65534), which may not.
TEST(BadInput, ASnapshotThatCannotBeOpenedSaysWhy) {
    TempDir snaps;
    const fs::path png = writeSnapshot(snaps.path(), "locked", 200, 130, 12);
    fs::permissions(png, fs::perms::none);
    // The directory must be searchable by the reading user, or stat would say it first.
    fs::permissions(snaps.path(), fs::perms::owner_all | fs::perms::others_exec);
    std::string why;
    cv::Mat read;
    {
        EffectiveUser user;
        if (user.saved == 0) {
            ASSERT_EQ(seteuid(65534), 0);
        }
        // The case needs a file that can be looked at but not opened; where the system
        // denies the look too (or lets the open through), it cannot be made here.
        struct stat info;
        if (::stat(png.c_str(), &info) != 0 || access(png.c_str(), R_OK) == 0)
            GTEST_SKIP() << "no file here can be looked at but not opened";
        read = readSnapshot(png.string(), why);
    }
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(why, "cannot be read (Permission denied)");
    fs::permissions(png, fs::perms::owner_read | fs::perms::owner_write);
}

// The fixed program over one directory holding every bad snapshot at once, each the
// first of a group whose second snapshot is good; a readable one is the group's anchor
// and its partner has no snapshot, so that the run registers nothing and stays quick.
TEST(BadInput, TheProgramTakesADirectoryOfBadSnapshotsAndEndsNormally) {
    TempDir root;
    const fs::path snaps = root / kSnapshotDir;
    fs::create_directories(snaps);
    fs::create_directories(root / "run");
    std::vector<std::string> skipped;
    int n = 0;
    for (const SnapshotCase& c : snapshotCases()) {
        if (!c.assemble) continue;
        // Five groups across a turn, 70 degrees apart, in rows 100 units apart: never
        // neighbours of one another, on a canvas of 3 tile rows.
        const std::string name = "case" + std::to_string(n);
        const double x = 5 + 70 * (n % 5), y = 100 * (n / 5);
        c.make(snaps / (name + ".png"));
        writeSidecar(snaps, name, x, y, kFovW, kFovH);
        writeSidecar(snaps, "good" + std::to_string(n), x + 10, y, kFovW, kFovH);
        // Each group has exactly one snapshot that is skipped: the case's, or the partner
        // of a readable one.
        if (c.reason.empty()) {
            skipped.push_back("good" + std::to_string(n) + ".png: ");
        } else {
            writeSnapshot(snaps, "good" + std::to_string(n), 200, 130, 10 + n);
            skipped.push_back(name + ".png: ");
        }
        ++n;
    }
    const CommandResult result = runFixedProgram(root / "run");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(linesStartingWith(result.output, "skipped snapshot "), n);
    for (const std::string& name : skipped)
        EXPECT_EQ(countLines(result.output, "/snapshots/" + name), 1) << name;
    EXPECT_EQ(linesStartingWith(result.output, "ROIS: "), n);
    EXPECT_FALSE(readImage(root / "run" / kResult).empty());
}

// ---------------------------------------------------------------------------------------
// Canvas limits

TEST(BadInput, SurveysBeyondTheCanvasLimitAreRefusedBeforeAllocating) {
    // 900 columns; rows trunc(2.5 y) + 200. The limit of 4 GiB allows 4772185 rows:
    // y = 1908794 needs exactly that many, y = 1908794.5 one more.
    const CanvasLimits limits;
    ASSERT_EQ(limits.maxCanvasBytes, std::uint64_t{4} << 30);
    const auto geometry = [](double maxY) {
        return computeCanvasGeometry(kTileW, kTileH, {0, 0, 0, maxY}, kFovW, kFovH);
    };
    ASSERT_TRUE(geometry(1908794).ok);
    EXPECT_EQ(std::uint64_t(geometry(1908794).geometry.canvasRows) * 900, 4294966500u);
    ASSERT_FALSE(geometry(1908794.5).ok);

    // Found by fuzzing: extents whose largest y is negative (getEdgeValues never gives
    // one, but the geometry takes any) made a canvas of negative height that was accepted.
    const GeometryOutcome negative =
        computeCanvasGeometry(770, 605, {605, 1051, 206.5, -359.95}, 40, 40);
    EXPECT_FALSE(negative.ok);
    EXPECT_EQ(negative.problem,
              "canvas of -4234 x 7700 pixels (field of view 40 x 40, largest y -359.95) has no pixels");

    struct Case {
        double y;
        const char* line;
    };
    const Case cases[] = {
        {1908794.5, "cannot assemble the mosaic: canvas of 4.77219e+06 x 900 pixels (field of view 72 x 40, "
                    "largest y 1.90879e+06) exceeds the limit of 4294967296 bytes"},
        {2e6, "cannot assemble the mosaic: canvas of 5.0002e+06 x 900 pixels (field of view 72 x 40, "
              "largest y 2e+06) exceeds the limit of 4294967296 bytes"},
        {1e12, "cannot assemble the mosaic: canvas of 2.5e+12 x 900 pixels"},
        {1e308, "cannot assemble the mosaic: canvas of inf x 900 pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.y);
        TempDir snaps;
        writeGoodPair(snaps.path());
        writeSidecar(snaps.path(), "far", 60, c.y, kFovW, kFovH);
        Capture run;
        ASSERT_EQ(run.cap.base.load(snaps.path().string()), 0);
        EXPECT_EQ(run.takeProblems(), "");
        const MosaicReport report = run.cap.base.cumdump(kTileW, kTileH);
        EXPECT_EQ(report.status, MosaicReport::Status::NoCanvas);
        const std::string problems = run.takeProblems();
        EXPECT_EQ(splitLines(problems).size(), 1u) << problems;
        EXPECT_EQ(problems.rfind(c.line, 0), 0u) << problems;
        // Refused before anything is allocated or walked: no tile handled, nothing written,
        // the catalogue as loaded.
        EXPECT_TRUE(run.placements.empty());
        EXPECT_EQ(run.cap.base.points.size(), 3u);
        EXPECT_TRUE(fs::is_empty(run.out.path()));
    }

    // The fixed program stops with status 1 and the one line.
    TempDir root;
    const fs::path snaps = root / kSnapshotDir;
    fs::create_directories(snaps);
    fs::create_directories(root / "run");
    writeGoodPair(snaps);
    writeSidecar(snaps, "far", 60, 2e6, kFovW, kFovH);
    const CommandResult result = runFixedProgram(root / "run");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(linesStartingWith(result.output, "cannot assemble the mosaic: canvas of "), 1) << result.output;
    EXPECT_TRUE(fs::is_empty(root / "run"));
}

}  // namespace

namespace {

// Three sidecars whose positions round to one place: the path map keeps the one read
// last, and each that it takes over is named with the one that takes it over.
TEST(BadInput, SidecarsOfOnePlaceAreNamedWhenThePathMapCannotHoldThem) {
    TempDir snaps;
    const std::vector<cv::Point2d> at = {{29.8, 0}, {30.2, 0.3}, {30, -0.2}};
    for (size_t i = 0; i < at.size(); ++i) {
        writeSidecar(snaps.path(), "s" + std::to_string(i), at[i].x, at[i].y, kFovW, kFovH);
        writeSnapshot(snaps.path(), "s" + std::to_string(i), 200, 130, static_cast<int>(i) + 1);
    }
    std::vector<std::string> read;  // sidecars in the order the load reads them
    for (const fs::path& entry : listingOrder(snaps.path()))
        if (entry.extension() == ".json") read.push_back(fs::canonical(entry).string());
    ASSERT_EQ(read.size(), 3u);

    Capture run;
    ASSERT_EQ(run.cap.base.load(snaps.path().string()), 0);
    const std::vector<std::string> lines = splitLines(run.takeProblems());
    ASSERT_EQ(lines.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(lines[i], "sidecar " + printableName(read[i]) + " rounds to the place of " +
                                printableName(read[i + 1]) +
                                " (30, 0), which takes it over in the path map: the default "
                                "method assembles only that one");
    EXPECT_EQ(run.cap.base.points.size(), 3u);
    ASSERT_EQ(run.cap.base.paths.size(), 1u);
    EXPECT_EQ(run.cap.base.paths.begin()->second, read.back());
    // Each sidecar is still known with its own position, for the refined method.
    const Catalogue catalogue = run.cap.base.catalogue();
    ASSERT_EQ(catalogue.sidecars.size(), 3u);
    for (const CataloguedSidecar& s : catalogue.sidecars) {
        const auto named = std::find(read.begin(), read.end(), s.path);
        ASSERT_NE(named, read.end()) << s.path;
        const size_t i = std::stoul(fs::path(s.path).stem().string().substr(1));
        EXPECT_EQ(s.position, at[i]) << s.path;
    }
}

// A snapshot of the survey that an output would overwrite: both methods refuse before
// any work, with one line, and the snapshot is left as it was.
TEST(BadInput, AnOutputThatIsASnapshotOfTheSurveyIsRefusedUpFront) {
    for (const std::string name : {"AAAAAAA", "result0GIOJSDFI", "refined_mosaic"}) {
        SCOPED_TRACE(name);
        TempDir snaps;
        writeGoodPair(snaps.path());
        writeSidecar(snaps.path(), name, 45, 0, kFovW, kFovH);
        writeSnapshot(snaps.path(), name, 200, 130, 9);
        const std::string before = readFile(snaps / (name + ".png"));
        const std::string line = "the output " + printableName((snaps / (name + ".png")).string()) +
                                 " is the snapshot of " +
                                 printableName((snaps / (name + ".json")).string()) +
                                 ": an input is never overwritten";
        Capture run;
        run.cap.base.context().outputDir = snaps.path().string();
        ASSERT_EQ(run.cap.base.load(snaps.path().string()), 0);
        run.takeProblems();
        if (name == "refined_mosaic") {
            const RefineReport report =
                refineMosaic(run.cap.base.catalogue(), run.cap.base.context(), kTileW, kTileH);
            EXPECT_EQ(report.status, RefineReport::Status::Refused);
            EXPECT_EQ(run.takeProblems(), "cannot assemble the refined mosaic: " + line + "\n");
        } else {
            const MosaicReport report = run.cap.base.cumdump(kTileW, kTileH);
            EXPECT_EQ(report.status, MosaicReport::Status::Refused);
            EXPECT_EQ(run.takeProblems(), "cannot assemble the mosaic: " + line + "\n");
            EXPECT_TRUE(run.placements.empty());
            EXPECT_EQ(run.cap.base.points.size(), 3u) << "the catalogue as loaded";
        }
        EXPECT_TRUE(readFile(snaps / (name + ".png")) == before);
        EXPECT_FALSE(fs::exists(snaps / kResult) && name != "result0GIOJSDFI");
    }
}

}  // namespace
