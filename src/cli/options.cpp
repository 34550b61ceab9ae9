/*
 * Turns the program's arguments into a CliParse by way of one table, whose rows hold each option's
 * names, help, check and setter. frontEnd declares the rows to the CommandLine parser, and
 * parseCommandLine then runs the setter of each option found and tests the combinations that no
 * single check can see. Checks and setters share the small read functions, so a value is read
 * twice: once to judge it, once to store it. The --help text comes from the same table.
 */
#include "cli/options.h"

#include <filesystem>

#include "common/console_text.h"
#include "command_line/command_line.h"
#include "refine/refine.h"

namespace fs = std::filesystem;

namespace unroll {

namespace {

std::string inQuotes(const std::string& text) { return "'" + printableName(text) + "'"; }

// "DEG,UNITS": two numbers above 0.
bool readBound(const std::string& text, double& degrees, double& units) {
    // Reading into locals leaves the caller's numbers alone when the text is refused, so a default
    // is never half overwritten: "5,0" changes neither value.
    double d = 0, u = 0;
    if (!readPair(text, d, u) || d <= 0 || u <= 0) return false;
    degrees = d;
    units = u;
    return true;
}

// One of the table's checks, which share a contract: empty text means the value is accepted,
// anything else is the problem to report, with shown as the option's name in it. The numbers read
// here are dropped, since the row's setter reads the value again.
std::string tileProblem(const std::string& shown, const std::string& value) {
    int w = 0, h = 0;
    if (readSize(value, w, h)) return "";
    return "bad " + shown + " value " + inQuotes(value) +
           ": expected WIDTHxHEIGHT in whole pixels above 0, such as 770x605";
}

// Zero has to be refused because a bound of 0 in CliOptions means that the bound comes from the
// survey.
std::string boundProblem(const std::string& shown, const std::string& value) {
    double d = 0, u = 0;
    if (readBound(value, d, u)) return "";
    return "bad " + shown + " value " + inQuotes(value) +
           ": expected DEG,UNITS, two numbers above 0, such as 5,10";
}

// An option whose value names a directory.
std::string outputProblem(const std::string& shown, const std::string& value) {
    // Serves both --output and --pairs-from. Only an empty value is refused; whether the directory
    // exists is not looked at here.
    return value.empty() ? "option " + shown + " needs a directory name" : "";
}

// Just these two exact words pass, which lets the row's setter compare with "pixels" alone and
// take the other case as features.
std::string pairsProblem(const std::string& shown, const std::string& value) {
    return value == "features" || value == "pixels"
               ? ""
               : "bad " + shown + " value " + inQuotes(value) + ": expected features or pixels";
}

// Adds no range of its own to what readFiniteNumber accepts.
std::string degreesProblem(const std::string& shown, const std::string& value) {
    double v = 0;
    return readFiniteNumber(value, v) ? ""
                                : "bad " + shown + " value " + inQuotes(value) + ": expected degrees, such as 90";
}

std::string unitProblem(const std::string& shown, const std::string& value) {
    return value.empty() ? "option " + shown + " needs a name" : "";
}

// A length of 0 is not open to the user, since coverageIntervalUnits uses 0 for the default
// interval.
std::string intervalProblem(const std::string& shown, const std::string& value) {
    double v = 0;
    return readPositiveNumber(value, v)
               ? ""
               : "bad " + shown + " value " + inQuotes(value) + ": expected a length above 0, such as 0.5";
}

// "I/N": shard I of N, 1 <= I <= N.
bool readShard(const std::string& text, int& shard, int& shards) {
    // The split is at the first slash: "2/4" gives 2 and 4, while "1/2/4" hands "2/4" to the
    // reader of the second number.
    const size_t slash = text.find('/');
    int i = 0, n = 0;
    // The test for a missing slash must come first: npos + 1 wraps to 0, so the second substr
    // would take the whole text. A text such as "5/4" reads well as two numbers and then fails on
    // i > n.
    if (slash == std::string::npos || !readPositiveInt(text.substr(0, slash), i) ||
        !readPositiveInt(text.substr(slash + 1), n) || i > n)
        return false;
    // Stored only after every test has passed, so a refused text leaves pairsShards at 0, which
    // parseCommandLine takes as no shard asked for.
    shard = i;
    shards = n;
    return true;
}

std::string shardProblem(const std::string& shown, const std::string& value) {
    int i = 0, n = 0;
    if (readShard(value, i, n)) return "";
    return "bad " + shown + " value " + inQuotes(value) +
           ": expected I/N, whole numbers with 1 <= I <= N, such as 2/4";
}

// A whole number of MiB from 1 to 2^40 (a petabyte of cache is no limit at all).
bool readMiB(const std::string& text, double& mib) {
    long long value = 0;
    if (!readInteger(text, value) || value < 1 || value > (1LL << 40)) return false;
    // The cast is exact, because a double holds every whole number up to 2^53 and the value is at
    // most 2^40.
    mib = static_cast<double>(value);
    return true;
}

std::string cacheProblem(const std::string& shown, const std::string& value) {
    double mib = 0;
    if (readMiB(value, mib)) return "";
    // The example is the refine library's own default, so the message follows it when it changes.
    // The shift by 20 turns bytes into MiB: 67108864 bytes would show as 64.
    return "bad " + shown + " value " + inQuotes(value) +
           ": expected a whole number of MiB above 0, such as " +
           std::to_string(RefineOptions().cacheBytes >> 20);
}

// The values --method accepts, in the order its problem message names them. A method added to the
// enum needs an entry here and a name in methodName, or it cannot be chosen.
constexpr Method kMethods[] = {Method::Refined, Method::Greedy};

// Compares with methodName rather than with literals, so the accepted words and the printed names
// cannot drift apart. Without a match, method is left untouched.
bool readMethod(const std::string& text, Method& method) {
    for (const Method m : kMethods)
        if (text == methodName(m)) {
            method = m;
            return true;
        }
    return false;
}

std::string methodProblem(const std::string& shown, const std::string& value) {
    Method method;
    if (readMethod(value, method)) return "";
    std::string names;
    // The separator goes in front of every name but the first, so names grows from "refined" to
    // "refined or greedy".
    for (const Method m : kMethods) names += (names.empty() ? "" : " or ") + methodName(m);
    return "bad " + shown + " value " + inQuotes(value) + ": expected " + names;
}

// One option of unroll: its names, the placeholder of its value (none for a flag), its
// help as --help lists it, the check of its value and what it sets.
struct CliOption {
    // Also the key by which parseCommandLine finds the row again, so it must be unique in the
    // table.
    const char* name;
    // 0 when the option has only its long name.
    char shortName;
    const char* placeholder;  // nullptr for a flag
    std::string help;
    // Left empty for flags; frontEnd passes it on only for options that take a value.
    CommandLine::Check check;
    // A plain function pointer, so a row's lambda cannot capture anything and can reach only the
    // options and the value it is given. Flags get an empty value.
    void (*apply)(CliOptions& options, const std::string& value);
};

// Every option, in the order --help lists them.
const std::vector<CliOption>& optionTable() {
    // Built on the first call and kept until the program ends, because some help texts are put
    // together at run time from the library's defaults. Both frontEnd and parseCommandLine walk
    // this one table.
    static const std::vector<CliOption> table = {
        {"method", 0, "METHOD",
         "how the mosaic is assembled [refined]: refined (every\n"
         "overlapping pair registered on its own, one global solve\n"
         "closing the ring; writes refined_mosaic.png,\n"
         "refined_positions.csv and refined_pairs.csv) or greedy (the\n"
         "fixed program's method, tile by tile against the canvas;\n"
         "writes result0GIOJSDFI.png, AAAAAAA.png and the logs)",
         methodProblem,
         [](CliOptions& o, const std::string& v) { readMethod(v, o.method); }},
        {"refine", 0, nullptr, "the same as --method refined", {},
         [](CliOptions& o, const std::string&) { o.method = Method::Refined; }},
        {"tile", 0, "WxH",
         "tile size in pixels [770x605]; a width above 1000 scales\n"
         "both sides by 0.4",
         tileProblem, [](CliOptions& o, const std::string& v) { readSize(v, o.tileW, o.tileH); }},
        {"output", 'o', "DIR",
         "directory for the images, tables and logs, created with its\n"
         "parents if missing [the current directory]",
         outputProblem, [](CliOptions& o, const std::string& v) { o.outputDir = v; }},
        {"trace", 0, nullptr,
         "print the run's trace on standard output (the catalogue\n"
         "listing and the method's own lines, problems among them)\n"
         "and the closing line, instead of the bar and the summary",
         {}, [](CliOptions& o, const std::string&) { o.trace = true; }},
        {"quiet", 'q', nullptr,
         "nothing on standard output: no bar, no summary, no trace;\n"
         "problems still go to standard error",
         {}, [](CliOptions& o, const std::string&) { o.quiet = true; }},
        {"no-gui", 0, nullptr, "open no windows, even when a display is reachable", {},
         [](CliOptions& o, const std::string&) { o.noGui = true; }},
        {"no-wait", 0, nullptr, "the position chart does not wait for a key", {},
         [](CliOptions& o, const std::string&) { o.noWait = true; }},
        {"refine-bound", 0, "DEG,UNITS",
         "refined method: how far a pair's offset may lie from what\n"
         "the recorded positions predict [a quarter of the field of\n"
         "view]",
         boundProblem,
         [](CliOptions& o, const std::string& v) {
             // The result can be ignored because boundProblem has already accepted the same text.
             // A value of "5,10" sets 5 degrees and 10 units together.
             readBound(v, o.refineBoundDeg, o.refineBoundUnits);
         }},
        {"refine-pairs", 0, "METHOD",
         "refined method: how pairs are registered and placed:\n"
         "pixels (on the pixels, position and roll) or features\n"
         "(SIFT, translations) [pixels]",
         pairsProblem,
         [](CliOptions& o, const std::string& v) { o.refinePixels = v == "pixels"; }},
        {"refine-cache", 0, "MB",
         "refined method on the pixels: the most MiB of prepared\n"
         "snapshots held at once while sweeping along the axis [" +
             std::to_string(RefineOptions().cacheBytes >> 20) + "]",
         cacheProblem, [](CliOptions& o, const std::string& v) { readMiB(v, o.refineCacheMiB); }},
        {"azimuth-offset", 0, "DEG",
         "refined method: the azimuth of the survey's angle 0 in the\n"
         "mosaic's description and report [0]",
         degreesProblem,
         [](CliOptions& o, const std::string& v) { readFiniteNumber(v, o.azimuthOffsetDeg); }},
        {"unit", 0, "NAME", "refined method: the name of the unit of depth [unit]", unitProblem,
         [](CliOptions& o, const std::string& v) { o.depthUnit = v; }},
        {"coverage-interval", 0, "LENGTH",
         "refined method: the depth interval of coverage.csv, in the\n"
         "unit of depth [one snapshot's height]",
         intervalProblem,
         [](CliOptions& o, const std::string& v) { readPositiveNumber(v, o.coverageIntervalUnits); }},
        {"pairs-shard", 0, "I/N",
         "refined method: measure only shard I of N of the pairs into\n"
         "the output directory's refined_pairs.cache and stop; a run\n"
         "with --pairs-from each shard's directory solves them",
         shardProblem,
         [](CliOptions& o, const std::string& v) { readShard(v, o.pairsShard, o.pairsShards); }},
        {"pairs-from", 0, "DIR",
         "refined method: also take measured pairs from DIR's\n"
         "refined_pairs.cache (repeatable)",
         outputProblem, [](CliOptions& o, const std::string& v) { o.pairsFrom.push_back(v); }},
        {"no-pairs-cache", 0, nullptr,
         "refined method: measure every pair; neither read nor write\n"
         "refined_pairs.cache",
         {}, [](CliOptions& o, const std::string&) { o.pairsCache = false; }},
    };
    return table;
}

// What unroll takes, with the help of each option as --help lists it.
CommandLine frontEnd() {
    CommandLine line;
    // Gives the parser's own messages the same quoting as the checks above.
    line.quoteWith(inQuotes);
    for (const CliOption& option : optionTable()) {
        // The null placeholder alone decides whether a row is a flag, so a row that takes a value
        // must name a placeholder or its check is never registered.
        if (option.placeholder == nullptr)
            line.flag(option.name, option.shortName, option.help);
        else
            line.option(option.name, option.shortName, option.placeholder, option.help, option.check);
    }
    // These are declared outside the table because they set nothing in CliOptions:
    // parseCommandLine learns of them from the parse status.
    line.versionFlag(0, "print the version and exit")
        .helpFlag('h', "print this help and exit")
        .positional("SNAPSHOT_DIR", "the directory of snapshots and their sidecars");
    return line;
}

}  // namespace

std::string methodName(Method method) {
    // Any value other than Greedy is named "refined", so a further method needs its own case here.
    return method == Method::Greedy ? "greedy" : "refined";
}

CliParse parseCommandLine(const std::vector<std::string>& args) {
    const ParsedCommandLine parsed = frontEnd().parse(args);
    // The found options are applied before the status is looked at, in the order found. With
    // "--method greedy --refine" the second setter overwrites the first and the method ends as
    // refined.
    CliParse parse;
    // Every value was checked where it stood; later ones win.
    for (const FoundOption& found : parsed.options)
        for (const CliOption& option : optionTable())
            if (found.name == option.name)
                option.apply(parse.options, found.values.empty() ? "" : found.values[0]);
    switch (parsed.status) {
    case ParsedCommandLine::Status::Ok:
        // Relies on Ok meaning that SNAPSHOT_DIR was given, since the first positional is taken
        // without a test. Whether it names a directory is left to snapshotDirProblem, which keeps
        // parsing away from the file system.
        parse.options.snapshotDir = parsed.positionals[0];
        // The pairs' options shape a refined run; without one they would go unheeded.
        if (parse.options.method != Method::Refined &&
            (parse.options.pairsShards > 0 || !parse.options.pairsFrom.empty() || !parse.options.pairsCache)) {
            // Judged on the final options, so the order of the arguments does not matter:
            // "--pairs-shard 1/2 --method greedy" is refused, and a later "--refine" makes it
            // valid again.
            parse.action = CliParse::Action::UsageError;
            parse.problem = "options --pairs-shard, --pairs-from and --no-pairs-cache need the refined method";
        } else if (parse.options.pairsShards > 0 && !parse.options.pairsCache) {
            // A shard's only result is the cache file that a later --pairs-from run reads, so
            // without the cache its measurements would be lost.
            parse.action = CliParse::Action::UsageError;
            parse.problem = "option --pairs-shard keeps its pairs in the cache: it cannot go with --no-pairs-cache";
        }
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
    // Must be tested before ec, because the library can set ec for a missing path too, and the
    // message would then say that the directory cannot be reached.
    if (status.type() == fs::file_type::not_found)
        return "snapshot directory " + inQuotes(dir) + " does not exist";
    if (ec) return "snapshot directory " + inQuotes(dir) + " cannot be reached (" + ec.message() + ")";
    // fs::status follows symbolic links, so a link to a directory is accepted.
    if (status.type() != fs::file_type::directory)
        return "snapshot directory " + inQuotes(dir) + " is not a directory";
    return "";
}

std::string usageText() {
    // The options part between the two raw strings is generated from the table, so a new row shows
    // up by itself. The prose around it names methods and output files by hand and has to be kept
    // in step.
    return R"(Usage: unroll [OPTIONS] SNAPSHOT_DIR

Assembles the unrolled mosaic of the snapshots in SNAPSHOT_DIR: every NAME.png there
with its JSON sidecar NAME.json (angle, axial position, field of view). By default the
refined method writes refined_mosaic.png, refined_positions.csv and refined_pairs.csv
into the output directory; --method greedy writes what the fixed program test writes:
result0GIOJSDFI.png, AAAAAAA.png, one N.log per group of neighbours and singletons.log.

Options:
)" + frontEnd().optionsHelp() + R"(
Standard output: on a terminal a progress bar of the run's stages, then a short
summary (snapshots, pairs, the mosaic, where the outputs are, the time); elsewhere the
summary alone. Problems in the data (a skipped sidecar, a snapshot that cannot be read,
an output that cannot be written) go to standard error, one line each. Without a
reachable X display unroll runs as with --no-gui --no-wait.

Exit status: 0 complete; 1 the run failed, another run has the output directory,
or standard output could not be written; 2 usage error.
)";
}

}  // namespace unroll
