#include "common/threads.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

namespace unroll {

void shareMemoryArenas() {
    constexpr int kArenas = 2;
    mallopt(M_ARENA_MAX, kArenas);
}

namespace {
// How long the pool's threads wait for each other when they are started all at once.
constexpr std::chrono::milliseconds kGatherWait{200};
}  // namespace

int startableThreads(int most) {
    std::mutex m;
    std::condition_variable release;
    bool done = false;
    std::vector<std::thread> held;
    held.reserve(static_cast<size_t>(std::max(most, 0)));
    for (int i = 0; i < most; ++i) {
        try {
            held.emplace_back([&] {
                std::unique_lock<std::mutex> lock(m);
                release.wait(lock, [&] { return done; });
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    release.notify_all();
    for (std::thread& t : held) t.join();
    return static_cast<int>(held.size());
}

ThreadFit fitWorkerThreads(int reserved) {
    ThreadFit fit;
    fit.wanted = std::max(1, cv::getNumThreads());
    fit.startable = startableThreads(fit.wanted + reserved);
    // The pool's threads besides the caller: what is left beside the run's own.
    fit.set = std::clamp(fit.startable - reserved + 1, 1, fit.wanted);
    if (fit.set < fit.wanted) cv::setNumThreads(fit.set);
    if (fit.set > 1) {
        // One task per thread, each waiting a moment for the others, so that the pool
        // starts all its threads now.
        std::atomic<int> arrived{0};
        const int tasks = fit.set;
        const auto until = std::chrono::steady_clock::now() + kGatherWait;
        cv::parallel_for_(cv::Range(0, tasks), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                ++arrived;
                while (arrived.load() < tasks && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            }
        }, tasks);
    }
    return fit;
}

SmallThreadStacks::SmallThreadStacks(unsigned long bytes) {
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) != 0) return;
    size_t stack = 0;
    if (pthread_attr_getstacksize(&defaults, &stack) == 0 && stack > bytes &&
        pthread_attr_setstacksize(&defaults, bytes) == 0 && pthread_setattr_default_np(&defaults) == 0)
        previous_ = stack;
    pthread_attr_destroy(&defaults);
}

SmallThreadStacks::~SmallThreadStacks() {
    if (previous_ == 0) return;
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) != 0) return;
    if (pthread_attr_setstacksize(&defaults, previous_) == 0) pthread_setattr_default_np(&defaults);
    pthread_attr_destroy(&defaults);
}

HelperThreads::~HelperThreads() {
    for (std::thread& thread : threads_) thread.join();
}

void HelperThreads::run(const std::function<void()>& work) {
    try {
        threads_.emplace_back(work);
    } catch (const std::system_error&) {
        work();
    }
}

}  // namespace unroll
