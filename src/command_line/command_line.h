#pragma once
// How the programs read their command lines, and checked readers for the values.
//
// A program declares its flags, its options with values and its positional arguments on a
// CommandLine, then parses the arguments after its name. The conventions are the same for
// every program:
//   - options and positional arguments may come in any order; "--" ends the options, and
//     a lone "-" is a positional argument;
//   - a long option takes its value as "--tile WxH" or "--tile=WxH", a short one as
//     "-o DIR" or "-oDIR"; a value is taken as it comes, even when it starts with '-';
//   - short flags bundle ("-qh"), and a short option with a value may end a bundle
//     ("-qoDIR", "-qo DIR");
//   - --help and --version end the parse where they stand: what follows is not looked at.
#include <functional>
#include <string>
#include <vector>

namespace unroll {

// An option as it was met on the command line.
struct FoundOption {
    std::string name;                 // its long name as declared, without the dashes
    std::string shown;                // as it was written: "--tile" or "-o"
    std::vector<std::string> values;  // none for a flag
};

struct ParsedCommandLine {
    enum class Status { Ok, Help, Version, Error };
    Status status = Status::Ok;
    // The options met, in the order given, a repeated one as often as it was given. After
    // --help, --version or an error, those met before it.
    std::vector<FoundOption> options;
    std::vector<std::string> positionals;
    // For Error: one line naming the option or argument at fault as the user wrote it.
    std::string problem;
};

class CommandLine {
public:
    // Looks at one value of an option where the option stands; returns the problem, or an
    // empty string when the value is good. `shown` is the option as the user wrote it.
    using Check = std::function<std::string(const std::string& shown, const std::string& value)>;
    // Shows text the user wrote (an unknown option, an extra argument) in a problem line.
    using Quote = std::function<std::string(const std::string& text)>;

    // A flag "--name", also "-c" when `shortName` is not 0.
    CommandLine& flag(const std::string& name, char shortName, const std::string& help);
    // An option with a value, named by `placeholder` in messages and help ("WxH", "DIR").
    // A placeholder of several words ("W H") asks for as many values, taken from the
    // arguments that follow; with "--name=TEXT" or "-cTEXT", TEXT is the first of them.
    // `check`, when given, sees every value where the option stands, so that the first
    // problem on the line is the one reported.
    CommandLine& option(const std::string& name, char shortName, const std::string& placeholder,
                        const std::string& help, Check check = {});
    // --help and --version: they end the parse with their own status.
    CommandLine& helpFlag(char shortName, const std::string& help);
    CommandLine& versionFlag(char shortName, const std::string& help);
    // A positional argument the program needs, in the order declared. Missing, it is
    // reported as "missing PLACEHOLDER, ABOUT"; arguments beyond those declared are errors.
    CommandLine& positional(const std::string& placeholder, const std::string& about);
    // How user text is shown in problem lines; by default between single quotes, as it is.
    CommandLine& quoteWith(Quote quote);

    ParsedCommandLine parse(const std::vector<std::string>& args) const;

    // The options, one entry each in the order declared: "  -o, --output DIR  help", help
    // texts aligned in one column and their further lines (after '\n') indented to it. A
    // name wider than 20 characters gets a line to itself and its help starts below.
    std::string optionsHelp() const;

private:
    enum class Kind { Flag, Valued, Help, Version };
    struct Declared {
        Kind kind;
        std::string name;
        char shortName;
        std::string placeholder;
        std::string help;
        Check check;
        size_t valueCount;
    };
    struct Positional {
        std::string placeholder;
        std::string about;
    };

    CommandLine& declare(Declared declared);
    const Declared* longNamed(const std::string& name) const;
    const Declared* shortNamed(char shortName) const;
    std::string quoted(const std::string& text) const;

    std::vector<Declared> declared_;
    std::vector<Positional> positionals_;
    Quote quote_;
};

// What a program's main does with a parse that ends it: after --help, prints `usage` and
// the options' help to standard output and returns 0; after an error, prints
// "PROGRAM: PROBLEM" and `usage` to standard error and returns 2. Returns -1, printing
// nothing, when the program goes on.
int helpOrProblemExit(const CommandLine& commandLine, const ParsedCommandLine& parsed,
                      const std::string& program, const std::string& usage);

// Checked readers. Each reads the whole text, with no spaces around it, and leaves its
// outputs untouched when it returns false.

// A whole number in decimal digits with an optional sign that fits a long long.
bool readInteger(const std::string& text, long long& value);
// A whole number above 0 in at most ten decimal digits (no sign) that fits an int.
bool readPositiveInt(const std::string& text, int& value);
// A finite number written in full ("2.5", "-3", "1e3").
bool readFiniteNumber(const std::string& text, double& value);
// A finite number above 0.
bool readPositiveNumber(const std::string& text, double& value);
// "WxH" (or "WXH"): two whole numbers above 0 that fit an int.
bool readSize(const std::string& text, int& width, int& height);
// "A,B": two finite numbers around a single comma.
bool readPair(const std::string& text, double& a, double& b);

}  // namespace unroll
