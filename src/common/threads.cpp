#include "common/threads.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

namespace unroll {

void shareMemoryArenas() {
    // Four: with two, fifteen workers preparing snapshots side by side waited for each
    // other's allocations (the ring 8 % slower on 15 cores, 5 % on 7); with eight or more
    // the peak grows (the ring's on 15 cores by 12 to 54 MB).
    constexpr int kArenas = 4;
    mallopt(M_ARENA_MAX, kArenas);
    // Buffers of up to this size come from the arenas and what is let go stays there for
    // the next, instead of each going back to the system and its pages being cleared
    // again when touched: the sweeps make and let go of buffers of a few MiB on every
    // worker, tile after tile and band after band. The phases give the free space back
    // themselves (malloc_trim) where what comes next would not reuse it.
    constexpr int kKeptBufferBytes = 32 << 20;
    mallopt(M_MMAP_THRESHOLD, kKeptBufferBytes);
    mallopt(M_TRIM_THRESHOLD, 8 * kKeptBufferBytes);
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

void parallelInOrder(int n, const std::function<void(int)>& body) {
    if (n <= 0) return;
    const int workers = std::clamp(cv::getNumThreads(), 1, n);
    std::atomic<int> next{0};
    cv::parallel_for_(cv::Range(0, workers), [&](const cv::Range& range) {
        for (int w = range.start; w < range.end; ++w)
            for (int k = next++; k < n; k = next++) body(k);
    }, workers);
}

void parallelOnOwnThreads(int n, const std::function<void(int)>& body) {
    if (n <= 0) return;
    const int threads = std::clamp(cv::getNumThreads(), 1, n);
    std::atomic<int> next{0};
    std::mutex lock;
    std::exception_ptr thrown;  // the first, thrown again on the calling thread
    const auto takeInOrder = [&] {
        try {
            for (int k = next++; k < n; k = next++) body(k);
        } catch (...) {
            next = n;  // the others stop after their item
            const std::lock_guard<std::mutex> hold(lock);
            if (!thrown) thrown = std::current_exception();
        }
    };
    {
        HelperThreads helpers;  // joined at the end of this block
        for (int t = 1; t < threads; ++t) helpers.run(takeInOrder);
        takeInOrder();
    }
    if (thrown) std::rethrow_exception(thrown);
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

BackgroundHeapTrim::~BackgroundHeapTrim() {
    wait();
    if (thread_.joinable()) thread_.join();
}

void BackgroundHeapTrim::ask() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++asked_;
    if (running_) return;  // it trims once more before it ends
    if (thread_.joinable()) thread_.join();  // ended, or ending without taking the lock again
    try {
        thread_ = std::thread([this] { trimWhileAsked(); });
        running_ = true;
    } catch (const std::system_error&) {
        lock.unlock();
        malloc_trim(0);
        lock.lock();
        made_ = std::max(made_, asked_);
        done_.notify_all();
    }
}

void BackgroundHeapTrim::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return made_ >= asked_; });
}

void BackgroundHeapTrim::trimWhileAsked() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (made_ < asked_) {
        const long long making = asked_;
        lock.unlock();
        malloc_trim(0);
        lock.lock();
        made_ = making;
        done_.notify_all();
    }
    running_ = false;
}

void givePagesBack(const cv::Mat& image) {
    const cv::UMatData* u = image.u;
    if (u == nullptr || u->refcount != 1 || u->data == nullptr || u->currAllocator != cv::Mat::getStdAllocator())
        return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(u->data);
    const std::uintptr_t from = (start + page - 1) / page * page, to = (start + u->size) / page * page;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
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

namespace unroll {

InOrder::InOrder(int count, std::function<bool(int)> take)
    : take_(std::move(take)), made_(static_cast<size_t>(std::max(count, 0)), 0) {
    try {
        thread_ = std::thread([this] { takeInOrder(); });
    } catch (const std::system_error&) {
        // No thread: finish() takes them.
    }
}

InOrder::~InOrder() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void InOrder::made(int k) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (k >= 0 && k < static_cast<int>(made_.size())) made_[static_cast<size_t>(k)] = 1;
    }
    changed_.notify_all();
}

void InOrder::takeInOrder() {
    const int count = static_cast<int>(made_.size());
    for (;;) {
        int k = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] {
                return stopping_ || taken_ == count || made_[static_cast<size_t>(taken_)] != 0;
            });
            if (stopping_ || taken_ == count) return;
            k = taken_;
        }
        bool took = false;
        try {
            took = take_(k);
        } catch (const std::exception&) {
            took = false;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (took)
                ++taken_;
            else
                refused_ = true;
        }
        changed_.notify_all();
        if (!took) return;
    }
}

bool InOrder::finish() {
    const int count = static_cast<int>(made_.size());
    if (!thread_.joinable()) {
        for (int k = 0; k < count; ++k) {
            bool took = false;
            try {
                took = take_(k);
            } catch (const std::exception&) {
                took = false;
            }
            if (!took) return false;
        }
        return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return refused_ || taken_ == count; });
    return !refused_;
}

}  // namespace unroll
