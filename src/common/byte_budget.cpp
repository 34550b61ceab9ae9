/*
 * Admits requests one ticket at a time: take waits for both its turn and room, and waiters are
 * woken by each admission and each return of bytes.
 */
#include "common/byte_budget.h"

#include <algorithm>

namespace unroll {

bool budgetAdmits(std::uint64_t inFlight, std::uint64_t bytes, std::uint64_t budget) {
    // An oversized request can leave inFlight above the budget; testing that first keeps the
    // unsigned subtraction from wrapping.
    return inFlight == 0 || (inFlight <= budget && bytes <= budget - inFlight);
}

ByteBudget::Share ByteBudget::take(std::uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t turn = nextTicket_++;
    changed_.wait(lock, [&] { return serving_ == turn && budgetAdmits(inFlight_, bytes, budget_); });
    inFlight_ += bytes;
    peak_ = std::max(peak_, inFlight_);
    ++serving_;
    changed_.notify_all();  // the next in turn may fit as well
    return Share(this, bytes);
}

std::uint64_t ByteBudget::peak() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

void ByteBudget::giveBack(std::uint64_t bytes) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        inFlight_ -= bytes;
    }
    changed_.notify_all();
}

}  // namespace unroll
