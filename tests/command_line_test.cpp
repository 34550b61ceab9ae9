// The command-line parser every program uses, and its value readers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "command_line/command_line.h"

using namespace unroll;

namespace {

// Checks the command-line parser and the value readers mostly through tables of rows, each run
// under a trace that shows its input. The parse rows share one sample declaration, and the options
// found are flattened to a single string, so a row can state their order, spelling and values
// together. Smaller tests compare quoting, messages and help layout as exact text. The checker
// below is handed to the parser with --size: empty text accepts the value, and other text becomes
// the problem reported.
std::string sizeProblem(const std::string& shown, const std::string& value) {
    int w = 0, h = 0;
    return readSize(value, w, h) ? "" : "bad " + shown + " '" + value + "'";
}

// A short name of 0 declares none, so size, span and version have only their long form. The
// placeholder also sets how many values an option takes: "X,Y" is one word and takes one, "A B" is
// two words and takes two. Only size has a checker, so out accepts even "-v".
CommandLine sampleLine() {
    CommandLine line;
    line.flag("verbose", 'v', "")
        .flag("quick", 'q', "")
        .option("out", 'o', "DIR", "")
        .option("size", 0, "WxH", "", sizeProblem)
        .option("point", 'p', "X,Y", "")
        .option("span", 0, "A B", "")
        .versionFlag(0, "")
        .helpFlag('h', "")
        .positional("FILE", "the input");
    return line;
}

// The options found as "name:shown=value,value", one per option in order.
std::string foundText(const ParsedCommandLine& parsed) {
    std::string text;
    for (const FoundOption& found : parsed.options) {
        if (!text.empty()) text += " ";
        // The shown part is the form the user typed, not the declared name: -o and --out both give
        // the name out, and a flag from the bundle -vq is shown as -v or -q.
        text += found.name + ":" + found.shown;
        // An option with no values gets no "=", so the empty value of "--out=" still differs from
        // a flag. Commas are ambiguous here: the one value "1,2" of --point and the two values 1
        // and 2 of --span are written alike.
        for (size_t k = 0; k < found.values.size(); ++k)
            text += (k == 0 ? "=" : ",") + found.values[k];
    }
    return text;
}

TEST(CommandLineParse, ReadsEveryFormAndStopsWhereItShould) {
    using Status = ParsedCommandLine::Status;
    struct Row {
        std::vector<std::string> args;
        Status status;
        // Compared for failed parses too, so a row also fixes what was kept before the error. An
        // option whose values run out is not among them: "-vo" keeps only verbose.
        std::string found;                     // as foundText writes it
        std::vector<std::string> positionals;
        std::string problem;
    };
    // Arguments are handled from left to right, and the first thing that ends the parse decides
    // the status. "--size 3 --help" is an error because 3 is checked before --help is reached,
    // while "--help --out" is help although --out has no value and FILE is missing. The surplus
    // "g" of "f g" is still listed among the positionals.
    const std::vector<Row> rows = {
        // A value separate, attached with '=', attached to a short name.
        {{"--out", "d", "f"}, Status::Ok, "out:--out=d", {"f"}, ""},
        {{"--out=d", "f"}, Status::Ok, "out:--out=d", {"f"}, ""},
        {{"--out=", "f"}, Status::Ok, "out:--out=", {"f"}, ""},
        {{"-od", "f"}, Status::Ok, "out:-o=d", {"f"}, ""},
        {{"-o", "d", "f"}, Status::Ok, "out:-o=d", {"f"}, ""},
        // Bundled short flags, a valued one ending the bundle; letters after it are its value.
        {{"-vqod", "f"}, Status::Ok, "verbose:-v quick:-q out:-o=d", {"f"}, ""},
        {{"-vqo", "d", "f"}, Status::Ok, "verbose:-v quick:-q out:-o=d", {"f"}, ""},
        {{"-oq", "f"}, Status::Ok, "out:-o=q", {"f"}, ""},
        // A value is taken as it comes, even with a dash.
        {{"--out", "-v", "f"}, Status::Ok, "out:--out=-v", {"f"}, ""},
        // Positionals anywhere; "--" ends the options; a lone "-" is an argument.
        {{"f", "--verbose"}, Status::Ok, "verbose:--verbose", {"f"}, ""},
        {{"--", "-v"}, Status::Ok, "", {"-v"}, ""},
        {{"--", "--help"}, Status::Ok, "", {"--help"}, ""},
        {{"-", "-q"}, Status::Ok, "quick:-q", {"-"}, ""},
        // Repeated options are all kept, in order.
        {{"--point", "1,2", "f", "-p3,4", "--point=5,6"}, Status::Ok,
         "point:--point=1,2 point:-p=3,4 point:--point=5,6", {"f"}, ""},
        // A placeholder of two words takes two values.
        {{"--span", "1", "2", "f"}, Status::Ok, "span:--span=1,2", {"f"}, ""},
        {{"--span=1", "2", "f"}, Status::Ok, "span:--span=1,2", {"f"}, ""},
        {{"f", "--span", "1"}, Status::Error, "", {"f"}, "option --span needs 2 values (A B)"},
        // Missing values.
        {{"f", "--out"}, Status::Error, "", {"f"}, "option --out needs a value (DIR)"},
        {{"f", "-vo"}, Status::Error, "verbose:-v", {"f"}, "option -o needs a value (DIR)"},
        // Unknown options and flags given a value; what came before is kept.
        {{"--bogus=1", "f"}, Status::Error, "", {}, "unknown option '--bogus'"},
        {{"-v", "-qx", "f"}, Status::Error, "verbose:-v quick:-q", {}, "unknown option '-x'"},
        {{"--=1"}, Status::Error, "", {}, "unknown option '--'"},
        {{"--verbose=1", "f"}, Status::Error, "", {}, "option --verbose takes no value"},
        {{"--help=1"}, Status::Error, "", {}, "option --help takes no value"},
        // --help and --version end the parse where they stand.
        {{"-vh", "--bogus"}, Status::Help, "verbose:-v", {}, ""},
        {{"-hx"}, Status::Help, "", {}, ""},
        {{"--help", "--out"}, Status::Help, "", {}, ""},
        {{"f", "--version", "g"}, Status::Version, "", {"f"}, ""},
        {{"--bogus", "--help"}, Status::Error, "", {}, "unknown option '--bogus'"},
        // A checked value is checked where it stands.
        {{"--size=3x4", "f"}, Status::Ok, "size:--size=3x4", {"f"}, ""},
        {{"--size", "3", "--help"}, Status::Error, "", {}, "bad --size '3'"},
        // Positionals: each declared one is needed, no more are taken.
        {{}, Status::Error, "", {}, "missing FILE, the input"},
        {{"-v"}, Status::Error, "verbose:-v", {}, "missing FILE, the input"},
        {{"f", "g"}, Status::Error, "", {"f", "g"},
         "unexpected argument 'g' (only one FILE is taken)"},
    };
    // parse runs on a const object and returns its result, so one declaration serves every row.
    const CommandLine line = sampleLine();
    for (const Row& row : rows) {
        std::string shown;
        // The brackets keep empty arguments and the borders between arguments visible in a failure
        // message.
        for (const std::string& arg : row.args) shown += " [" + arg + "]";
        SCOPED_TRACE("args" + shown);
        const ParsedCommandLine parsed = line.parse(row.args);
        // EXPECT rather than ASSERT lets one failing row report all its differences and the later
        // rows still run.
        EXPECT_EQ(parsed.status, row.status);
        EXPECT_EQ(foundText(parsed), row.found);
        EXPECT_EQ(parsed.positionals, row.positionals);
        EXPECT_EQ(parsed.problem, row.problem);
    }
}

TEST(CommandLineParse, ShowsUserTextWithTheProgramsQuotingAndNamesThePositionals) {
    CommandLine line;
    // The quoting function replaces the default single quotes, and only around what the user
    // typed; the declared names SRC and DST stay bare.
    line.quoteWith([](const std::string& text) { return "<" + text + ">"; })
        .positional("SRC", "")
        .positional("DST", "");
    EXPECT_EQ(line.parse({"--x"}).problem, "unknown option <--x>");
    // "a" fills SRC, so DST is the one missing. Its description is empty, so no comma and text
    // follow the name, unlike "missing FILE, the input".
    EXPECT_EQ(line.parse({"a"}).problem, "missing DST");
    EXPECT_EQ(line.parse({"a", "b", "c"}).problem,
              "unexpected argument <c> (only SRC and DST are taken)");
}

TEST(CommandLineParse, ListsTheOptionsInOneColumn) {
    CommandLine line;
    // The line break inside the description must continue in the text column, not at the left
    // edge.
    line.option("out", 'o', "DIR", "where it goes,\ncreated if missing")
        .flag("fast", 0, "sooner")
        .option("a-rather-long-name", 0, "A,B", "on its own line")
        .flag("bare", 0, "")
        .helpFlag('h', "this help");
    // Descriptions start after 17 characters: "  -o, --out DIR" takes 15 and two spaces follow.
    // The long name takes 26, so its description moves to the next line instead of widening the
    // column for the others. An option without a description ends without trailing spaces.
    EXPECT_EQ(line.optionsHelp(),
              "  -o, --out DIR  where it goes,\n"
              "                 created if missing\n"
              "  --fast         sooner\n"
              "  --a-rather-long-name A,B\n"
              "                 on its own line\n"
              "  --bare\n"
              "  -h, --help     this help\n");
}

TEST(CommandLineValues, ReadersTakeWholeTextsAndLeaveOutputsAloneOnFailure) {
    enum Reader { Integer, PositiveInt, Finite, Positive, Size, Pair };
    struct Row {
        Reader reader;
        std::string text;
        bool ok;
        // No successful row reads -1, so -1 can only mean an untouched output. For the readers
        // with two outputs, "-1 -1" also shows that a good first half, as in "5,", is not stored
        // when the second fails.
        std::string read;  // the outputs afterwards; they start at -1
    };
    // The number rows sit on the limits: 2147483647 is the largest 32-bit int and one more must
    // fail instead of wrapping, while 1e999 is beyond a double. A leading plus is accepted by
    // readInteger but refused by readPositiveInt.
    const std::vector<Row> rows = {
        {Integer, "-12", true, "-12"},
        {Integer, "+7", true, "7"},
        {Integer, "12a", false, "-1"},
        {Integer, "-", false, "-1"},
        {Integer, " 5", false, "-1"},
        {Integer, "99999999999999999999", false, "-1"},
        {PositiveInt, "605", true, "605"},
        {PositiveInt, "2147483647", true, "2147483647"},
        {PositiveInt, "2147483648", false, "-1"},
        {PositiveInt, "0", false, "-1"},
        {PositiveInt, "+5", false, "-1"},
        {PositiveInt, "", false, "-1"},
        {Finite, "-2.5", true, "-2.5"},
        {Finite, "1e3", true, "1000"},
        {Finite, "2.5x", false, "-1"},
        {Finite, " 1", false, "-1"},
        {Finite, "inf", false, "-1"},
        {Finite, "nan", false, "-1"},
        {Finite, "1e999", false, "-1"},
        {Positive, "0.5", true, "0.5"},
        {Positive, "0", false, "-1"},
        {Positive, "-3", false, "-1"},
        {Size, "770x605", true, "770 605"},
        {Size, "5X7", true, "5 7"},
        {Size, "0x5", false, "-1 -1"},
        {Size, "300", false, "-1 -1"},
        {Size, "3x4x5", false, "-1 -1"},
        {Size, "-3x4", false, "-1 -1"},
        {Pair, "5,10", true, "5 10"},
        {Pair, "-1.5,2", true, "-1.5 2"},
        {Pair, "5,10,3", false, "-1 -1"},
        {Pair, "5,", false, "-1 -1"},
        {Pair, "a,1", false, "-1 -1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("'" + row.text + "'");
        long long integer = -1;
        int a = -1, b = -1;
        double x = -1, y = -1;
        bool ok = false;
        // Default stream formatting lets one text column serve integers and doubles: 1e3 comes out
        // as 1000 and an untouched double as -1.
        std::ostringstream read;
        // Each reader is called in a statement of its own before the outputs are streamed, so the
        // text shows their values after the call.
        switch (row.reader) {
        case Integer: ok = readInteger(row.text, integer); read << integer; break;
        case PositiveInt: ok = readPositiveInt(row.text, a); read << a; break;
        case Finite: ok = readFiniteNumber(row.text, x); read << x; break;
        case Positive: ok = readPositiveNumber(row.text, x); read << x; break;
        case Size: ok = readSize(row.text, a, b); read << a << " " << b; break;
        case Pair: ok = readPair(row.text, x, y); read << x << " " << y; break;
        }
        EXPECT_EQ(ok, row.ok);
        EXPECT_EQ(read.str(), row.read);
    }
}

}  // namespace
