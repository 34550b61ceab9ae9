// Whole outputs: a run that is killed at any moment, or whose writes are refused (a full
// disk, a directory that cannot be written), never leaves a truncated or corrupt
// "result0GIOJSDFI.png", "AAAAAAA.png" or log in place of the previous one; a refused
// write gives one line, and for the final image the run reports failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "test_support.h"

using namespace testing_support;

namespace {

constexpr char kWarped[] = "AAAAAAA.png";
// One group of three overlapping snapshots (two of them placed by registration) and one
// singleton.
constexpr char kSurveyFlags[] =
    "--x-min 10 --x-max 50 --step-x 20 --y-min 0 --y-max 0 --width 300 --height 225 --no-anchor"
    " --singleton 250,0";

// A PNG that is all there: its signature, its closing IEND chunk, and it decodes to an
// 8-bit grey image of the given size.
::testing::AssertionResult wholePng(const fs::path& file, cv::Size size) {
    const std::string bytes = readFile(file);
    const std::string signature("\x89PNG\r\n\x1a\n", 8);
    const std::string end("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    if (bytes.size() < signature.size() + end.size() || bytes.compare(0, 8, signature) != 0)
        return ::testing::AssertionFailure() << file << " does not start like a PNG (" << bytes.size() << " bytes)";
    if (bytes.compare(bytes.size() - end.size(), end.size(), end) != 0)
        return ::testing::AssertionFailure() << file << " does not end with the IEND chunk: truncated";
    const cv::Mat image = cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
    if (image.empty() || image.type() != CV_8UC1 || image.size() != size)
        return ::testing::AssertionFailure() << file << " does not decode to a grey " << size << " image";
    return ::testing::AssertionSuccess();
}

// A child process running a shell command in `dir`, its standard output read line by
// line; the error stream is discarded.
class Child {
public:
    Child(const fs::path& dir, const std::string& command) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) return;
        const std::string script = "cd '" + dir.string() + "' && " + command;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipeEnds[1], STDOUT_FILENO);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDERR_FILENO);
            close(pipeEnds[0]);
            close(pipeEnds[1]);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeEnds[1]);
        out_ = fdopen(pipeEnds[0], "r");
    }
    ~Child() {
        if (out_ != nullptr) fclose(out_);
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Reads the output; calls `onLine` for every line until it returns true, then kills
    // the child at once. Returns the raw wait status.
    int run(const std::function<bool(const std::string&)>& onLine = {}) {
        char* line = nullptr;
        size_t capacity = 0;
        bool killed = false;
        while (out_ != nullptr && getline(&line, &capacity, out_) >= 0) {
            output += line;
            if (!killed && onLine && onLine(line)) {
                kill(pid_, SIGKILL);
                killed = true;
            }
        }
        free(line);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
        return status;
    }
    std::string output;

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    int status_ = -1;
};

// A survey of one group of three overlapping snapshots (two of them placed by
// registration) and one singleton, the fixed program's layout around it, and the
// outputs of one complete run kept as "the previous ones".
class WholeOutputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite_ = new TempDir;
        ASSERT_TRUE(makeSurvey(*suite_ / kSnapshotDir, kSurveyFlags));
        fs::create_directories(previous());
        Child first(previous(), program());
        const int status = first.run();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first.output;
        ASSERT_EQ(fileNamesIn(previous()),
                  (std::set<std::string>{"0.log", kWarped, kResult, "singletons.log"}));
        canvas_ = readImage(previous() / kResult).size();
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
    }

    static fs::path previous() { return *suite_ / "previous"; }
    // The fixed program without a display; `limited` lets no file grow beyond 8 KiB.
    static std::string program(bool limited = false) {
        return std::string("exec ") + (limited ? "prlimit --fsize=8192 " : "") + "env -u DISPLAY " +
               UNROLL_TEST_BIN;
    }

    // A fresh working directory beside the survey holding the previous outputs.
    fs::path freshRun(const std::string& name) const {
        const fs::path run = *suite_ / name;
        fs::create_directories(run);
        for (const auto& entry : fs::directory_iterator(previous()))
            fs::copy_file(entry.path(), run / entry.path().filename());
        return run;
    }

    // Every output is the previous one or a whole new one.
    void expectWholeOutputs(const fs::path& run) const {
        for (const char* image : {kResult, kWarped}) {
            EXPECT_TRUE(wholePng(run / image, canvas_)) << image;
        }
        // The logs: a group log is replaced whole (the same survey gives the same text);
        // the singletons log holds only whole records, one more at most.
        EXPECT_EQ(readFile(run / "0.log"), readFile(previous() / "0.log"));
        const std::string before = readFile(previous() / "singletons.log");
        const std::string after = readFile(run / "singletons.log");
        EXPECT_TRUE(after == before || after == before + before) << after;
    }

    static TempDir* suite_;
    static cv::Size canvas_;
};

TempDir* WholeOutputs::suite_ = nullptr;
cv::Size WholeOutputs::canvas_;

TEST_F(WholeOutputs, AnInterruptedRunLeavesThePreviousOrAWholeNewImage) {
    struct Case {
        const char* what;
        std::string prefix;                              // shell commands before the program
        bool limited;                                    // no file may grow beyond 8 KiB
        std::function<bool(const std::string&)> killAt;  // kill the run after this line
        // What must come of it: the process killed by this signal, or else exit status 1
        // with one line for each file that could not be written.
        int signal;
    };
    // Counts the lines of one kind, so that the run is killed after the n-th.
    auto nth = [](const std::string& start, int n) {
        auto seen = std::make_shared<int>(0);
        return [=](const std::string& line) { return line.rfind(start, 0) == 0 && ++*seen == n; };
    };
    const Case cases[] = {
        // Files may not grow beyond 8 KiB: the first image write is cut off by SIGXFSZ
        // in the middle of its data.
        {"killed by the file size limit in the middle of an image", "", true, {}, SIGXFSZ},
        // The same limit with SIGXFSZ ignored: every write beyond 8 KiB fails as on a
        // full disk, and the run goes on.
        {"writes refused as on a full disk", "trap '' XFSZ; ", true, {}, 0},
        // Killed while the second and third snapshots are registered, blended and
        // written, and while the final image is written.
        {"killed at the second snapshot", "", false, nth("file: ", 2), SIGKILL},
        {"killed at the third snapshot", "", false, nth("file: ", 3), SIGKILL},
        {"killed after the group", "", false, nth("ROIS: ", 1), SIGKILL},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path run = freshRun("run" + std::to_string(n++));
        Child child(run, c.prefix + program(c.limited));
        const int status = child.run(c.killAt);
        if (c.signal == SIGXFSZ) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        } else if (c.signal == SIGKILL) {
            // The run may just have ended by itself before the signal came.
            EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                        (WIFEXITED(status) && WEXITSTATUS(status) == 0))
                << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            const std::vector<std::string> lines = splitLines(child.output);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), std::string("cannot write ") + kResult + ": cannot write it (File too large)");
            EXPECT_EQ(linesStartingWith(child.output, std::string("cannot write ") + kResult + ": "), 1);
            EXPECT_LE(linesStartingWith(child.output, std::string("cannot write ") + kWarped + ": "), 1);
            EXPECT_EQ(linesStartingWith(child.output, "cannot write "),
                      1 + linesStartingWith(child.output, std::string("cannot write ") + kWarped + ": "));
            // The program took its failed writes away again.
            EXPECT_EQ(fileNamesIn(run), fileNamesIn(previous()));
        }
        if (c.signal != SIGKILL) {
            // Nothing was put in place: the previous images are there byte for byte.
            for (const char* image : {kResult, kWarped})
                EXPECT_EQ(readFile(run / image), readFile(previous() / image)) << image;
        }
        expectWholeOutputs(run);
    }
}

// A log record appended when the disk fills in its middle must not stay half-written.
TEST_F(WholeOutputs, AnAppendCutOffByAFullDiskLeavesNoHalfRecord) {
    const fs::path run = freshRun("append");
    // The singletons log ends 30 bytes below the 8 KiB the run may write to a file, so
    // that the singleton's record (over 60 bytes) is cut off in its middle.
    const std::string record = readFile(previous() / "singletons.log");
    ASSERT_GT(record.size(), 60u);
    std::string log;
    while (log.size() + record.size() <= 8192 - 30) log += record;
    log.append(8192 - 30 - log.size(), '\n');
    writeFile(run / "singletons.log", log);
    Child child(run, "trap '' XFSZ; " + program(true));
    const int status = child.run();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(linesStartingWith(child.output, "cannot write singletons.log: "), 1) << child.output;
    const std::string after = readFile(run / "singletons.log");
    EXPECT_TRUE(after == log) << "the log is not as it was: " << after.size() << " bytes instead of "
                              << log.size() << ", ending in \""
                              << after.substr(std::min(after.size(), log.size() - 20)) << "\"";
}

TEST(WholeOutputsRefused, ADirectoryThatRefusesWritesGivesOneLinePerFileAndAFailedResult) {
    TempDir root;
    const fs::path snaps = root / "snaps";
    ASSERT_TRUE(makeSurvey(snaps, kSurveyFlags));
    writeFile(root / "plain", "a file, not a directory");
    fs::create_directories(root / "readonly");
    fs::permissions(root / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        const char* what;
        fs::path outputDir;
        bool needsUnprivileged;  // permission bits do not stop root
    };
    const Case cases[] = {
        {"a regular file", root / "plain", false},
        {"a directory of /proc, where nobody can create files", "/proc", false},
        {"a directory without write permission", root / "readonly", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsUnprivileged && geteuid() == 0) continue;
        CapturedBase cap;
        std::ostringstream problems;
        cap.base.context().trace.setProblemOutput(problems);
        cap.base.context().outputDir = c.outputDir.string();
        int handled = 0;
        cap.base.context().tileObserver = [&](const TilePlacement&) { ++handled; };
        ASSERT_EQ(cap.base.load(snaps.string()), 0);
        const MosaicReport report = cap.base.cumdump(200, 100);
        EXPECT_EQ(report.status, MosaicReport::Status::ResultNotWritten);
        // The run went on: every snapshot handled, the singleton too.
        EXPECT_EQ(handled, 3);
        EXPECT_EQ(report.singletons, 1);
        const std::string text = problems.str();
        const std::string dir = c.outputDir.string() + "/";
        EXPECT_EQ(linesStartingWith(text, "cannot write " + dir + "singletons.log: "), 1) << text;
        EXPECT_EQ(linesStartingWith(text, "cannot write " + dir + "0.log: "), 1) << text;
        EXPECT_EQ(linesStartingWith(text, "cannot write " + dir + kWarped + ": "), report.rois > 0 ? 1 : 0)
            << text;
        EXPECT_EQ(linesStartingWith(text, "cannot write " + dir + kResult + ": "), 1) << text;
        EXPECT_EQ(linesStartingWith(text, "cannot write "), static_cast<int>(splitLines(text).size()));
        ASSERT_FALSE(splitLines(text).empty());
        EXPECT_EQ(splitLines(text).back(), report.problem);
    }
    EXPECT_EQ(readFile(root / "plain"), "a file, not a directory");
    fs::permissions(root / "readonly", fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(root / "readonly"));
}

}  // namespace
