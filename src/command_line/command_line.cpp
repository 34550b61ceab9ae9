/*
 * Reads command lines against declarations, writes the help from the same declarations, and turns
 * text into checked numbers. The declaring calls fill two lists and can be chained; parse only
 * reads those lists and hands back everything, problems included, in a ParsedCommandLine, without
 * printing or exiting. helpOrProblemExit then turns that result into output and an exit code. The
 * readers at the end stand apart from the class and report failure by their return value alone.
 */
#include "command_line/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

namespace unroll {

namespace {

// Names up to this wide share a line with their help.
constexpr size_t kWidestInlineName = 20;

size_t wordCount(const std::string& text) {
    std::istringstream words(text);
    size_t count = 0;
    for (std::string word; words >> word;) ++count;
    return count;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

}  // namespace

CommandLine& CommandLine::declare(Declared declared) {
    declared_.push_back(std::move(declared));
    return *this;
}

CommandLine& CommandLine::flag(const std::string& name, char shortName, const std::string& help) {
    return declare({Kind::Flag, name, shortName, "", help, {}, 0});
}

CommandLine& CommandLine::option(const std::string& name, char shortName,
                                 const std::string& placeholder, const std::string& help,
                                 Check check) {
    // The words of the placeholder set the number of values: "W H" asks for 2, while an empty
    // placeholder counts 0 and is raised to 1, since an option declared here takes at least one.
    const size_t count = wordCount(placeholder);
    return declare({Kind::Valued, name, shortName, placeholder, help, std::move(check),
                    count == 0 ? 1 : count});
}

CommandLine& CommandLine::helpFlag(char shortName, const std::string& help) {
    return declare({Kind::Help, "help", shortName, "", help, {}, 0});
}

CommandLine& CommandLine::versionFlag(char shortName, const std::string& help) {
    return declare({Kind::Version, "version", shortName, "", help, {}, 0});
}

CommandLine& CommandLine::positional(const std::string& placeholder, const std::string& about) {
    positionals_.push_back({placeholder, about});
    return *this;
}

CommandLine& CommandLine::quoteWith(Quote quote) {
    quote_ = std::move(quote);
    return *this;
}

// Searches in the order declared, so the first of two equal names wins.
const CommandLine::Declared* CommandLine::longNamed(const std::string& name) const {
    for (const Declared& d : declared_)
        if (d.name == name) return &d;
    return nullptr;
}

// A shortName of 0 marks an option without a short form and is passed over, so that a NUL
// character inside an argument cannot match it.
const CommandLine::Declared* CommandLine::shortNamed(char shortName) const {
    for (const Declared& d : declared_)
        if (d.shortName != 0 && d.shortName == shortName) return &d;
    return nullptr;
}

std::string CommandLine::quoted(const std::string& text) const {
    return quote_ ? quote_(text) : "'" + text + "'";
}

ParsedCommandLine CommandLine::parse(const std::vector<std::string>& args) const {
    ParsedCommandLine parsed;
    // Only records the problem: whoever calls it must end the parse itself, and the options
    // gathered so far stay in the result.
    auto fail = [&parsed](const std::string& problem) {
        parsed.status = ParsedCommandLine::Status::Error;
        parsed.problem = problem;
    };
    // The argument in hand, shared with meet, which moves it over the values it takes; the loop's
    // own increment then goes on behind them.
    size_t i = 0;
    // Takes in the option `d`, written as `shown`, with the text attached to it if any;
    // false when the parse ends there.
    auto meet = [&](const Declared& d, const std::string& shown,
                    const std::optional<std::string>& attached) {
        if (d.kind != Kind::Valued) {
            if (attached) {
                fail("option " + shown + " takes no value");
                return false;
            }
            if (d.kind == Kind::Help) parsed.status = ParsedCommandLine::Status::Help;
            if (d.kind == Kind::Version) parsed.status = ParsedCommandLine::Status::Version;
            // Help and version stop here with their status set, and are not added to the options.
            if (d.kind != Kind::Flag) return false;
            parsed.options.push_back({d.name, shown, {}});
            return true;
        }
        FoundOption found{d.name, shown, {}};
        if (attached) found.values.push_back(*attached);
        // An attached text counts as the first value, so for two values "--name=3 4" takes only
        // the 4 from the following arguments. Whatever stands there is taken, even "--".
        while (found.values.size() < d.valueCount && i + 1 < args.size())
            found.values.push_back(args[++i]);
        if (found.values.size() < d.valueCount) {
            fail("option " + shown + " needs " +
                 (d.valueCount == 1 ? std::string("a value")
                                    : std::to_string(d.valueCount) + " values") +
                 " (" + d.placeholder + ")");
            return false;
        }
        // The checks run once all the values are there, so a missing value is reported before a
        // bad one.
        if (d.check) {
            for (const std::string& value : found.values) {
                const std::string problem = d.check(shown, value);
                if (!problem.empty()) {
                    fail(problem);
                    return false;
                }
            }
        }
        parsed.options.push_back(std::move(found));
        return true;
    };

    bool optionsEnded = false;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The length test covers both the empty argument and a lone "-", and guards the reads of
        // arg[1] below.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positionals.push_back(arg);
            continue;
        }
        // Only the first "--" is dropped; a later one is caught by optionsEnded above and kept as
        // a positional.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg[1] == '-') {
            // Without '=', eq is npos and substr keeps the whole argument. Only the first '='
            // splits, so "--name=a=b" attaches "a=b", and "--name=" attaches an empty value, which
            // differs from attaching none.
            const size_t eq = arg.find('=');
            const std::string shown = arg.substr(0, eq);
            const Declared* d = longNamed(shown.substr(2));
            if (d == nullptr) {
                fail("unknown option " + quoted(shown));
                return parsed;
            }
            std::optional<std::string> attached;
            if (eq != std::string::npos) attached = arg.substr(eq + 1);
            if (!meet(*d, shown, attached)) return parsed;
            continue;
        }
        for (size_t k = 1; k < arg.size(); ++k) {
            const std::string shown = std::string("-") + arg[k];
            const Declared* d = shortNamed(arg[k]);
            if (d == nullptr) {
                fail("unknown option " + quoted(shown));
                return parsed;
            }
            if (d->kind == Kind::Valued) {
                // The rest of the bundle is the value; without a rest, the next argument.
                std::optional<std::string> attached;
                if (k + 1 < arg.size()) attached = arg.substr(k + 1);
                if (!meet(*d, shown, attached)) return parsed;
                break;
            }
            if (!meet(*d, shown, std::nullopt)) return parsed;
        }
    }

    // Positionals are counted only after the loop, so a faulty option or --help has already
    // returned and goes before a missing argument.
    if (parsed.positionals.size() < positionals_.size()) {
        // The number found is also the index of the first one not filled: with 1 of 2 given,
        // positionals_[1] is missing.
        const Positional& missing = positionals_[parsed.positionals.size()];
        fail("missing " + missing.placeholder +
             (missing.about.empty() ? "" : ", " + missing.about));
    } else if (parsed.positionals.size() > positionals_.size()) {
        const std::string& extra = parsed.positionals[positionals_.size()];
        std::string problem = "unexpected argument " + quoted(extra);
        if (positionals_.size() == 1) {
            problem += " (only one " + positionals_[0].placeholder + " is taken)";
        } else if (positionals_.size() > 1) {
            std::vector<std::string> names;
            for (const Positional& p : positionals_) names.push_back(p.placeholder);
            problem += " (only " + listed(names) + " are taken)";
        }
        fail(problem);
    }
    return parsed;
}

std::string CommandLine::optionsHelp() const {
    std::vector<std::string> labels;
    size_t column = 0;
    for (const Declared& d : declared_) {
        std::string label = d.shortName != 0 ? std::string("-") + d.shortName + ", " : "";
        label += "--" + d.name;
        if (!d.placeholder.empty()) label += " " + d.placeholder;
        // Only labels that share a line with their help widen the column; a longer one would push
        // every help text to the right.
        if (label.size() <= kWidestInlineName) column = std::max(column, label.size());
        labels.push_back(label);
    }
    column += 4;  // two spaces before the names, two after the widest

    std::string text;
    for (size_t n = 0; n < declared_.size(); ++n) {
        const std::string& label = labels[n];
        const std::vector<std::string> lines = linesOf(declared_[n].help);
        text += "  " + label;
        // The number of help lines already set beside the label; 0 sends them all below it.
        size_t first = 0;
        if (label.size() <= kWidestInlineName && !lines.empty()) {
            // With "-o, --output DIR" (16 characters) as the widest label, column is 20, and a
            // label of 10 gets 20 - 2 - 10 = 8 spaces. The subtraction cannot wrap, as column is
            // at least 4 more than each inline label.
            text += std::string(column - 2 - label.size(), ' ') + lines[0];
            first = 1;
        }
        text += "\n";
        for (size_t k = first; k < lines.size(); ++k)
            text += std::string(column, ' ') + lines[k] + "\n";
    }
    return text;
}

bool readInteger(const std::string& text, long long& value) {
    // The index of the first digit, 1 after a sign; a text that ends there, empty or a sign alone,
    // is refused.
    const size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (text.size() == digits) return false;
    for (size_t k = digits; k < text.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;
    // strtoll reports overflow through errno but does not reset it on success, so a leftover
    // ERANGE would refuse a good number.
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    value = n;
    return true;
}

bool readPositiveInt(const std::string& text, int& value) {
    // At most ten digits fit a long long, so stoll cannot throw; 9999999999 passes here and is
    // refused by the INT_MAX test. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const long long n = std::stoll(text);
    if (n <= 0 || n > INT_MAX) return false;
    value = static_cast<int>(n);
    return true;
}

bool readFiniteNumber(const std::string& text, double& value) {
    // strtod would skip leading white space by itself, so it is refused beforehand.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Text left over, as in "2.5mm", leaves end short of the full length. isfinite refuses "inf"
    // and "nan", which strtod accepts, and an overflow such as "1e999".
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    value = v;
    return true;
}

bool readPositiveNumber(const std::string& text, double& value) {
    double v = 0;
    if (!readFiniteNumber(text, v) || v <= 0) return false;
    value = v;
    return true;
}

bool readSize(const std::string& text, int& width, int& height) {
    // Splits at the first x; in "3x4x5" the second one lands in the height and fails its digit
    // test.
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    // Both halves are read into locals, so a good width is not handed out beside a bad height.
    int w = 0, h = 0;
    if (!readPositiveInt(text.substr(0, x), w) || !readPositiveInt(text.substr(x + 1), h))
        return false;
    width = w;
    height = h;
    return true;
}

bool readPair(const std::string& text, double& a, double& b) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
        return false;
    double first = 0, second = 0;
    if (!readFiniteNumber(text.substr(0, comma), first) ||
        !readFiniteNumber(text.substr(comma + 1), second))
        return false;
    a = first;
    b = second;
    return true;
}

int helpOrProblemExit(const CommandLine& commandLine, const ParsedCommandLine& parsed,
                      const std::string& program, const std::string& usage) {
    if (parsed.status == ParsedCommandLine::Status::Help) {
        std::cout << usage << commandLine.optionsHelp();
        return 0;
    }
    if (parsed.status != ParsedCommandLine::Status::Ok) {
        std::cerr << program << ": " << parsed.problem << "\n" << usage;
        return 2;
    }
    // Neither ending above returns -1, so the caller can tell going on from an exit code.
    return -1;
}

}  // namespace unroll
