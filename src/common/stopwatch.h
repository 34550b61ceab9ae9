#pragma once
// Wall time of the stages of a run.
#include <chrono>

namespace unroll {

// Seconds since the previous lap (or since construction), added to a stage's total.
class Lap {
public:
    // Adds the seconds since the last lap to `stage` (nothing when null) and starts anew.
    void to(double* stage) {
        const auto now = std::chrono::steady_clock::now();
        if (stage != nullptr) *stage += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }
    void to(double& stage) { to(&stage); }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace unroll
