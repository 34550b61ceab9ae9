#include "mosaic/latest_png_writer.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>
#include <system_error>

#include "common/run_files.h"

namespace unroll {

namespace {

void waitOn(sem_t* s) {
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

// SCHED_IDLE leaves the helper the cores nobody else wants; SCHED_OTHER gives it its
// ordinary share while the assembly waits for it. False when refused.
bool setPolicy(std::thread::native_handle_type thread, bool idle) {
    sched_param param{};
    param.sched_priority = 0;
    return pthread_setschedparam(thread, idle ? SCHED_IDLE : SCHED_OTHER, &param) == 0;
}

// Whether a thread of this process may go from idle priority back to its ordinary one
// (an unprivileged one may not, without the resource limit for it); tried once, on a
// thread that ends right after.
bool idleCanBeUndone() {
    static const bool can = [] {
        bool undone = false;
        try {
            std::thread probe([&undone] {
                const pthread_t self = pthread_self();
                undone = setPolicy(self, true) && setPolicy(self, false);
            });
            probe.join();
        } catch (const std::system_error&) {
            return false;  // no thread to try it on: the writer keeps its ordinary priority
        }
        return undone;
    }();
    return can;
}

long long steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits on `s` for at most `nanos` nanoseconds.
void waitOnFor(sem_t* s, long long nanos) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const long long sum = until.tv_nsec + nanos % 1000000000LL;
    until.tv_sec += static_cast<time_t>(nanos / 1000000000LL + sum / 1000000000LL);
    until.tv_nsec = static_cast<long>(sum % 1000000000LL);
    while (sem_timedwait(s, &until) != 0 && errno == EINTR) {
    }
}

}  // namespace

LatestPngWriter::LatestPngWriter(std::string file, double busyShare)
    : file_(std::move(file)), busyShare_(busyShare > 0 && busyShare <= 1 ? busyShare : 1) {
    sem_init(&work_, 0, 0);
    sem_init(&wake_, 0, 0);
    sem_init(&settled_signal_, 0, 0);
    thread_ = std::thread([this] { run(); });
    // Idle priority only where the ordinary share can be given back for a flush: an idle
    // thread may get no time at all on a machine that others keep busy.
    idle_ = idleCanBeUndone() && setPolicy(thread_.native_handle(), true);
}

LatestPngWriter::~LatestPngWriter() {
    finish();
    delete pending_.exchange(nullptr);
    delete spare_.exchange(nullptr);
    sem_destroy(&work_);
    sem_destroy(&wake_);
    sem_destroy(&settled_signal_);
}

bool LatestPngWriter::wantsImage() const {
    return !finished_ && pending_.load() == nullptr && !writing_.load() &&
           steadyNanos() >= nextWriteNanos_.load();
}

void LatestPngWriter::post(const cv::Mat& image) {
    if (finished_) return;
    cv::Mat* copy = pending_.exchange(nullptr);
    if (copy != nullptr) {
        ++settled_;  // replaced before the helper took it
    } else {
        copy = spare_.exchange(nullptr);
        if (copy == nullptr) copy = new cv::Mat;
    }
    image.copyTo(*copy);  // reuses the copy's buffer when the size is unchanged
    ++posted_;
    pending_.store(copy);
    sem_post(&work_);
}

void LatestPngWriter::flush() {
    if (settled_.load() == posted_.load()) return;
    urgent_.store(true);
    sem_post(&wake_);
    if (idle_) setPolicy(thread_.native_handle(), false);
    while (settled_.load() < posted_.load()) waitOn(&settled_signal_);
    if (idle_) setPolicy(thread_.native_handle(), true);
    urgent_.store(false);
}

void LatestPngWriter::finish() {
    if (finished_) return;
    flush();
    finished_ = true;
    stopping_.store(true);
    sem_post(&work_);
    thread_.join();
}

std::vector<std::string> LatestPngWriter::takeFailures() {
    std::vector<std::string> failures;
    if (!failed_.load()) return failures;
    std::lock_guard<std::mutex> lock(failuresMutex_);
    failures.swap(failures_);
    failed_.store(false);
    return failures;
}

void LatestPngWriter::run() {
    for (;;) {
        waitOn(&work_);
        // Held back until the share of time allows the next write, unless waited for.
        for (;;) {
            if (urgent_.load() || stopping_.load()) break;
            const long long wait = nextWriteNanos_.load() - steadyNanos();
            if (wait <= 0) break;
            waitOnFor(&wake_, wait);
        }
        writing_.store(true);
        if (cv::Mat* copy = pending_.exchange(nullptr)) {
            const auto start = std::chrono::steady_clock::now();
            std::string why;
            bool ok = false;
            try {
                ok = writePngWhole(file_, *copy, why);
            } catch (const std::bad_alloc&) {
                why = "out of memory";
            }
            const auto took = std::chrono::steady_clock::now() - start;
            busyMicros_ += std::chrono::duration_cast<std::chrono::microseconds>(took).count();
            nextWriteNanos_.store(
                std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count() +
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() / busyShare_));
            if (ok) {
                ++written_;
            } else {
                std::lock_guard<std::mutex> lock(failuresMutex_);
                failures_.push_back(why);
                failed_.store(true);
            }
            delete spare_.exchange(copy);
            ++settled_;
            sem_post(&settled_signal_);
        }
        writing_.store(false);
        if (stopping_.load() && pending_.load() == nullptr) return;
    }
}

}  // namespace unroll
