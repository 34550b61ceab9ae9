#pragma once
// The command line of `unroll`: what it asks for, parsed without touching the system.
// Every option is one row of the table in options.cpp: its name, help, check of its value
// and what it sets in CliOptions.
#include <string>
#include <vector>

namespace unroll {

// How the mosaic is assembled: the refined method (every overlapping pair registered,
// one global solve) or the greedy one of the fixed program `test`.
enum class Method { Refined, Greedy };

// "refined", "greedy".
std::string methodName(Method method);

struct CliOptions {
    std::string snapshotDir;
    Method method = Method::Refined;
    int tileW = 770;  // pixels, before the library's reduction of wide tiles
    int tileH = 605;
    std::string outputDir;  // empty: the working directory
    bool noGui = false;
    bool noWait = false;
    // Nothing on standard output: no bar, no summary, no trace.
    bool quiet = false;
    // The run's trace on standard output, problems in it, and the closing line.
    bool trace = false;
    // The refined method's bound on how far a pair's offset may lie from what the
    // recorded positions predict (0: from the survey).
    double refineBoundDeg = 0.0;
    double refineBoundUnits = 0.0;
    // Pairs registered on the pixels, position and roll solved (the default); false with
    // --refine-pairs features.
    bool refinePixels = true;
    // What the refined mosaic's description says of its axes: the azimuth of the survey's
    // angle 0 (degrees), the name of the unit of depth, and the length of the depth
    // intervals of coverage.csv (0: one tile's height).
    double azimuthOffsetDeg = 0.0;
    std::string depthUnit = "unit";
    double coverageIntervalUnits = 0.0;
    // The journal of measured pairs in the output directory, resumed by the next run
    // (--no-pairs-cache: neither read nor written); the journals of other output
    // directories to take pairs from (--pairs-from, repeatable); and a shard I of N
    // (--pairs-shard I/N, 1-based) that only measures its share of the pairs.
    bool pairsCache = true;
    std::vector<std::string> pairsFrom;
    int pairsShard = 0;
    int pairsShards = 0;
    // With --refine-cache MB: the most prepared snapshots the pixel method's sweeps hold,
    // in MiB (0: the library's default).
    double refineCacheMiB = 0.0;
};

struct CliParse {
    enum class Action { Run, Help, Version, UsageError };
    Action action = Action::Run;
    CliOptions options;
    std::string problem;  // one line naming what is wrong, for UsageError
};

// Parses the arguments after the program name, with the conventions of every command
// line here (command_line/command_line.h): options and SNAPSHOT_DIR in any order, "--" ends
// the options, "--tile WxH" or "--tile=WxH", "-o DIR" or "-oDIR", bundled flags ("-qh").
// -h/--help and --version end the parse where they stand, so "unroll --help" needs
// no SNAPSHOT_DIR. Where options contradict each other (--method, --refine) the later wins.
CliParse parseCommandLine(const std::vector<std::string>& args);

// Empty when `dir` names an existing directory, otherwise the usage problem.
std::string snapshotDirProblem(const std::string& dir);

// The text of --help.
std::string usageText();

}  // namespace unroll
