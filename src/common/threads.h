#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

// Fitting the run's threads to what the system gives. A thread that cannot be started
// inside OpenCV's thread pool ends the process; the run's own helper threads fall back
// to doing their work in turn. So the pool is sized, before any work, to the threads the
// system can start then, less those the run keeps for its own helpers.
namespace unroll {

struct ThreadFit {
    int wanted = 0;    // OpenCV's worker threads before the fit
    int startable = 0; // threads the system started when asked, up to wanted + reserved
    int set = 0;       // OpenCV's worker threads after the fit (1: none beside the caller)
    bool reduced() const { return set < wanted; }
};

// How many threads the process can start now, up to `most`: each is started and held
// until the last has been tried, then all are let go.
int startableThreads(int most);

// Sets OpenCV's worker threads to at most what the system can start beside `reserved`
// threads of the run's own, and has the pool start its threads now, while the memory
// for their stacks is there.
ThreadFit fitWorkerThreads(int reserved = 4);

// Runs body(k) for every k in [0, n) on the worker threads, each taking the lowest k not
// yet taken, so that the items start in order and end nearly so. cv::parallel_for_ hands
// a worker a stripe of neighbours instead, done one after the other: what is written in
// order as the items are done then waits for the last of each stripe.
void parallelInOrder(int n, const std::function<void(int)>& body);

// Runs body(k) for every k in [0, n) on threads started for it, as many as OpenCV has
// workers, each taking the lowest k not yet taken; in turn on the calling thread where
// none can be started. For work on a thread of the run's own while OpenCV's workers are
// busy: OpenCV runs a parallel loop begun while another is running on the calling thread
// alone, so the in-order writer of the mosaic's bands would encode alone.
void parallelOnOwnThreads(int n, const std::function<void(int)>& body);

// Has every thread share a few of the C library's memory arenas instead of one arena per
// thread: the refined method's sweeps make and let go of many buffers on every worker, and
// with an arena each the pages they leave half used add up with the survey's length; and
// keeps what is let go for reuse rather than clearing new pages for every buffer. To be
// called before any other thread starts.
void shareMemoryArenas();

}  // namespace unroll

#include <functional>
#include <thread>
#include <vector>

namespace unroll {

// For its lifetime, threads the process starts without a stack size of their own get
// stacks of at most `bytes` (the system's default is the stack limit, which may be far
// larger and leave room for few threads); the default before it comes back after.
class SmallThreadStacks {
public:
    explicit SmallThreadStacks(unsigned long bytes);
    ~SmallThreadStacks();
    SmallThreadStacks(const SmallThreadStacks&) = delete;
    SmallThreadStacks& operator=(const SmallThreadStacks&) = delete;

private:
    unsigned long previous_ = 0;  // 0: left as it was
};

// Gives the C library's free heap memory back to the system (malloc_trim) on a thread of
// its own, so that the phase that let the memory go goes on at once: its pages are
// cleared on another core while the next phase works, and what that phase takes first
// comes from what is not yet given back. Each ask() has a trim begin after it; the thread
// lives while there are trims to make. Without a thread the trim is made in turn. The
// destructor waits for every trim asked.
class BackgroundHeapTrim {
public:
    BackgroundHeapTrim() = default;
    BackgroundHeapTrim(const BackgroundHeapTrim&) = delete;
    BackgroundHeapTrim& operator=(const BackgroundHeapTrim&) = delete;
    ~BackgroundHeapTrim();
    void ask();
    void wait();  // until every trim asked so far is made

private:
    void trimWhileAsked();
    std::mutex mutex_;
    std::condition_variable done_;
    long long asked_ = 0, made_ = 0;
    bool running_ = false;
    std::thread thread_;
};

// Gives the whole pages of the buffer of `image` back to the system (madvise), when the
// image alone holds it and OpenCV's allocator made it; its pixels then read as zero. For an
// image about to be let go: its memory stays the heap's, for reuse, but its pages are
// cleared here, side by side with other threads doing the same, not later by a trim,
// which clears them on one thread while it holds the heap's lock.
void givePagesBack(const cv::Mat& image);

// Runs pieces of work on threads of their own, each started when asked, or in turn on the
// calling thread when no thread can be started; every piece is done once it goes. A
// piece must not throw.
class HelperThreads {
public:
    HelperThreads() = default;
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;
    ~HelperThreads();
    void run(const std::function<void()>& work);

private:
    std::vector<std::thread> threads_;
};

}  // namespace unroll

namespace unroll {

// Items 0..count-1 made in any order (on the worker threads) and taken in order on a
// thread of its own, each as soon as it and those before it are made: the bands of a
// mosaic composed side by side and written one after the other while the next are made.
// `take(k)` gives false to stop: the items after it are not taken. Without a thread of its
// own, the items are taken in turn by finish().
class InOrder {
public:
    InOrder(int count, std::function<bool(int)> take);
    ~InOrder();  // stops taking and waits for the thread
    InOrder(const InOrder&) = delete;
    InOrder& operator=(const InOrder&) = delete;

    void made(int k);  // from any thread
    // Waits until every item is taken or one was refused; true when all were taken. Every
    // item must be made first.
    bool finish();

private:
    void takeInOrder();
    std::function<bool(int)> take_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char> made_;
    int taken_ = 0;        // items taken so far
    bool refused_ = false; // take gave false (or threw)
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace unroll
