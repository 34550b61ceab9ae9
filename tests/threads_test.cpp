// A run whose threads the system cannot all start: the programs fit their worker threads
// to what can be started and give the files they give with every thread.
#include <gtest/gtest.h>

#include <string>

#include "common/threads.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Each thread's stack is as large as the stack limit: with stacks of about 1 GB and 4 GB
// of address space, a few threads can be started, not one per core.
constexpr char kFewThreads[] = "ulimit -s 1000000 && ulimit -v 4000000 && ";

TEST(Threads, ARunWithFewStartableThreadsEndsNormallyWithTheSameFiles) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs far more address space than the limit leaves";
#else
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "survey", "--width 320 --height 240"));
    for (const std::string method : {"", " --refine"}) {
        SCOPED_TRACE(method.empty() ? "default method" : "refined method");
        const std::string out = method.empty() ? "default" : "refined";
        const std::string command = std::string(UNROLL_CLI_BIN) + " survey --no-gui --tile 300x225" +
                                    method + " -o " + out;
        const CommandResult plain = runIn(root.path(), command + "_plain > /dev/null 2>&1");
        ASSERT_EQ(plain.status, 0);
        const CommandResult limited = runIn(root.path(), "(" + std::string(kFewThreads) + command +
                                                             "_limited) 2>&1");
        EXPECT_EQ(limited.status, 0) << limited.output;
        const std::set<std::string> names = fileNamesIn(root / (out + "_plain"));
        EXPECT_EQ(fileNamesIn(root / (out + "_limited")), names);
        for (const std::string& name : names)
            EXPECT_TRUE(readFile(root / (out + "_plain") / name) ==
                        readFile(root / (out + "_limited") / name))
                << name << " differs";
    }
#endif
}

TEST(Threads, StartableThreadsStopsAtTheNumberAsked) {
    for (const int most : {0, 1, 5}) EXPECT_EQ(startableThreads(most), most);
}

}  // namespace
