#include "cli/options.h"

#include <filesystem>

#include "common/console_text.h"
#include "command_line/command_line.h"

namespace fs = std::filesystem;

namespace unroll {

namespace {

std::string inQuotes(const std::string& text) { return "'" + printableName(text) + "'"; }

// "DEG,UNITS": two numbers above 0.
bool readBound(const std::string& text, double& degrees, double& units) {
    double d = 0, u = 0;
    if (!readPair(text, d, u) || d <= 0 || u <= 0) return false;
    degrees = d;
    units = u;
    return true;
}

std::string tileProblem(const std::string& shown, const std::string& value) {
    int w = 0, h = 0;
    if (readSize(value, w, h)) return "";
    return "bad " + shown + " value " + inQuotes(value) +
           ": expected WIDTHxHEIGHT in whole pixels above 0, such as 770x605";
}

std::string boundProblem(const std::string& shown, const std::string& value) {
    double d = 0, u = 0;
    if (readBound(value, d, u)) return "";
    return "bad " + shown + " value " + inQuotes(value) +
           ": expected DEG,UNITS, two numbers above 0, such as 5,10";
}

std::string outputProblem(const std::string& shown, const std::string& value) {
    return value.empty() ? "option " + shown + " needs a directory name" : "";
}

std::string pairsProblem(const std::string& shown, const std::string& value) {
    return value == "features" || value == "pixels"
               ? ""
               : "bad " + shown + " value " + inQuotes(value) + ": expected features or pixels";
}

// A whole number of MiB from 1 to 2^40 (a petabyte of cache is no limit at all).
bool readMiB(const std::string& text, double& mib) {
    long long value = 0;
    if (!readInteger(text, value) || value < 1 || value > (1LL << 40)) return false;
    mib = static_cast<double>(value);
    return true;
}

std::string cacheProblem(const std::string& shown, const std::string& value) {
    double mib = 0;
    if (readMiB(value, mib)) return "";
    return "bad " + shown + " value " + inQuotes(value) +
           ": expected a whole number of MiB above 0, such as 512";
}

// What unroll takes, with the help of each option as --help lists it.
CommandLine frontEnd() {
    CommandLine line;
    line.quoteWith(inQuotes)
        .option("tile", 0, "WxH",
                "tile size in pixels [770x605]; a width above 1000 scales\n"
                "both sides by 0.4",
                tileProblem)
        .option("output", 'o', "DIR",
                "directory for the images and logs, created with its parents\n"
                "if missing [the current directory]",
                outputProblem)
        .flag("no-gui", 0, "open no windows, even when a display is reachable")
        .flag("no-wait", 0, "the position chart does not wait for a key")
        .flag("quiet", 'q',
              "no trace and no summary on standard output; problems in the\n"
              "data are still reported there")
        .flag("refine", 0,
              "the refined method: every overlapping pair registered on its\n"
              "own, one global solve closing the ring, tiles blended onto a\n"
              "canvas one turn wide; writes refined_mosaic.png,\n"
              "refined_positions.csv and refined_pairs.csv instead")
        .option("refine-bound", 0, "DEG,UNITS",
                "with --refine: how far a pair's offset may lie from what the\n"
                "recorded positions predict [a quarter of the field of view]",
                boundProblem)
        .option("refine-pairs", 0, "METHOD",
                "with --refine: how pairs are registered and placed: features\n"
                "(SIFT, translations) or pixels (on the pixels, position and\n"
                "roll; being brought up) [features]",
                pairsProblem)
        .option("refine-cache", 0, "MB",
                "with --refine-pairs pixels: the most MiB of prepared snapshots\n"
                "held at once while sweeping along the axis [512]",
                cacheProblem)
        .versionFlag(0, "print the version and exit")
        .helpFlag('h', "print this help and exit")
        .positional("SNAPSHOT_DIR", "the directory of snapshots and their sidecars");
    return line;
}

}  // namespace

CliParse parseCommandLine(const std::vector<std::string>& args) {
    const ParsedCommandLine parsed = frontEnd().parse(args);
    CliParse parse;
    CliOptions& o = parse.options;
    // Every value was checked where it stood; later ones win.
    for (const FoundOption& found : parsed.options) {
        const std::string& name = found.name;
        if (name == "tile") readSize(found.values[0], o.tileW, o.tileH);
        else if (name == "output") o.outputDir = found.values[0];
        else if (name == "refine-bound")
            readBound(found.values[0], o.refineBoundDeg, o.refineBoundUnits);
        else if (name == "no-gui") o.noGui = true;
        else if (name == "no-wait") o.noWait = true;
        else if (name == "quiet") o.quiet = true;
        else if (name == "refine") o.refine = true;
        else if (name == "refine-pairs") o.refinePixels = found.values[0] == "pixels";
        else if (name == "refine-cache") readMiB(found.values[0], o.refineCacheMiB);
    }
    switch (parsed.status) {
    case ParsedCommandLine::Status::Ok:
        o.snapshotDir = parsed.positionals[0];
        break;
    case ParsedCommandLine::Status::Help:
        parse.action = CliParse::Action::Help;
        break;
    case ParsedCommandLine::Status::Version:
        parse.action = CliParse::Action::Version;
        break;
    case ParsedCommandLine::Status::Error:
        parse.action = CliParse::Action::UsageError;
        parse.problem = parsed.problem;
        break;
    }
    return parse;
}

std::string snapshotDirProblem(const std::string& dir) {
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (status.type() == fs::file_type::not_found)
        return "snapshot directory " + inQuotes(dir) + " does not exist";
    if (ec) return "snapshot directory " + inQuotes(dir) + " cannot be reached (" + ec.message() + ")";
    if (status.type() != fs::file_type::directory)
        return "snapshot directory " + inQuotes(dir) + " is not a directory";
    return "";
}

std::string usageText() {
    return R"(Usage: unroll [OPTIONS] SNAPSHOT_DIR

Assembles the unrolled mosaic of the snapshots in SNAPSHOT_DIR: every NAME.png there
with its JSON sidecar NAME.json (angle, axial position, field of view). Writes
result0GIOJSDFI.png, AAAAAAA.png, one N.log per group of neighbours and
singletons.log into the output directory.

Options:
)" + frontEnd().optionsHelp() + R"(
Without a reachable X display unroll runs as with --no-gui --no-wait. While the
mosaic is assembled and standard error is a terminal, a progress bar is drawn there.

Exit status: 0 complete; 1 the run failed, another run has the output directory,
or standard output could not be written; 2 usage error.
)";
}

}  // namespace unroll
