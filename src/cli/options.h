#pragma once
// The command line of `unroll`: what it asks for, parsed without touching the system.
#include <string>
#include <vector>

namespace unroll {

struct CliOptions {
    std::string snapshotDir;
    int tileW = 770;  // pixels, before the library's reduction of wide tiles
    int tileH = 605;
    std::string outputDir;  // empty: the working directory
    bool noGui = false;
    bool noWait = false;
    bool quiet = false;
    // The refined method instead of the default assembly, and its bound on how far a
    // pair's offset may lie from what the recorded positions predict (0: from the survey).
    bool refine = false;
    double refineBoundDeg = 0.0;
    double refineBoundUnits = 0.0;
    // With --refine-pairs pixels: pairs registered on the pixels, position and roll solved.
    bool refinePixels = false;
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
// no SNAPSHOT_DIR.
CliParse parseCommandLine(const std::vector<std::string>& args);

// Empty when `dir` names an existing directory, otherwise the usage problem.
std::string snapshotDirProblem(const std::string& dir);

// The text of --help.
std::string usageText();

}  // namespace unroll
