// The command-line front end `unroll`, run as a process without a display, and its
// progress text.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "cli/progress.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs unroll with `args` (shell words) in `dir`; its error stream is kept in `errFile`,
// which must lie outside `dir` so as not to count as a file of the run.
CliResult runCli(const fs::path& dir, const std::string& args, const fs::path& errFile) {
    const CommandResult run = runIn(
        dir, "env -u DISPLAY " + std::string(UNROLL_CLI_BIN) + " " + args + " 2>'" +
                 errFile.string() + "'");
    return {run.status, run.output, readFile(errFile)};
}

// Two snapshots too far apart to be neighbours: a run only logs them, in a blink.
const char kTwoSingletons[] =
    "--step-x 40 --step-y 100 --x-min 166 --x-max 206 --y-min 100 --y-max 100 --no-anchor "
    "--width 80 --height 60";
// A pair of small neighbouring snapshots and one singleton.
const char kSmallGroup[] =
    "--width 400 --height 300 --x-min 206 --x-max 226 --y-min 100 --y-max 100 --no-anchor "
    "--singleton 40,400";

const std::set<std::string> kRunFiles = {"0.log", "AAAAAAA.png", "result0GIOJSDFI.png",
                                         "singletons.log"};

TEST(UnrollCli, CommandLinesGiveTheirExitStatusAndMessage) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "snaps", kTwoSingletons));
    fs::create_directories(root / "empty");
    writeFile(root / "empty" / "notes.txt", "no sidecars here");
    fs::create_directories(root / "fov0");
    writeFile(root / "fov0" / "a.json", "{\"depthPos\": {\"x\": 206, \"y\": 100}}");
    writeFile(root / "notadir.txt", "a file");
    // A directory where the result image should go: it cannot be put in place.
    fs::create_directories(root / "blocked" / "result0GIOJSDFI.png");
    fs::create_symlink("nowhere", root / "dangling");

    enum Stream { Out, Err };
    struct Row {
        std::string args;
        int status;
        Stream stream;        // where the message is
        std::string pattern;  // searched for in that stream
        std::string result;   // the result image written, relative to the working directory
        int resultCols;       // its width: one turn plus one tile, 360 / 40 + 1 tiles
    };
    const std::vector<Row> rows = {
        {"--help", 0, Out, "^Usage: unroll \\[OPTIONS\\] SNAPSHOT_DIR\n", "", 0},
        {"-h ../snaps", 0, Out, "--tile WxH", "", 0},
        {"--version", 0, Out, "^unroll [0-9]+\\.[0-9]+\\.[0-9]+\n$", "", 0},
        {"../snaps --no-gui -q", 0, Out, "^$", "result0GIOJSDFI.png", 7700},
        {"--tile=300x225 -o out ../snaps", 0, Out,
         "\ndone: anchor 0, warped 0, template 0, singletons 2, skipped 0 -> "
         "out/result0GIOJSDFI.png \\([0-9.]+ s\\)\n$",
         "out/result0GIOJSDFI.png", 3000},
        // Wide tiles are scaled by 0.4, as in the fixed program.
        {"--tile 2000x1500 --no-wait -qoout -- ../snaps", 0, Out, "^$", "out/result0GIOJSDFI.png",
         8000},
        // The refined method writes its own image, one turn wide (9 tiles of 300).
        {"--refine --tile 300x225 -o out ../snaps", 0, Out,
         "\ndone: placed 2, unpaired 2, skipped 0, pairs 0 accepted, 0 dropped -> "
         "out/refined_mosaic.png \\([0-9.]+ s\\)\n$",
         "out/refined_mosaic.png", 2700},
        {"--refine --refine-bound 5,x ../snaps", 2, Err, "^unroll: bad --refine-bound value '5,x'",
         "", 0},
        {"--refine --refine-bound 0,10 ../snaps", 2, Err, "^unroll: bad --refine-bound value", "", 0},
        {"--refine --refine-pairs pixels --refine-cache 0 ../snaps", 2, Err,
         "^unroll: bad --refine-cache value '0': expected a whole number of MiB", "", 0},
        {"--refine ../snaps --refine-bound", 2, Err,
         "^unroll: option --refine-bound needs a value \\(DEG,UNITS\\)", "", 0},
        {"", 2, Err, "^unroll: missing SNAPSHOT_DIR", "", 0},
        {"--bogus ../snaps", 2, Err, "^unroll: unknown option '--bogus'\n", "", 0},
        {"-qx ../snaps", 2, Err, "^unroll: unknown option '-x'\n", "", 0},
        {"--tile 300 ../snaps", 2, Err, "^unroll: bad --tile value '300'", "", 0},
        {"--tile 0x225 ../snaps", 2, Err, "^unroll: bad --tile value '0x225'", "", 0},
        {"--tile 99999999999x1 ../snaps", 2, Err, "^unroll: bad --tile value", "", 0},
        {"--tile=-300x225 ../snaps", 2, Err, "^unroll: bad --tile value '-300x225'", "", 0},
        {"../snaps --tile", 2, Err, "^unroll: option --tile needs a value", "", 0},
        {"../snaps -o ''", 2, Err, "^unroll: option -o needs a directory", "", 0},
        {"--quiet=yes ../snaps", 2, Err, "^unroll: option --quiet takes no value\n", "", 0},
        {"../snaps ../empty", 2, Err, "^unroll: unexpected argument '../empty'", "", 0},
        {"../missing", 2, Err, "^unroll: snapshot directory '../missing' does not exist\n", "", 0},
        {"-o out ../notadir.txt", 2, Err,
         "^unroll: snapshot directory '../notadir.txt' is not a directory\n", "", 0},
        {"../empty", 1, Err, "^unroll: nothing to assemble: no sidecar NAME.json could be loaded "
                             "from '../empty'\n$", "", 0},
        {"-q ../fov0", 1, Err, "^unroll: no mosaic: field of view 0 x 0", "", 0},
        {"-o ../blocked ../snaps", 1, Err,
         "^unroll: no mosaic: cannot write \\.\\./blocked/result0GIOJSDFI\\.png: ", "", 0},
        {"-o ../notadir.txt/out ../snaps", 1, Err,
         "^unroll: cannot create output directory '../notadir.txt/out'", "", 0},
        {"-o ../dangling ../snaps", 1, Err,
         "^unroll: output directory '\\.\\./dangling' is a symbolic link to 'nowhere', which does "
         "not exist\n$", "", 0},
        {"-o ../dangling/ ../snaps", 1, Err,
         "^unroll: output directory '\\.\\./dangling/' is a symbolic link to 'nowhere', which "
         "does not exist\n$", "", 0},
        {"-o ../dangling/out ../snaps", 1, Err,
         "^unroll: output directory '\\.\\./dangling/out' is under '\\.\\./dangling', a symbolic "
         "link to 'nowhere', which does not exist\n$", "", 0},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE("unroll " + row.args);
        const fs::path cwd = root / ("run" + std::to_string(i));
        fs::create_directories(cwd);
        const CliResult result = runCli(cwd, row.args, root / ("err" + std::to_string(i)));
        EXPECT_EQ(result.status, row.status) << result.err;
        const std::string& text = row.stream == Out ? result.out : result.err;
        EXPECT_TRUE(std::regex_search(text, std::regex(row.pattern))) << text;
        if (row.status == 0) {
            EXPECT_EQ(result.err, "");
        }
        if (row.status == 2) {
            // One line naming the problem and one pointing at the help.
            EXPECT_EQ(splitLines(result.err).size(), 2u) << result.err;
            EXPECT_EQ(countLines(result.err, "Try 'unroll --help'"), 1);
        }
        if (row.status == 1) {
            EXPECT_EQ(splitLines(result.err).size(), 1u) << result.err;
        }
        if (row.result.empty()) {
            EXPECT_TRUE(fileNamesIn(cwd).empty());
        } else {
            const cv::Mat image = readImage(cwd / row.result);
            EXPECT_EQ(image.cols, row.resultCols);
        }
    }
}

TEST(UnrollCli, WritesEveryFileIntoTheOutputDirectoryAndNothingElsewhere) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "survey", kSmallGroup));
    const std::set<std::string> surveyFiles = fileNamesIn(root / "survey");
    fs::create_directories(root / "cwd");
    const fs::path out = root / "fresh" / "deeper";

    const CliResult result =
        runCli(root / "cwd", "--tile 300x225 -o '" + out.string() + "' ../survey", root / "err");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fileNamesIn(out), kRunFiles);
    EXPECT_TRUE(fileNamesIn(root / "cwd").empty());
    EXPECT_EQ(fileNamesIn(root / "survey"), surveyFiles);
    EXPECT_EQ(countLines(readFile(out / "singletons.log"), "/survey/snap_"), 1);
    EXPECT_EQ(countLines(readFile(out / "0.log"), "/survey/snap_"), 2);

    // The summary accounts for every snapshot and names the result.
    std::smatch counts;
    const std::string last = splitLines(result.out).back();
    ASSERT_TRUE(std::regex_match(
        last, counts,
        std::regex("done: anchor 1, warped ([0-9]+), template ([0-9]+), singletons 1, skipped 0 "
                   "-> (.*) \\([0-9]+\\.[0-9] s\\)")))
        << last;
    EXPECT_EQ(std::stoi(counts[1]) + std::stoi(counts[2]), 1);
    EXPECT_EQ(counts[3], (out / "result0GIOJSDFI.png").string());
}

TEST(UnrollCli, QuietKeepsOnlyProblemsOnStandardOutputAndWritesTheSameFiles) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "survey", kSmallGroup));
    writeFile(root / "survey" / "broken.json", "{ not json");
    const CliResult loud = runCli(root.path(), "--tile 300x225 -o loud survey", root / "err1");
    const CliResult quiet = runCli(root.path(), "--tile 300x225 -q -o quiet survey", root / "err2");
    ASSERT_EQ(loud.status, 0) << loud.err;
    ASSERT_EQ(quiet.status, 0) << quiet.err;

    // The skipped sidecar is the only line left.
    EXPECT_EQ(splitLines(quiet.out).size(), 1u) << quiet.out;
    EXPECT_EQ(countLines(quiet.out, "skipped sidecar " + (root / "survey/broken.json").string() +
                                        ": is not valid JSON"),
              1);
    EXPECT_EQ(countLines(loud.out, "skipped sidecar "), 1);
    EXPECT_GT(splitLines(loud.out).size(), 20u);
    EXPECT_EQ(quiet.err, "");

    ASSERT_EQ(fileNamesIn(root / "quiet"), kRunFiles);
    ASSERT_EQ(fileNamesIn(root / "loud"), kRunFiles);
    for (const std::string& name : kRunFiles)
        EXPECT_TRUE(readFile(root / "quiet" / name) == readFile(root / "loud" / name)) << name;
}

TEST(UnrollCli, GivesTheSameFilesAndTraceAsTheFixedProgram) {
    TempDir root;
    const fs::path snapshots = root / kSnapshotDir;
    // Snapshots of the tile size the fixed program uses, so that both scale them alike;
    // one pair of neighbours and one singleton keep the large canvas quick.
    ASSERT_TRUE(makeSurvey(snapshots, "--width 770 --height 605 --x-min 206 --x-max 226 --y-min 100 "
                                      "--y-max 100 --no-anchor --singleton 40,400"));
    fs::create_directories(root / "run");
    const CommandResult fixed = runFixedProgram(root / "run");
    const CliResult cli = runCli(root / "run", std::string("-o ../cli ../") + kSnapshotDir, root / "err");
    ASSERT_EQ(fixed.status, 0) << fixed.output;
    ASSERT_EQ(cli.status, 0) << cli.err;

    EXPECT_EQ(fileNamesIn(root / "cli"), kRunFiles);
    EXPECT_EQ(fileNamesIn(root / "run"), kRunFiles);
    for (const std::string& name : kRunFiles)
        EXPECT_TRUE(readFile(root / "cli" / name) == readFile(root / "run" / name)) << name;

    // The same trace, without the fixed program's lookup of one position (the line before
    // the field of view) and with the summary at the end.
    std::vector<std::string> expected = splitLines(fixed.output);
    const auto fieldOfView = std::find(expected.begin(), expected.end(), "IMG HEIGHT:100");
    ASSERT_NE(fieldOfView, expected.begin());
    ASSERT_NE(fieldOfView, expected.end());
    expected.erase(fieldOfView - 1);
    std::vector<std::string> actual = splitLines(cli.out);
    ASSERT_FALSE(actual.empty());
    EXPECT_EQ(actual.back().rfind("done: anchor 1, warped 1, template 0, singletons 1", 0), 0u)
        << actual.back();
    actual.pop_back();
    EXPECT_TRUE(actual == expected);
}

TEST(ProgressText, ShowsShareCountsClockAndTimeLeft) {
    struct Row {
        ProgressState state;
        int columns;
        std::string text;
    };
    const std::vector<Row> rows = {
        {{0, 16, 0, 0.0}, 80,
         "[------------------------] 0/16 snapshots, 0 groups, 0:00 elapsed, -:-- left"},
        // A quarter done in 10 s leaves three times as long.
        {{4, 16, 0, 10.0}, 80,
         "[######------------------] 4/16 snapshots, 0 groups, 0:10 elapsed, 0:30 left"},
        {{1, 3, 0, 4000.0}, 90,
         "[########----------------] 1/3 snapshots, 0 groups, 1:06:40 elapsed, 2:13:20 left"},
        {{16, 16, 2, 75.9}, 80,
         "[########################] 16/16 snapshots, 2 groups, 1:15 elapsed, 0:00 left"},
        // A narrow terminal gets as much as fits in one line less one column.
        {{4, 16, 0, 10.0}, 40, "[######------------------] 4/16 snapsho"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(progressText(row.state, row.columns), row.text);
    }
}

}  // namespace
