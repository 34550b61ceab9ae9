#include "mosaic/reused_buffers.h"

#include <atomic>
#include <map>
#include <unordered_map>
#include <mutex>

#include <opencv2/core.hpp>

namespace unroll {

namespace {

// Allocates as OpenCV's standard allocator does (cv::fastMalloc, element steps packed),
// keeping freed buffers by size while it is enabled.
class ReusingAllocator : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step,
                           cv::AccessFlag, cv::UMatUsageFlags) const override {
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) {
                if (data0 != nullptr && step[i] != cv::Mat::AUTO_STEP) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<size_t>(sizes[i]);
        }
        uchar* data = data0 != nullptr ? static_cast<uchar*>(data0) : take(total);
        cv::UMatData* u = new cv::UMatData(this);
        u->data = u->origdata = data;
        u->size = total;
        if (data0 != nullptr) u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
        return u != nullptr;
    }

    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr) return;
        CV_Assert(u->urefcount == 0);
        CV_Assert(u->refcount == 0);
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            give(u->origdata, u->size);
            u->origdata = nullptr;
        }
        delete u;
    }

    void enable(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        enabled_ = on;
        if (!on) freeKept();
    }

    // Gives every kept buffer back to the system.
    void release() const {
        std::lock_guard<std::mutex> lock(mutex_);
        freeKept();
    }

    mutable std::atomic<size_t> reused{0}, fresh{0};

private:
    // With the lock held.
    void freeKept() const {
        for (const auto& kept : kept_) {
            capacity_.erase(kept.second.data);
            cv::fastFree(kept.second.data);
        }
        kept_.clear();
        keptBytes_ = 0;
    }

    uchar* take(size_t bytes) const {
        if (bytes >= ReusedBuffers::kMinBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (enabled_) {
                // The smallest kept buffer that holds it without wasting more than a
                // fifth: the sizes that depend on keypoint counts vary a little.
                const auto it = kept_.lower_bound(bytes);
                if (it != kept_.end() && it->first - bytes <= bytes / kSlack) {
                    void* data = it->second.data;
                    keptBytes_ -= it->first;
                    kept_.erase(it);
                    ++reused;
                    return static_cast<uchar*>(data);
                }
                ++fresh;
                uchar* data = nullptr;
                try {
                    data = static_cast<uchar*>(cv::fastMalloc(bytes));
                } catch (const cv::Exception&) {
                    // Short of memory: what is kept goes back first, then once more.
                    freeKept();
                    data = static_cast<uchar*>(cv::fastMalloc(bytes));
                }
                capacity_[data] = bytes;
                return data;
            }
        }
        return static_cast<uchar*>(cv::fastMalloc(bytes));
    }

    void give(void* data, size_t size) const {
        if (size >= ReusedBuffers::kMinBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto known = capacity_.find(data);
            const size_t bytes = known != capacity_.end() ? known->second : size;
            if (known != capacity_.end() && !enabled_) capacity_.erase(known);
            if (enabled_) {
                // Past the limit, the buffers kept longest go first.
                while (keptBytes_ + bytes > ReusedBuffers::kMaxKeptBytes && !kept_.empty()) {
                    auto oldest = kept_.begin();
                    for (auto it = kept_.begin(); it != kept_.end(); ++it)
                        if (it->second.since < oldest->second.since) oldest = it;
                    keptBytes_ -= oldest->first;
                    capacity_.erase(oldest->second.data);
                    cv::fastFree(oldest->second.data);
                    kept_.erase(oldest);
                }
                if (bytes <= ReusedBuffers::kMaxKeptBytes) {
                    capacity_[data] = bytes;
                    kept_.emplace(bytes, Kept{data, ++clock_});
                    keptBytes_ += bytes;
                    return;
                }
                capacity_.erase(data);
            }
        }
        cv::fastFree(data);
    }

    struct Kept {
        void* data;
        unsigned long long since;  // when it was given back
    };
    mutable std::mutex mutex_;
    mutable std::multimap<size_t, Kept> kept_;
    mutable unsigned long long clock_ = 0;
    // Sizes of the buffers this allocator took from the system while enabled (a buffer
    // handed out again may be larger than its matrix).
    mutable std::unordered_map<void*, size_t> capacity_;
    static constexpr size_t kSlack = 5;
    mutable size_t keptBytes_ = 0;
    bool enabled_ = false;
};

// Matrices keep a pointer to the allocator that made them, so it is never destroyed.
ReusingAllocator& allocator() {
    static ReusingAllocator* const instance = new ReusingAllocator;
    return *instance;
}

std::mutex installMutex;
bool installedNow = false;
cv::MatAllocator* previous = nullptr;

}  // namespace

ReusedBuffers::ReusedBuffers() {
    std::lock_guard<std::mutex> lock(installMutex);
    if (installedNow) return;
    installedNow = installed_ = true;
    previous = cv::Mat::getDefaultAllocator();
    allocator().reused = 0;
    allocator().fresh = 0;
    allocator().enable(true);
    cv::Mat::setDefaultAllocator(&allocator());
}

ReusedBuffers::~ReusedBuffers() {
    if (!installed_) return;
    std::lock_guard<std::mutex> lock(installMutex);
    cv::Mat::setDefaultAllocator(previous);
    allocator().enable(false);
    installedNow = false;
}

size_t ReusedBuffers::reused() { return allocator().reused.load(); }
void ReusedBuffers::releaseKept() { allocator().release(); }
size_t ReusedBuffers::fresh() { return allocator().fresh.load(); }

}  // namespace unroll
