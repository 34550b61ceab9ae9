#pragma once
// A budget of bytes that threads share: work that needs memory (a decode, say) takes its
// bytes before it starts and gives them back when done, so that what is in flight at once
// stays bounded however many threads there are.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace unroll {

// Whether `bytes` may be taken while `inFlight` are: when they fit beside them within
// `budget`, or when nothing is in flight, so that a request larger than the whole budget
// still goes through, alone.
bool budgetAdmits(std::uint64_t inFlight, std::uint64_t bytes, std::uint64_t budget);

class ByteBudget {
public:
    explicit ByteBudget(std::uint64_t budget) : budget_(budget) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Bytes taken from a budget, given back when it goes.
    class Share {
    public:
        Share(Share&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        Share& operator=(Share&&) = delete;
        ~Share() {
            if (budget_ != nullptr) budget_->giveBack(bytes_);
        }

    private:
        friend class ByteBudget;
        Share(ByteBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        ByteBudget* budget_;
        std::uint64_t bytes_;
    };

    // Waits until `bytes` are admitted (budgetAdmits), in the order the requests came, so
    // that a large one is not passed over for ever by smaller ones, and takes them.
    Share take(std::uint64_t bytes);

    // The most bytes that were in flight at once so far.
    std::uint64_t peak() const;

private:
    void giveBack(std::uint64_t bytes);

    const std::uint64_t budget_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t inFlight_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t nextTicket_ = 0;  // the turn the next request gets
    std::uint64_t serving_ = 0;     // the turn that may be admitted now
};

}  // namespace unroll
