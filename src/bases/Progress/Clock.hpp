#pragma once
// The monotonic clock progress reporting reads, as a value so that tests can
// move time by hand instead of sleeping.
#include <chrono>
#include <functional>

namespace pwg {

// Seconds on a monotonic clock; only differences are meaningful.
using MonotonicClock = std::function<double()>;

inline double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace pwg
