#pragma once
// A PNG file kept up to date by a helper thread: it always holds a whole image that was
// handed over, and after flush() or finish() the newest one. The helper writes at most
// a given share of the time, so that its encoding, however it is scheduled, takes little
// from the work it reports on: after a write of d seconds the next begins no sooner than
// d / share seconds after this one began (flush and finish write at once).
#include <semaphore.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

class LatestPngWriter {
public:
    // Starts the helper thread, which runs at idle priority where the system allows it
    // (and allows its ordinary priority back while a flush waits for it), so that the
    // encoding uses cores the assembly leaves free.
    explicit LatestPngWriter(std::string file, double busyShare = 0.025);
    ~LatestPngWriter();
    LatestPngWriter(const LatestPngWriter&) = delete;
    LatestPngWriter& operator=(const LatestPngWriter&) = delete;

    // Copies `image` and has the copy written (writePngWhole: a temporary file renamed
    // over the file). A copy that the helper has not yet taken is replaced by this one,
    // so only the newest waiting image is ever written.
    void post(const cv::Mat& image);
    // True when an image handed over now would be taken at once: nothing waits, nothing
    // is being written and the share of time allows the next write. Handing over only
    // then spares copies that a newer image would replace.
    bool wantsImage() const;
    // Waits until the newest image handed over is written, or its write has failed.
    void flush();
    // flush(), then stops the helper thread. Later posts are ignored.
    void finish();
    // The reasons of the writes that failed since the last call, oldest first.
    std::vector<std::string> takeFailures();

    int filesWritten() const { return written_.load(); }
    double busySeconds() const { return busyMicros_.load() / 1e6; }

private:
    void run();

    const std::string file_;
    const double busyShare_;
    // Ownership passes through these slots by exchange, so that neither thread ever
    // waits for the other while it holds an image.
    std::atomic<cv::Mat*> pending_{nullptr};  // newest copy, not yet taken
    std::atomic<cv::Mat*> spare_{nullptr};    // a written copy, for the next post to reuse
    std::atomic<long long> posted_{0};        // copies handed over
    std::atomic<long long> settled_{0};       // copies written, failed or replaced
    std::atomic<bool> stopping_{false};
    std::atomic<bool> urgent_{false};         // a flush waits
    std::atomic<bool> writing_{false};
    std::atomic<long long> nextWriteNanos_{0};  // steady clock
    std::atomic<bool> failed_{false};
    std::atomic<int> written_{0};
    std::atomic<long long> busyMicros_{0};
    sem_t work_;     // one count per post, and one to stop
    sem_t wake_;     // ends a hold-back early
    sem_t settled_signal_;
    std::mutex failuresMutex_;
    std::vector<std::string> failures_;
    std::thread thread_;
    bool idle_ = false;  // the helper runs at idle priority between flushes
    bool finished_ = false;
};

}  // namespace unroll
