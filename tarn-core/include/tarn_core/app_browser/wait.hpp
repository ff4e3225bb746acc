#pragma once
// The time limit of "browser.wait", shared by every browser host.

#include "tarn_core/async/runtime.hpp"

#include <chrono>
#include <cstdint>

namespace tarn_core::app_browser {

inline constexpr std::uint64_t kDefaultWaitMs = 5000;
inline constexpr std::chrono::milliseconds kWaitPoll{100};  // between two passes over the conditions

// A limit of any number of milliseconds, up to 2^64 - 1. The deadline is
// never computed as start + limit, which overflows the clock for huge
// limits; the time elapsed is compared with the limit instead.
class WaitDeadline {
 public:
  explicit WaitDeadline(std::uint64_t limit_ms, async::Clock::time_point start = async::Clock::now())
      : start_(start), limit_ms_(limit_ms) {}

  // Whole milliseconds since the start (0 if the clock reads earlier).
  std::uint64_t elapsed_ms(async::Clock::time_point now = async::Clock::now()) const {
    if (now <= start_) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
  }
  // The elapsed time has reached the limit.
  bool passed(async::Clock::time_point now = async::Clock::now()) const { return elapsed_ms(now) >= limit_ms_; }

 private:
  async::Clock::time_point start_;
  std::uint64_t limit_ms_;
};

}  // namespace tarn_core::app_browser
