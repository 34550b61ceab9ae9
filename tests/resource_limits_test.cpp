// Runs short of a resource: threads the system cannot all start (the programs fit their
// worker threads to what can be started and give the files they give with every thread),
// and memory (snapshots it cannot hold are left out with a line, and the run says the
// mosaic is incomplete instead of reporting success).
#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    for (const std::string method : {" --method greedy", ""}) {
        SCOPED_TRACE(method.empty() ? "refined method" : "greedy method");
        const std::string out = method.empty() ? "refined" : "greedy";
        const std::string command = std::string(UNROLL_CLI_BIN) + " survey --no-gui --tile 300x225" +
                                    method + " -o " + out;
        const CommandResult plain = runIn(root.path(), command + "_plain > /dev/null 2>&1");
        ASSERT_EQ(plain.status, 0);
        const CommandResult limited = runIn(root.path(), "(" + std::string(kFewThreads) + command +
                                                             "_limited) 2>&1");
        EXPECT_EQ(limited.status, 0) << limited.output;
        const std::map<std::string, std::string> plainFiles = filesBelow(root / (out + "_plain"));
        const std::map<std::string, std::string> limitedFiles = filesBelow(root / (out + "_limited"));
        EXPECT_EQ(fileNamesIn(root / (out + "_limited")), fileNamesIn(root / (out + "_plain")));
        for (const auto& [name, bytes] : plainFiles) {
            const auto limited = limitedFiles.find(name);
            EXPECT_TRUE(limited != limitedFiles.end() && limited->second == bytes) << name << " differs";
        }
        EXPECT_EQ(limitedFiles.size(), plainFiles.size());
    }
#endif
}

TEST(Memory, SnapshotsLeftOutForMemoryMakeTheRunIncompleteNeverAbnormal) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs far more address space than the limit leaves";
#else
    TempDir root;
    ASSERT_TRUE(makeSurvey(root / "survey", ""));  // 15 snapshots of 800 x 600, 770 x 605 tiles
    int shortRuns = 0;
    // Address space in KiB: the first two leave room for the canvas but not for describing
    // every window; the last for everything.
    for (const char* limit : {"1500000", "2500000", "16000000"}) {
        SCOPED_TRACE(limit);
        const std::string out = std::string("out") + limit;
        const CommandResult run =
            runIn(root.path(), "(ulimit -v " + std::string(limit) + " && " + UNROLL_CLI_BIN +
                                   " survey --method greedy --no-gui -q -o " + out + " 2>&1)");
        const int lostForMemory = countLines(run.output, ": out of memory");
        if (lostForMemory > 0) {
            ++shortRuns;
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_EQ(countLines(run.output, "unroll: the mosaic is incomplete: " +
                                                 std::to_string(lostForMemory) + " snapshot"),
                      1)
                << run.output;
            EXPECT_TRUE(fs::exists(root / out / kResult)) << "what could be assembled is written";
        } else {
            EXPECT_EQ(run.status, 0) << run.output;
        }
    }
    EXPECT_GE(shortRuns, 1) << "no limit left the run short of memory: the test shows nothing";
#endif
}

TEST(Threads, StartableThreadsStopsAtTheNumberAsked) {
    for (const int most : {0, 1, 5}) EXPECT_EQ(startableThreads(most), most);
}

// Items made in any order on the workers are taken in order, each once; a refusal stops
// the taking there.
TEST(Threads, InOrderTakesWhatIsMadeInOrderAndStopsAtARefusal) {
    for (const int refuseAt : {-1, 37}) {
        SCOPED_TRACE(refuseAt);
        constexpr int kItems = 200;
        std::vector<int> taken;
        InOrder inOrder(kItems, [&](int k) {
            taken.push_back(k);
            return k != refuseAt;
        });
        cv::parallel_for_(cv::Range(0, kItems), [&](const cv::Range& r) {
            for (int k = r.end - 1; k >= r.start; --k) inOrder.made(k);
        });
        EXPECT_EQ(inOrder.finish(), refuseAt < 0);
        const int expected = refuseAt < 0 ? kItems : refuseAt + 1;
        ASSERT_EQ(static_cast<int>(taken.size()), expected);
        for (int k = 0; k < expected; ++k) EXPECT_EQ(taken[static_cast<size_t>(k)], k);
    }
}

// Every item once, on several workers, taken in order: with one worker they run in order.
TEST(Threads, ParallelInOrderRunsEachItemOnceTakingTheLowestFirst) {
    const int threads = cv::getNumThreads();
    for (const int workers : {1, threads}) {
        SCOPED_TRACE(workers);
        cv::setNumThreads(workers);
        for (const int n : {0, 1, 300}) {
            std::vector<std::atomic<int>> runs(static_cast<size_t>(n));
            std::mutex lock;
            std::vector<int> order;
            parallelInOrder(n, [&](int k) {
                ++runs[static_cast<size_t>(k)];
                const std::lock_guard<std::mutex> hold(lock);
                order.push_back(k);
            });
            for (int k = 0; k < n; ++k) EXPECT_EQ(runs[static_cast<size_t>(k)].load(), 1) << k;
            ASSERT_EQ(static_cast<int>(order.size()), n);
            if (workers == 1) {
                for (int k = 0; k < n; ++k) EXPECT_EQ(order[static_cast<size_t>(k)], k);
            }
        }
    }
    cv::setNumThreads(threads);
}

// Every item once, on several threads even inside an OpenCV parallel loop (where another
// such loop would run on the calling thread alone); the first exception comes back.
TEST(Threads, ParallelOnOwnThreadsRunsEachItemOnceBesideABusyPool) {
    if (cv::getNumThreads() < 2) GTEST_SKIP() << "one worker thread";
    constexpr int kItems = 400;
    std::vector<std::atomic<int>> runs(kItems);
    std::mutex lock;
    std::set<std::thread::id> threads;
    cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) {
        parallelOnOwnThreads(kItems, [&](int k) {
            ++runs[static_cast<size_t>(k)];
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const std::lock_guard<std::mutex> hold(lock);
            threads.insert(std::this_thread::get_id());
        });
    });
    for (int k = 0; k < kItems; ++k) EXPECT_EQ(runs[static_cast<size_t>(k)].load(), 1) << k;
    EXPECT_GT(threads.size(), 1u);
    EXPECT_THROW(parallelOnOwnThreads(kItems, [](int k) {
                     if (k == 123) throw std::runtime_error("item 123");
                 }),
                 std::runtime_error);
}

// The process's resident memory.
long long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A buffer one image alone holds gives its whole pages back, which read as zero; one shared with
// another image, or not OpenCV's, keeps its pixels.
TEST(Threads, GivePagesBackClearsOnlyABufferTheImageAloneHolds) {
    cv::Mat alone(8192, 8192, CV_8UC1, cv::Scalar(7));  // 64 MiB
    const long long before = residentBytes();
    givePagesBack(alone);
    EXPECT_LT(residentBytes(), before - (32ll << 20));
    EXPECT_LE(cv::countNonZero(alone), 2 * sysconf(_SC_PAGESIZE));  // but the parts of pages at its ends

    cv::Mat shared(512, 512, CV_8UC1, cv::Scalar(7));
    const cv::Mat other = shared;
    givePagesBack(shared);
    EXPECT_EQ(cv::countNonZero(other), 512 * 512);
    std::vector<unsigned char> bytes(1 << 20, 7);
    const cv::Mat wrapped(1024, 1024, CV_8UC1, bytes.data());
    givePagesBack(wrapped);
    EXPECT_EQ(cv::countNonZero(wrapped), 1 << 20);
}

// The heap's free pages go back to the system on the trim's thread, asked from several
// threads at once, by the time wait() returns.
TEST(Threads, BackgroundHeapTrimGivesFreedHeapPagesBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's heap is not the C library's";
#else
    // Blocks below the size that goes to mmap, held in the heap once let go: a block kept
    // after them stops the heap's top from shrinking by itself. (The C library gives part
    // of such free space back itself; a quarter of it stays until a trim.)
    constexpr size_t kBlock = 64 << 10, kBlocks = 1024;
    std::vector<void*> blocks;
    for (size_t k = 0; k < kBlocks; ++k) blocks.push_back(std::memset(std::malloc(kBlock), 1, kBlock));
    void* kept = std::malloc(kBlock);
    for (void* block : blocks) std::free(block);
    const long long before = residentBytes();
    {
        BackgroundHeapTrim trim;
        cv::parallel_for_(cv::Range(0, 16), [&](const cv::Range& r) {
            for (int k = r.start; k < r.end; ++k) trim.ask();
        });
        trim.wait();
        EXPECT_LT(residentBytes(), before - static_cast<long long>(kBlock * kBlocks / 4));
        trim.ask();  // and the destructor waits for this one
    }
    std::free(kept);
#endif
}

}  // namespace
