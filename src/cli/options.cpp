#include "cli/options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <filesystem>

#include "common/console_text.h"

using namespace unroll;

namespace fs = std::filesystem;

namespace {

std::string inQuotes(const std::string& text) { return "'" + printableName(text) + "'"; }

// Reads a positive whole number of decimal digits only (no sign, no spaces) into an int.
bool positiveInt(const std::string& digits, int& value) {
    if (digits.empty() || digits.size() > 10) return false;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const long long n = std::stoll(digits);
    if (n <= 0 || n > INT_MAX) return false;
    value = static_cast<int>(n);
    return true;
}

// The options that take a value, by every name they answer to.
enum class Valued { None, Tile, Output, RefineBound };

Valued valuedLong(const std::string& name) {
    if (name == "--tile") return Valued::Tile;
    if (name == "--output") return Valued::Output;
    if (name == "--refine-bound") return Valued::RefineBound;
    return Valued::None;
}

const char* valueShape(Valued option) {
    switch (option) {
    case Valued::Tile: return "WxH";
    case Valued::RefineBound: return "DEG,UNITS";
    default: return "DIR";
    }
}

// A positive finite number written in full ("2.5", "3"), nothing after it.
bool positiveNumber(const std::string& text, double& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v <= 0) return false;
    value = v;
    return true;
}

// Sets a flag named by its long form; false when there is no such flag.
bool setFlag(const std::string& name, CliParse& parse) {
    CliOptions& o = parse.options;
    if (name == "--no-gui") o.noGui = true;
    else if (name == "--no-wait") o.noWait = true;
    else if (name == "--quiet") o.quiet = true;
    else if (name == "--refine") o.refine = true;
    else if (name == "--help") parse.action = CliParse::Action::Help;
    else if (name == "--version") parse.action = CliParse::Action::Version;
    else return false;
    return true;
}

bool fail(CliParse& parse, const std::string& problem) {
    parse.action = CliParse::Action::UsageError;
    parse.problem = problem;
    return false;
}

// Stores the value of a valued option; `shown` is the option as the user wrote it.
bool setValue(Valued option, const std::string& shown, const std::string& value,
              CliParse& parse) {
    CliOptions& o = parse.options;
    if (option == Valued::Tile) {
        if (!parseTileSize(value, o.tileW, o.tileH))
            return fail(parse, "bad " + shown + " value " + inQuotes(value) +
                                   ": expected WIDTHxHEIGHT in whole pixels above 0, "
                                   "such as 770x605");
        return true;
    }
    if (option == Valued::RefineBound) {
        if (!parseBound(value, o.refineBoundDeg, o.refineBoundUnits))
            return fail(parse, "bad " + shown + " value " + inQuotes(value) +
                                   ": expected DEG,UNITS, two numbers above 0, such as 5,10");
        return true;
    }
    if (value.empty()) return fail(parse, "option " + shown + " needs a directory name");
    o.outputDir = value;
    return true;
}

}  // namespace

bool parseBound(const std::string& text, double& degrees, double& units) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return false;
    double d = 0, u = 0;
    if (!positiveNumber(text.substr(0, comma), d) || !positiveNumber(text.substr(comma + 1), u))
        return false;
    degrees = d;
    units = u;
    return true;
}

bool parseTileSize(const std::string& text, int& width, int& height) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    int w = 0, h = 0;
    if (!positiveInt(text.substr(0, x), w) || !positiveInt(text.substr(x + 1), h)) return false;
    width = w;
    height = h;
    return true;
}

CliParse parseCommandLine(const std::vector<std::string>& args) {
    CliParse parse;
    CliOptions& o = parse.options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
        if (!isOption) {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // The value of a valued option: attached, or else the next argument.
        auto takeValue = [&](Valued option, const std::string& shown, const std::string* attached) {
            if (attached != nullptr) return setValue(option, shown, *attached, parse);
            if (i + 1 >= args.size())
                return fail(parse, "option " + shown + " needs a value (" + valueShape(option) + ")");
            return setValue(option, shown, args[++i], parse);
        };
        if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            const Valued option = valuedLong(name);
            if (option != Valued::None) {
                const std::string attached = eq == std::string::npos ? "" : arg.substr(eq + 1);
                if (!takeValue(option, name, eq == std::string::npos ? nullptr : &attached))
                    return parse;
            } else if (eq != std::string::npos && setFlag(name, parse)) {
                fail(parse, "option " + name + " takes no value");
                return parse;
            } else if (!setFlag(name, parse)) {
                fail(parse, "unknown option " + inQuotes(name));
                return parse;
            }
        } else {
            for (size_t k = 1; k < arg.size(); ++k) {
                const char c = arg[k];
                if (c == 'o') {
                    const std::string attached = arg.substr(k + 1);
                    if (!takeValue(Valued::Output, "-o", attached.empty() ? nullptr : &attached))
                        return parse;
                    break;
                }
                if (c == 'q') setFlag("--quiet", parse);
                else if (c == 'h') setFlag("--help", parse);
                else {
                    fail(parse, "unknown option " + inQuotes(std::string("-") + c));
                    return parse;
                }
                if (parse.action == CliParse::Action::Help) return parse;
            }
        }
        if (parse.action == CliParse::Action::Help || parse.action == CliParse::Action::Version)
            return parse;
    }
    if (positional.empty()) {
        fail(parse, "missing SNAPSHOT_DIR, the directory of snapshots and their sidecars");
    } else if (positional.size() > 1) {
        fail(parse, "unexpected argument " + inQuotes(positional[1]) +
                        " (only one SNAPSHOT_DIR is taken)");
    } else {
        o.snapshotDir = positional[0];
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
  --tile WxH        tile size in pixels [770x605]; a width above 1000 scales
                    both sides by 0.4
  -o, --output DIR  directory for the images and logs, created with its parents
                    if missing [the current directory]
  --no-gui          open no windows, even when a display is reachable
  --no-wait         the position chart does not wait for a key
  -q, --quiet       no trace and no summary on standard output; problems in the
                    data are still reported there
  --refine          the refined method: every overlapping pair registered on its
                    own, one global solve closing the ring, tiles blended onto a
                    canvas one turn wide; writes refined_mosaic.png,
                    refined_positions.csv and refined_pairs.csv instead
  --refine-bound DEG,UNITS
                    with --refine: how far a pair's offset may lie from what the
                    recorded positions predict [a quarter of the field of view]
  --version         print the version and exit
  -h, --help        print this help and exit

Without a reachable X display unroll runs as with --no-gui --no-wait. While the
mosaic is assembled and standard error is a terminal, a progress bar is drawn there.

Exit status: 0 complete, 1 the run failed, 2 usage error.
)";
}
