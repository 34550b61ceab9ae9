// What the output directory may hold besides plain files: a named pipe, a device or a
// symbolic link under an output's name is never written through (the appended log gives
// one line, the replaced files take the name over), and temporary files that killed runs
// left beside the outputs are cleared when the next run starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

using namespace testing_support;

namespace {

// One group of three overlapping snapshots and one singleton: every kind of output.
constexpr char kSurveyFlags[] =
    "--x-min 10 --x-max 50 --step-x 20 --y-min 0 --y-max 0 --width 300 --height 225 --no-anchor"
    " --singleton 250,0";
constexpr char kWarped[] = "AAAAAAA.png";

const std::set<std::string> kRunFiles = {"0.log", kWarped, kResult, "singletons.log"};

// The type bits of what `path` names itself (a link is not followed); 0 when nothing does.
mode_t kindOf(const fs::path& path) {
    struct stat seen {};
    return ::lstat(path.c_str(), &seen) == 0 ? (seen.st_mode & S_IFMT) : 0;
}

// The number of a process that has ended and been reaped.
pid_t endedProcess() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(OutputDirectory, AnOutputNameThatIsNoPlainFileIsNeverWrittenThrough) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / kSnapshotDir, kSurveyFlags));
    const fs::path outside = root / "outside";
    fs::create_directories(outside);

    enum class Node { Pipe, ReadPipe, LinkToFile, DanglingLink, Device };
    struct Case {
        const char* what;
        const char* name;  // the output it takes the place of
        Node node;
        // The reason of the one "cannot write" line for the appended log; empty for the
        // files that are replaced whole, which take the name over.
        std::string refused;
    };
    const std::string pipe = "it is a named pipe, not a regular file";
    const std::string link = "it is a symbolic link, which outputs are never written through";
    const Case cases[] = {
        {"a named pipe nobody reads as the singletons log", "singletons.log", Node::Pipe, pipe},
        {"a named pipe being read as the singletons log", "singletons.log", Node::ReadPipe, pipe},
        {"a character device as the singletons log", "singletons.log", Node::Device,
         "it is a character device, not a regular file"},
        {"a link to a file elsewhere as the singletons log", "singletons.log", Node::LinkToFile, link},
        {"a link to no file as the singletons log", "singletons.log", Node::DanglingLink, link},
        {"a named pipe as the group log", "0.log", Node::Pipe, ""},
        {"a named pipe as the warped canvas", kWarped, Node::Pipe, ""},
        {"a link to a file elsewhere as the result", kResult, Node::LinkToFile, ""},
        {"a link to no file as the group log", "0.log", Node::DanglingLink, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path run = root / ("run" + std::to_string(n));
        const fs::path target = outside / ("target" + std::to_string(n++));
        fs::create_directories(run);
        const fs::path node = run / c.name;
        int reader = -1;
        switch (c.node) {
        case Node::Pipe:
        case Node::ReadPipe:
            ASSERT_EQ(mkfifo(node.c_str(), 0600), 0);
            if (c.node == Node::ReadPipe) reader = open(node.c_str(), O_RDONLY | O_NONBLOCK);
            break;
        case Node::Device:
            // The null device, where the system lets this process make one.
            if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) continue;
            break;
        case Node::LinkToFile:
            writeFile(target, "not an output");
            fs::create_symlink(target, node);
            break;
        case Node::DanglingLink:
            fs::create_symlink(target, node);
            break;
        }
        const mode_t before = kindOf(node);

        // A run that waits on a pipe is stopped after two minutes rather than never.
        const CommandResult result = runFixedProgram(run, "env -u DISPLAY timeout 120");
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_FALSE(readImage(run / kResult).empty());
        if (c.refused.empty()) {
            EXPECT_EQ(linesStartingWith(result.output, "cannot write "), 0) << result.output;
            EXPECT_EQ(kindOf(node), static_cast<mode_t>(S_IFREG));
        } else {
            EXPECT_EQ(linesStartingWith(result.output, "cannot write "), 1) << result.output;
            EXPECT_EQ(countLines(result.output, std::string("cannot write ") + c.name + ": " + c.refused),
                      1)
                << result.output;
            EXPECT_EQ(kindOf(node), before);
        }
        if (reader >= 0) {
            char byte;
            EXPECT_EQ(read(reader, &byte, 1), 0) << "something was written into the pipe";
            close(reader);
        }
        // What a link pointed at is as it was.
        if (c.node == Node::LinkToFile) {
            EXPECT_EQ(readFile(target), "not an output");
        }
        if (c.node == Node::DanglingLink) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
    }
}

TEST(OutputDirectory, TemporaryFilesOfEndedRunsAreClearedAndNothingElse) {
    TempDir root;
    const fs::path snapshots = root / kSnapshotDir;
    ASSERT_TRUE(makeSurvey(snapshots, kSurveyFlags));
    const std::string ended = std::to_string(endedProcess());
    ASSERT_EQ(kill(std::stoi(ended), 0), -1);
    ASSERT_EQ(errno, ESRCH);
    const std::string running = std::to_string(getpid());

    enum Cleared { Kept, ByBoth, ByUnrollOnly };
    struct Leftover {
        std::string name;
        Cleared cleared;
    };
    const std::vector<Leftover> leftovers = {
        {std::string(kResult) + "." + ended + ".0.tmp", ByBoth},
        {std::string(kWarped) + "." + ended + ".17.tmp", ByBoth},
        {"singletons.log." + ended + ".3.tmp", ByBoth},
        {"12.log." + ended + ".1.tmp", ByBoth},
        // The refined method's files are outputs of `unroll` only.
        {"refined_mosaic.png." + ended + ".0.tmp", ByUnrollOnly},
        {"refined_pairs.csv." + ended + ".2.tmp", ByUnrollOnly},
        {"refined_pairs.cache." + ended + ".5.tmp", ByUnrollOnly},
        // A process that still runs may still be writing.
        {std::string(kResult) + "." + running + ".0.tmp", Kept},
        // Not beside an output, or not named as the writes name their temporary files.
        {"notes.txt." + ended + ".0.tmp", Kept},
        {"012.log." + ended + ".0.tmp", Kept},
        {std::string(kResult) + "." + ended + ".x.tmp", Kept},
        {std::string(kResult) + "." + ended + ".tmp", Kept},
        {std::string(kResult) + "." + ended + ".0.tmp.old", Kept},
    };
    struct Program {
        const char* what;
        std::string command;
        bool unroll;
    };
    const Program programs[] = {
        {"test", std::string("env -u DISPLAY ") + UNROLL_TEST_BIN, false},
        {"unroll", std::string("env -u DISPLAY ") + UNROLL_CLI_BIN + " --method greedy -q ../" + kSnapshotDir, true},
    };
    for (const Program& program : programs) {
        SCOPED_TRACE(program.what);
        const fs::path run = root / program.what;
        fs::create_directories(run);
        std::set<std::string> expected = kRunFiles;
        for (const Leftover& leftover : leftovers) {
            writeFile(run / leftover.name, "left by a run");
            if (leftover.cleared == Kept || (leftover.cleared == ByUnrollOnly && !program.unroll))
                expected.insert(leftover.name);
        }
        // A directory with a stale temporary file's name is not a file to clear.
        const std::string directory = std::string(kWarped) + "." + ended + ".2.tmp";
        fs::create_directories(run / directory);
        expected.insert(directory);

        const CommandResult result = runIn(run, program.command);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(fileNamesIn(run), expected);
        for (const std::string& name : expected) {
            if (name.find(".tmp") != std::string::npos && name != directory) {
                EXPECT_EQ(readFile(run / name), "left by a run") << name;
            }
        }
    }
}

}  // namespace
