// One run at a time in an output directory: a second run refuses up front with one line
// and exit status 1, writing nothing; the lock file goes when the run ends, and one left
// by a killed run is taken over.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "common/run_lock.h"
#include "test_support.h"

using namespace testing_support;

namespace {


TEST(RunLock, ASecondRunInTheSameOutputDirectoryRefusesUpFront) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / kSnapshotDir, kSmallSurveyFlags));
    const std::string holder = std::to_string(getpid());
    struct Case {
        const char* what;
        std::string command;  // run in `run`, its error stream into ../err
        const char* outputDir;  // relative to `run`
        // The one line, on standard output for `test` and on standard error for `unroll`.
        std::string out, err;
    };
    const std::string cli = std::string("env -u DISPLAY ") + UNROLL_CLI_BIN + " --method greedy";
    const Case cases[] = {
        {"test", std::string("env -u DISPLAY ") + UNROLL_TEST_BIN + " 2>../err", ".",
         "output directory '.' is in use by another run (process " + holder + ")\n", ""},
        {"unroll", cli + " --tile 320x240 -o out ../" + kSnapshotDir + " 2>../err", "out", "",
         "unroll: output directory 'out' is in use by another run (process " + holder + ")\n"},
        {"unroll into the working directory", cli + " --tile 320x240 ../" + kSnapshotDir + " 2>../err",
         ".", "", "unroll: output directory '.' is in use by another run (process " + holder + ")\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path run = root / ("run" + std::to_string(n++));
        const fs::path outputDir = run / c.outputDir;
        fs::create_directories(outputDir);
        {
            // This process is the other run.
            const OutputDirLock other(outputDir.string());
            ASSERT_EQ(other.state(), OutputDirLock::State::Held);
            const CommandResult refused = runIn(run, c.command);
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.output, c.out);
            EXPECT_EQ(readFile(root / "err"), c.err);
            EXPECT_EQ(fileNamesIn(outputDir), std::set<std::string>{kRunLockFile});
        }
        EXPECT_TRUE(fileNamesIn(outputDir).empty());
        // Once the other run has ended, the same command runs and takes its lock away.
        const CommandResult alone = runIn(run, c.command);
        EXPECT_EQ(alone.status, 0) << alone.output << readFile(root / "err");
        EXPECT_EQ(fileNamesIn(outputDir), kSmallSurveyFiles);
    }
}

TEST(RunLock, ALockFileLeftByAKilledRunIsTakenOverAndRemoved) {
    TempDir dir;
    // The number of a process that does not run.
    writeFile(dir / kRunLockFile, "2147483646\n");
    {
        const OutputDirLock first(dir.path().string());
        ASSERT_EQ(first.state(), OutputDirLock::State::Held);
        EXPECT_EQ(readFile(dir / kRunLockFile), std::to_string(getpid()) + "\n");
        // Another lock, even of the same process, finds it held.
        const OutputDirLock second(dir.path().string());
        EXPECT_EQ(second.state(), OutputDirLock::State::InUse);
        EXPECT_EQ(second.holder(), getpid());
    }
    EXPECT_FALSE(fs::exists(dir / kRunLockFile));
    const OutputDirLock again(dir.path().string());
    EXPECT_EQ(again.state(), OutputDirLock::State::Held);
}

TEST(RunLock, SomethingElseUnderTheLockFileNameIsToldOfAndTheRunGoesOn) {
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / kSnapshotDir, kSmallSurveyFlags));
    struct Case {
        const char* what;
        bool link;  // else a named pipe
        std::string reason;
    };
    const Case cases[] = {
        {"a symbolic link", true, ".unroll.lock is a symbolic link"},
        {"a named pipe", false, ".unroll.lock is not a regular file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path run = root / ("run" + std::to_string(n++));
        fs::create_directories(run);
        if (c.link)
            fs::create_symlink(root / "elsewhere", run / kRunLockFile);
        else
            ASSERT_EQ(mkfifo((run / kRunLockFile).c_str(), 0600), 0);
        const CommandResult result = runFixedProgram(run, "env -u DISPLAY timeout 120");
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(countLines(result.output, "cannot lock output directory '.' against other runs: " +
                                                c.reason + "; the run goes on without the lock"),
                  1)
            << result.output;
        std::set<std::string> expected = kSmallSurveyFiles;
        expected.insert(kRunLockFile);
        EXPECT_EQ(fileNamesIn(run), expected);
        EXPECT_FALSE(fs::exists(root / "elsewhere"));
    }
}

}  // namespace
