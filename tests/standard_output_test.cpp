// Standard output that cannot be written (a reader that has gone, as `| head -1` leaves
// it, or a full device): the run still finishes and writes its files, and its exit
// status is 1; `unroll` says why on standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "test_support.h"

using namespace testing_support;

namespace {


// Runs a shell command in `dir` with standard output a pipe whose reading end is already
// closed and SIGPIPE as a shell would find it by default; returns the exit status (128 +
// the signal when one ended it).
int runIntoAGoneReader(const fs::path& dir, const std::string& command) {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    close(ends[0]);
    const std::string script = "cd '" + dir.string() + "' && " + command;
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

TEST(StandardOutput, AnOutputThatCannotBeWrittenEndsTheRunWithStatusOneAfterItsFiles) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / kSnapshotDir, kSmallSurveyFlags));
    enum class Out { GoneReader, FullDevice };
    struct Case {
        const char* what;
        std::string program;
        Out out;
        std::string err;  // what `unroll` says on standard error
    };
    const std::string test = std::string("env -u DISPLAY ") + UNROLL_TEST_BIN;
    const std::string unroll = std::string("env -u DISPLAY ") + UNROLL_CLI_BIN +
                               " --method greedy --tile 320x240 ../" + kSnapshotDir;
    const Case cases[] = {
        {"test, its reader gone", test, Out::GoneReader, ""},
        {"test on a full device", test, Out::FullDevice, ""},
        {"unroll, its reader gone", unroll, Out::GoneReader,
         "unroll: standard output could not be written: Broken pipe\n"},
        {"unroll on a full device", unroll, Out::FullDevice,
         "unroll: standard output could not be written: No space left on device\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path run = root / ("run" + std::to_string(n++));
        fs::create_directories(run);
        const std::string command = "exec " + c.program + " 2>../err";
        const int status = c.out == Out::GoneReader
                               ? runIntoAGoneReader(run, command)
                               : runIn(run, command + " >/dev/full").status;
        EXPECT_EQ(status, 1);
        EXPECT_EQ(readFile(root / "err"), c.err);
        EXPECT_EQ(fileNamesIn(run), kSmallSurveyFiles);
        EXPECT_FALSE(readImage(run / kResult).empty());
    }
}

TEST(StandardOutput, UnrollThroughHeadWritesItsFiles) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "snaps", kSmallSurveyFlags));
    const CommandResult result =
        runIn(root.path(), std::string("env -u DISPLAY ") + UNROLL_CLI_BIN +
                               " --method greedy --tile 320x240 -o out snaps 2>/dev/null | head -1");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(splitLines(result.output).size(), 1u) << result.output;
    EXPECT_EQ(fileNamesIn(root / "out"), kSmallSurveyFiles);
    EXPECT_FALSE(readImage(root / "out" / kResult).empty());
}

}  // namespace
