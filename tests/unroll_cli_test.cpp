// The command-line front end `unroll`, run as a process without a display: its methods,
// its console (summary, trace, problems, the bar on a terminal) and its texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "common/trace.h"
#include "common/mosaic_format.h"
#include "inspect/mosaic_metadata.h"
#include "inspect/viewer.h"
#include "refine/refine.h"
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
// The refined method's files, with the viewer where its script library is installed.
const std::set<std::string> kRefinedFiles = [] {
    std::set<std::string> files = {kRefinedMosaicFile, kRefinedPyramidFile, kRefinedPositionsFile, kRefinedPairsFile,
                                   kMosaicMetadataFile, kCoverageMaskFile,    kCoverageTableFile,
                                   kGapsTableFile,      kQualityImageFile,    kReportFile,
                                   kPairJournalFile};
    std::error_code ec;
    if (fs::is_directory(installedOpenSeadragonDir(), ec)) files.insert(kViewerFolder);
    return files;
}();

// Lines that only a trace prints: the catalogue's, the greedy method's and the refined
// method's.
const char* const kTraceLines[] = {"ZOTH IM GONNA DIVIDE", "path: ", "IMG HEIGHT:",
                                   "IMG WIDTH DEG:", "AM TRYING  TO PLACE TO", "ROIS: ",
                                   "GOOD MATCH DISTANCE", "refine: "};

int traceLinesIn(const std::string& text) {
    int found = 0;
    for (const char* line : kTraceLines) found += countLines(text, line);
    // The refined method's "pairs: N accepted, ..." (the summary's line is spaced out).
    for (const std::string& line : splitLines(text))
        found += std::regex_search(line, std::regex("^pairs: [0-9]"));
    return found;
}

TEST(UnrollCli, CommandLinesGiveTheirExitStatusAndMessage) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "snaps", kTwoSingletons));
    fs::create_directories(root / "empty");
    writeFile(root / "empty" / "notes.txt", "no sidecars here");
    fs::create_directories(root / "fov0");
    writeFile(root / "fov0" / "a.json", "{\"depthPos\": {\"x\": 206, \"y\": 100}}");
    writeFile(root / "notadir.txt", "a file");
    // Directories where the result images should go: they cannot be put in place.
    fs::create_directories(root / "blocked" / "result0GIOJSDFI.png");
    fs::create_directories(root / "blocked" / "refined_mosaic.png");
    fs::create_directories(root / "tables" / "refined_pairs.csv");
    fs::create_directories(root / "tables2" / "refined_pairs.csv");
    fs::create_directories(root / "tables2" / "refined_positions.csv");
    fs::create_symlink("nowhere", root / "dangling");

    enum Stream { Out, Err };
    struct Row {
        std::string args;
        int status;
        Stream stream;        // where the message is
        std::string pattern;  // searched for in that stream
        std::string result;   // the result image written, relative to the working directory
        int resultCols;       // its width: one turn plus one tile, 360 / 40 + 1 tiles; 0: not an image
    };
    const std::vector<Row> rows = {
        {"--help", 0, Out, "^Usage: unroll \\[OPTIONS\\] SNAPSHOT_DIR\n", "", 0},
        {"-h ../snaps", 0, Out, "--method METHOD", "", 0},
        {"--version", 0, Out, "^unroll [0-9]+\\.[0-9]+\\.[0-9]+\n$", "", 0},
        // The refined method by default. On the pixels the two snapshots, 40 degrees
        // apart, give their arc and a margin: less than a turn of 9 tiles.
        {"../snaps --no-gui -q", 0, Out, "^$", "refined_mosaic.png", 1697},
        // On features, one turn wide: 9 tiles of 300.
        {"--refine-pairs features --tile=300x225 -o out ../snaps", 0, Out,
         "\ndone: placed 2, unpaired 2, skipped 0, pairs 0 accepted, 0 dropped -> "
         "out/refined_mosaic.png \\([0-9.]+ s\\)\n$",
         "out/refined_mosaic.png", 2700},
        // --refine is --method refined; the later of the two wins.
        {"--method greedy --refine --refine-pairs features --tile 300x225 -o out ../snaps", 0, Out,
         "\ndone: placed 2, ", "out/refined_mosaic.png", 2700},
        {"--refine --method greedy --tile=300x225 -o out ../snaps", 0, Out,
         "\ndone: anchor 0, warped 0, template 0, singletons 2, skipped 0 -> "
         "out/result0GIOJSDFI.png \\([0-9.]+ s\\)\n$",
         "out/result0GIOJSDFI.png", 3000},
        // Wide tiles are scaled by 0.4, as in the fixed program.
        {"--method=greedy --tile 2000x1500 --no-wait -qoout -- ../snaps", 0, Out, "^$",
         "out/result0GIOJSDFI.png", 8000},
        {"--method fast ../snaps", 2, Err,
         "^unroll: bad --method value 'fast': expected refined or greedy\n", "", 0},
        {"../snaps --method", 2, Err, "^unroll: option --method needs a value \\(METHOD\\)", "", 0},
        {"--trace=yes ../snaps", 2, Err, "^unroll: option --trace takes no value\n", "", 0},
        {"--refine-bound 5,x ../snaps", 2, Err, "^unroll: bad --refine-bound value '5,x'", "", 0},
        {"--refine-bound 0,10 ../snaps", 2, Err, "^unroll: bad --refine-bound value", "", 0},
        {"--refine-cache 0 ../snaps", 2, Err,
         "^unroll: bad --refine-cache value '0': expected a whole number of MiB", "", 0},
        {"../snaps --refine-bound", 2, Err,
         "^unroll: option --refine-bound needs a value \\(DEG,UNITS\\)", "", 0},
        // A shard measures its pairs into its journal and stops (no pair here: two singletons).
        {"--refine --pairs-shard 1/2 --tile 300x225 -o out ../snaps", 0, Out,
         "^done: shard 1/2, pairs 0 of 0, 0 from the cache, 0 measured -> "
         "out/refined_pairs.cache \\([0-9.]+ s\\)\n$",
         "out/refined_pairs.cache", 0},
        {"--method greedy --pairs-shard 1/2 ../snaps", 2, Err,
         "^unroll: options --pairs-shard, --pairs-from and --no-pairs-cache need the refined method\n", "", 0},
        {"--method greedy --no-pairs-cache ../snaps", 2, Err, "^unroll: options --pairs-shard, --pairs-from", "", 0},
        {"--refine --pairs-shard 3/2 ../snaps", 2, Err,
         "^unroll: bad --pairs-shard value '3/2': expected I/N, whole numbers with 1 <= I <= N", "", 0},
        {"--refine --pairs-shard 0/2 ../snaps", 2, Err, "^unroll: bad --pairs-shard value '0/2'", "", 0},
        {"--refine --pairs-shard 1 ../snaps", 2, Err, "^unroll: bad --pairs-shard value '1'", "", 0},
        {"--refine --pairs-shard 1/2 --no-pairs-cache ../snaps", 2, Err,
         "^unroll: option --pairs-shard keeps its pairs in the cache", "", 0},
        {"--refine ../snaps --pairs-from", 2, Err, "^unroll: option --pairs-from needs a value", "", 0},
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
        // A failed run says why in one line on standard error, whichever method ran: the
        // library's own line about it is not repeated there.
        {"../empty", 1, Err, "^unroll: nothing to assemble: no sidecar NAME.json could be loaded "
                             "from '../empty'\n$", "", 0},
        {"../fov0", 1, Err, "^unroll: no mosaic: field of view 0 x 0", "", 0},
        {"--method greedy ../fov0", 1, Err, "^unroll: no mosaic: field of view 0 x 0", "", 0},
        {"-o ../blocked ../snaps", 1, Err,
         "^unroll: no mosaic: cannot write \\.\\./blocked/refined_mosaic\\.png: ", "", 0},
        {"-o ../tables ../snaps", 1, Err,
         "^unroll: no mosaic: cannot write \\.\\./tables/refined_pairs\\.csv: ", "", 0},
        {"--method greedy -o ../blocked ../snaps", 1, Err,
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
            EXPECT_EQ(result.out, "");
        }
        if (row.result.empty()) {
            EXPECT_TRUE(fileNamesIn(cwd).empty());
        } else if (row.resultCols == 0) {
            EXPECT_TRUE(fs::is_regular_file(cwd / row.result));
        } else {
            // One method's files, none of the other's.
            const bool refined = row.result.find(kRefinedMosaicFile) != std::string::npos;
            const fs::path outDir = (cwd / row.result).parent_path();
            EXPECT_EQ(fileNamesIn(outDir).count(refined ? kResult : kRefinedMosaicFile), 0u);
            const cv::Mat image = readImage(cwd / row.result);
            EXPECT_EQ(image.cols, row.resultCols);
        }
    }
    // Two tables that cannot be written: a line for the first, and the run's own line
    // for the last.
    fs::create_directories(root / "tables_run");
    const CliResult tables = runCli(root / "tables_run", "-o ../tables2 ../snaps", root / "err_tables");
    EXPECT_EQ(tables.status, 1);
    const std::vector<std::string> lines = splitLines(tables.err);
    ASSERT_EQ(lines.size(), 2u) << tables.err;
    EXPECT_EQ(lines[0].rfind("cannot write ../tables2/refined_positions.csv: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("unroll: no mosaic: cannot write ../tables2/refined_pairs.csv: ", 0), 0u)
        << lines[1];
}

// The summary of a run whose mosaic was written: its lines in order, the mosaic named
// with its true size, the outputs listed as the directory holds them, the closing line.
void expectSummary(const std::string& out, const fs::path& outDir, const std::string& mosaic,
                   const std::set<std::string>& files, bool refined) {
    const std::vector<std::string> lines = splitLines(out);
    std::vector<std::string> starts =
        refined ? std::vector<std::string>{"snapshots: ", "pairs:     ", "mosaic:    ", "outputs:   "}
                : std::vector<std::string>{"snapshots: ", "mosaic:    ", "outputs:   "};
    const bool viewer = files.count(kViewerFolder) > 0;
    if (viewer) starts.push_back("viewer:    ");
    starts.push_back(refined ? "done: placed " : "done: anchor ");
    ASSERT_EQ(lines.size(), starts.size()) << out;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
    if (viewer) {
        EXPECT_EQ(lines[lines.size() - 2], "viewer:    " + (outDir / kViewerFolder / "index.html").string());
    }
    const cv::Mat image = readImage(outDir / mosaic);
    const size_t m = refined ? 2 : 1;
    EXPECT_EQ(lines[m], "mosaic:    " + (outDir / mosaic).string() + ", " + std::to_string(image.cols) +
                            " x " + std::to_string(image.rows) + " px");
    std::smatch listed;
    ASSERT_TRUE(std::regex_match(lines[m + 1], listed, std::regex("outputs:   (.*)/ \\((.*)\\)")))
        << lines[m + 1];
    EXPECT_EQ(listed[1], outDir.string());
    // A long list ends "NAME and N more".
    std::set<std::string> names;
    size_t more = 0;
    std::stringstream list(listed[2]);
    for (std::string name; std::getline(list, name, ',');) {
        name = name.substr(name[0] == ' ');
        std::smatch tail;
        if (std::regex_match(name, tail, std::regex("(.*) and ([0-9]+) more"))) {
            const std::string shown = tail[1];  // the match refers into `name`
            more = std::stoul(tail[2]);
            name = shown;
        }
        names.insert(name);
    }
    EXPECT_EQ(names.size() + more, files.size());
    for (const std::string& name : names) EXPECT_EQ(files.count(name), 1u) << name;
    EXPECT_NE(lines.back().find(" -> " + (outDir / mosaic).string() + " ("), std::string::npos);
}

TEST(UnrollCli, WritesEveryFileIntoTheOutputDirectoryAndNothingElsewhere) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "survey", kSmallGroup));
    const std::set<std::string> surveyFiles = fileNamesIn(root / "survey");
    fs::create_directories(root / "cwd");
    struct Method {
        std::string args;
        std::set<std::string> files;
        std::string mosaic;
    };
    for (const Method& method : {Method{"", kRefinedFiles, kRefinedMosaicFile},
                                 Method{"--method greedy ", kRunFiles, kResult}}) {
        SCOPED_TRACE(method.args.empty() ? "default method" : method.args);
        const bool refined = method.args.empty();
        const fs::path out = root / "fresh" / (refined ? "refined" : "greedy") / "deeper";
        const CliResult result = runCli(
            root / "cwd", method.args + "--tile 300x225 -o '" + out.string() + "' ../survey", root / "err");
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(fileNamesIn(out), method.files);
        EXPECT_TRUE(fileNamesIn(root / "cwd").empty());
        EXPECT_EQ(fileNamesIn(root / "survey"), surveyFiles);
        expectSummary(result.out, out, method.mosaic, method.files, refined);
        if (refined) {
            EXPECT_EQ(splitLines(result.out)[0].rfind("snapshots: 3 placed (", 0), 0u) << result.out;
            continue;
        }
        EXPECT_EQ(countLines(readFile(out / "singletons.log"), "/survey/snap_"), 1);
        EXPECT_EQ(countLines(readFile(out / "0.log"), "/survey/snap_"), 2);
        // The closing line accounts for every snapshot.
        std::smatch counts;
        const std::string last = splitLines(result.out).back();
        ASSERT_TRUE(std::regex_match(
            last, counts,
            std::regex("done: anchor 1, warped ([0-9]+), template ([0-9]+), singletons 1, skipped 0 "
                       "-> .* \\([0-9]+\\.[0-9] s\\)")))
            << last;
        EXPECT_EQ(std::stoi(counts[1]) + std::stoi(counts[2]), 1);
    }
}

TEST(UnrollCli, ProblemsGoToStandardErrorTheTraceOnlyWhenAskedAndTheFilesStayTheSame) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "survey", kSmallGroup));
    writeFile(root / "survey" / "broken.json", "{ not json");
    // A sidecar between the pair whose snapshot is missing: both methods try to read it.
    writeSidecar(root / "survey", "ghost", 216, 100, 40, 100);
    const std::string problems[] = {
        "skipped sidecar " + (root / "survey/broken.json").string() + ": is not valid JSON",
        "skipped snapshot " + (root / "survey/ghost.png").string() + ": "};
    for (const std::string method : {"", "--method greedy "}) {
        SCOPED_TRACE(method.empty() ? "default method" : method);
        const bool refined = method.empty();
        const std::set<std::string>& files = refined ? kRefinedFiles : kRunFiles;
        struct Console {
            const char* args;
            const char* dir;
        };
        std::map<std::string, CliResult> runs;
        for (const Console& console : {Console{"", "plain"}, Console{"-q ", "quiet"},
                                       Console{"--trace ", "traced"}}) {
            runs[console.dir] = runCli(root.path(),
                                       method + console.args + "--tile 300x225 -o " +
                                           console.dir + (refined ? "_r" : "_g") + " survey",
                                       root / "err");
            EXPECT_EQ(runs[console.dir].status, 0) << runs[console.dir].err;
        }
        const CliResult& plain = runs["plain"];
        const CliResult& quiet = runs["quiet"];
        const CliResult& traced = runs["traced"];
        // Without the trace: the problems on standard error, one line each, and on standard
        // output the summary and no trace line.
        for (const CliResult* run : {&plain, &quiet}) {
            EXPECT_EQ(splitLines(run->err).size(), 2u) << run->err;
            for (const std::string& problem : problems) EXPECT_EQ(countLines(run->err, problem), 1) << run->err;
        }
        EXPECT_EQ(traceLinesIn(plain.out), 0) << plain.out;
        ASSERT_FALSE(plain.out.empty());
        EXPECT_EQ(splitLines(plain.out).back().rfind("done: ", 0), 0u) << plain.out;
        EXPECT_EQ(countLines(plain.out, "1 sidecar skipped"), 1) << plain.out;
        EXPECT_EQ(quiet.out, "");
        // With it: the trace as it always was, problems in their place, then the closing line.
        EXPECT_EQ(traced.err, "");
        for (const std::string& problem : problems) EXPECT_EQ(countLines(traced.out, problem), 1);
        EXPECT_GT(traceLinesIn(traced.out), 10) << traced.out;
        // The same closing line but for the directory named and the time.
        const auto counts = [](const std::string& out) {
            const std::string last = splitLines(out).back();
            return last.substr(0, last.find(" -> "));
        };
        EXPECT_EQ(counts(traced.out), counts(plain.out));
        EXPECT_EQ(linesStartingWith(traced.out, "done: "), 1);
        EXPECT_EQ(linesStartingWith(traced.out, "outputs: "), 0);

        for (const char* dir : {"plain", "quiet", "traced"}) {
            const fs::path out = root / (std::string(dir) + (refined ? "_r" : "_g"));
            ASSERT_EQ(fileNamesIn(out), files) << dir;
            EXPECT_TRUE(filesBelow(out) == filesBelow(root / (refined ? "plain_r" : "plain_g"))) << dir;
        }
    }
}

TEST(UnrollCli, TheGreedyMethodGivesTheFixedProgramsFilesAndWithTraceItsTrace) {
    TempDir root;
    const fs::path snapshots = root / kSnapshotDir;
    // Snapshots of the tile size the fixed program uses, so that both scale them alike;
    // one pair of neighbours and one singleton keep the large canvas quick.
    ASSERT_TRUE(makeSurvey(snapshots, "--width 770 --height 605 --x-min 206 --x-max 226 --y-min 100 "
                                      "--y-max 100 --no-anchor --singleton 40,400"));
    fs::create_directories(root / "run");
    const CommandResult fixed = runFixedProgram(root / "run");
    ASSERT_EQ(fixed.status, 0) << fixed.output;
    EXPECT_EQ(fileNamesIn(root / "run"), kRunFiles);
    for (const std::string console : {"--trace", ""}) {
        SCOPED_TRACE(console.empty() ? "without the trace" : console);
        const std::string out = console.empty() ? "cli" : "cli_traced";
        const CliResult cli = runCli(root / "run",
                                     "--method greedy " + console + " -o ../" + out + " ../" + kSnapshotDir,
                                     root / "err");
        ASSERT_EQ(cli.status, 0) << cli.err;
        EXPECT_EQ(cli.err, "");
        EXPECT_EQ(fileNamesIn(root / out), kRunFiles);
        for (const std::string& name : kRunFiles)
            EXPECT_TRUE(readFile(root / out / name) == readFile(root / "run" / name)) << name;

        std::vector<std::string> actual = splitLines(cli.out);
        ASSERT_FALSE(actual.empty());
        EXPECT_EQ(actual.back().rfind("done: anchor 1, warped 1, template 0, singletons 1", 0), 0u)
            << actual.back();
        if (console.empty()) {
            EXPECT_EQ(traceLinesIn(cli.out), 0) << cli.out;
            EXPECT_EQ(actual.size(), 4u) << cli.out;
            continue;
        }
        // The same trace, without the fixed program's lookup of one position (the line
        // before the field of view) and with the closing line at the end.
        std::vector<std::string> expected = splitLines(fixed.output);
        const auto fieldOfView = std::find(expected.begin(), expected.end(), "IMG HEIGHT:100");
        ASSERT_NE(fieldOfView, expected.begin());
        ASSERT_NE(fieldOfView, expected.end());
        expected.erase(fieldOfView - 1);
        actual.pop_back();
        EXPECT_TRUE(actual == expected);
    }
}

TEST(UnrollCli, TheRefinedMethodsTraceIsTheCatalogueAndTheMethodsOwnLines) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "survey", kSmallGroup));
    const fs::path out = root / "out";
    fs::create_directories(out);
    // What the library prints for the same run, in-process.
    CapturedBase library;
    library.base.context().outputDir = out.string();
    ASSERT_EQ(library.base.load((root / "survey").string()), 0);
    library.base.printPoints(0);
    library.base.showPointImg();
    library.base.context().trace.fieldOfView(library.base.imgHeightDeg, library.base.imgWidthDeg);
    const RefineReport report =
        refineMosaic(library.base.catalogue(), library.base.context(), 300, 225);
    ASSERT_TRUE(report.complete()) << report.problem;
    const std::string expected = library.take();
    ASSERT_GE(linesStartingWith(expected, "refine: wrote "), 1);

    const CliResult cli = runCli(root.path(), "--trace --no-pairs-cache --tile 300x225 -o '" + out.string() + "' survey",
                                 root / "err");
    ASSERT_EQ(cli.status, 0) << cli.err;
    const size_t closing = cli.out.rfind("\ndone: placed ");
    ASSERT_NE(closing, std::string::npos) << cli.out;
    // The front end's outputs after the mosaic tell of themselves in one line of their own.
    const size_t inspected = cli.out.rfind("\ninspect: wrote ", closing);
    ASSERT_NE(inspected, std::string::npos) << cli.out;
    EXPECT_EQ(cli.out.substr(0, inspected + 1), expected);
    EXPECT_EQ(splitLines(cli.out.substr(closing + 1)).size(), 1u);
}

// Runs `command` in `dir` on a pseudo-terminal (script(1)); its output as the program wrote
// it, without the carriage return the terminal puts before each newline.
CommandResult runOnATerminal(const fs::path& dir, const std::string& command) {
    CommandResult run =
        runIn(dir, "script -qec \"env -u DISPLAY " + command + "\" /dev/null </dev/null");
    run.output = std::regex_replace(run.output, std::regex("\r\n"), "\n");
    return run;
}

TEST(UnrollCli, OnATerminalABarShowsEveryStageAndIsGoneBeforeTheSummary) {
    if (runIn(".", "command -v script >/dev/null").status != 0) GTEST_SKIP() << "no script(1)";
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "survey", kSmallGroup));
    struct Method {
        std::string args;
        std::vector<std::string> stages;
    };
    const Method methods[] = {
        // On the pixels the pairs are registered while the tiles are read: no bar of their own.
        {"", {"1/6 catalogue: ", "2/6 tiles [", "3/6 pairs", "4/6 solve [", "5/6 composition [",
              "6/6 outputs ["}},
        {"--method greedy ", {"1/3 catalogue: ", "2/3 assembly [", "3/3 outputs ["}},
    };
    for (const Method& method : methods) {
        SCOPED_TRACE(method.args.empty() ? "default method" : method.args);
        const CommandResult run = runOnATerminal(
            root.path(), std::string(UNROLL_CLI_BIN) + " " + method.args + "--tile 300x225 -o out survey");
        ASSERT_EQ(run.status, 0) << run.output;
        size_t from = 0;
        for (const std::string& stage : method.stages) {
            const size_t at = run.output.find("\r" + stage, from);
            EXPECT_NE(at, std::string::npos) << stage << " in " << run.output;
            if (at != std::string::npos) from = at;
        }
        // The bar's line is blanked, and the summary starts on a clean line.
        const size_t summary = run.output.find("snapshots: ");
        ASSERT_NE(summary, std::string::npos) << run.output;
        EXPECT_GT(summary, from);
        EXPECT_EQ(run.output.substr(summary - 2, 2), " \r") << run.output;
        EXPECT_EQ(run.output.find('\r', summary), std::string::npos);
        EXPECT_EQ(traceLinesIn(run.output), 0);
        // -q: nothing at all, on a terminal too.
        const CommandResult quiet = runOnATerminal(
            root.path(), std::string(UNROLL_CLI_BIN) + " -q " + method.args + "--tile 300x225 -o out survey");
        EXPECT_EQ(quiet.status, 0);
        EXPECT_EQ(quiet.output, "");
    }
}

// What a run tells its stage and step observers: each stage once, in order, with the
// steps it has, and that many steps before the next stage begins.
struct StageLog {
    std::vector<std::pair<RunStage, size_t>> stages;
    std::vector<size_t> steps;  // steps told during each stage
    void watch(RunContext& context) {
        context.stageObserver = [this](RunStage stage, size_t count) {
            stages.emplace_back(stage, count);
            steps.push_back(0);
        };
        context.stepObserver = [this] { ++steps.back(); };
    }
};

TEST(StageObservers, BothMethodsTellEveryStageAndEachOfItsSteps) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "survey", kSmallGroup));
    writeSidecar(root / "survey", "ghost", 216, 100, 40, 100);  // its snapshot is missing
    for (const bool refined : {true, false}) {
        SCOPED_TRACE(refined ? "refined" : "greedy");
        const fs::path out = root / (refined ? "refined" : "greedy");
        fs::create_directories(out);
        CapturedBase run;
        run.base.context().outputDir = out.string();
        ASSERT_EQ(run.base.load((root / "survey").string()), 0);
        StageLog log;
        log.watch(run.base.context());
        std::vector<std::pair<RunStage, size_t>> expected;
        if (refined) {
            const RefineReport report = refineMosaic(run.base.catalogue(), run.base.context(), 300, 225);
            ASSERT_TRUE(report.complete()) << report.problem;
            // On the pixels the pairs are registered as the sweep reads the tiles.
            expected = {{RunStage::Tiles, 4},
                        {RunStage::Pairs, 0},
                        {RunStage::Solve, 1},
                        {RunStage::Composition, 1},
                        {RunStage::Outputs, 3}};
        } else {
            const MosaicReport report = run.base.cumdump(300, 225);
            ASSERT_TRUE(report.complete()) << report.problem;
            expected = {{RunStage::Assembly, 4}, {RunStage::Outputs, 1}};
        }
        EXPECT_EQ(log.stages, expected);
        ASSERT_EQ(log.steps.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(log.steps[k], expected[k].second) << k;
    }
}

TEST(ProgressText, ShowsStageShareCountsClockAndTimeLeft) {
    struct Row {
        ProgressState state;
        int columns;
        std::string text;
    };
    const std::vector<Row> rows = {
        // A stage of unknown length: its count, no bar.
        {{RunStage::Catalogue, 1, 6, 412, 0, -1, 1.5, 1.5}, 80, "1/6 catalogue: 412 sidecars, 0:01 elapsed"},
        {{RunStage::Pairs, 3, 6, 0, 480, -1, 2.0, 0.0}, 80,
         "3/6 pairs [------------------------] 0/480 pairs, 0:02 elapsed, -:-- left"},
        // A quarter of the stage done in 10 s leaves three times as long.
        {{RunStage::Pairs, 3, 6, 120, 480, -1, 14.0, 10.0}, 80,
         "3/6 pairs [######------------------] 120/480 pairs, 0:14 elapsed, 0:30 left"},
        // A stage of one step has no count.
        {{RunStage::Solve, 4, 6, 0, 1, -1, 75.9, 3.0}, 80, "4/6 solve [------------------------] 1:15 elapsed"},
        {{RunStage::Assembly, 2, 3, 1, 3, 0, 4000.0, 4000.0}, 100,
         "2/3 assembly [########----------------] 1/3 snapshots, 0 groups, 1:06:40 elapsed, 2:13:20 left"},
        {{RunStage::Assembly, 2, 3, 16, 16, 2, 75.9, 70.0}, 100,
         "2/3 assembly [########################] 16/16 snapshots, 2 groups, 1:15 elapsed, 0:00 left"},
        // A narrow terminal gets as much as fits in one line less one column.
        {{RunStage::Tiles, 2, 6, 4, 16, -1, 10.0, 10.0}, 40, "2/6 tiles [######------------------] 4/"},
    };
    for (const Row& row : rows) EXPECT_EQ(progressText(row.state, row.columns), row.text);
}

TEST(SummaryText, NamesCountsMosaicAndOutputsAndEndsWithTheClosingLine) {
    SummaryOutputs outputs;
    outputs.sidecarsSkipped = 1;
    outputs.mosaicFile = "out/result0GIOJSDFI.png";
    outputs.mosaicCols = 7700;
    outputs.mosaicRows = 1331;
    outputs.outputDir = "out";
    outputs.files = {"result0GIOJSDFI.png", "AAAAAAA.png", "0.log", "1.log", "2.log", "3.log",
                     "singletons.log"};
    outputs.seconds = 39.14;
    GreedyFigures greedy{1, 14, 2, 1, 3};
    EXPECT_EQ(summaryLines(greedy, outputs),
              (std::vector<std::string>{
                  "snapshots: 17 placed (1 anchor, 14 by features, 2 by edge template), 1 singleton "
                  "only logged, 3 skipped; 1 sidecar skipped",
                  "mosaic:    out/result0GIOJSDFI.png, 7700 x 1331 px",
                  // A long list is cut short.
                  "outputs:   out/ (result0GIOJSDFI.png, AAAAAAA.png, 0.log, 1.log, 2.log and 2 more)",
                  "done: anchor 1, warped 14, template 2, singletons 1, skipped 3 -> "
                  "out/result0GIOJSDFI.png (39.1 s)"}));
    outputs.sidecarsSkipped = 0;
    outputs.mosaicFile = "refined_mosaic.png";
    outputs.outputDir = "";  // the working directory
    outputs.files = {"refined_mosaic.png", "refined_positions.csv", "refined_pairs.csv"};
    RefinedFigures refined{90, 2, 1, 470, 10, 4};
    EXPECT_EQ(summaryLines(refined, outputs),
              (std::vector<std::string>{
                  "snapshots: 90 placed (2 without an accepted pair), 1 skipped; 0 sidecars skipped",
                  "pairs:     470 accepted, 10 dropped (6 by registration, 4 as outliers of the solve)",
                  "mosaic:    refined_mosaic.png, 7700 x 1331 px",
                  "outputs:   ./ (refined_mosaic.png, refined_positions.csv, refined_pairs.csv)",
                  "done: placed 90, unpaired 2, skipped 1, pairs 470 accepted, 10 dropped -> "
                  "refined_mosaic.png (39.1 s)"}));
}

}  // namespace
