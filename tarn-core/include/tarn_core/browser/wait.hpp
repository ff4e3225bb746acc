#pragma once
// The time limit and the load states of "browser.wait", shared by every
// browser host.

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/browser/method_params.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_core::browser {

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

// The load states a wait knows. "networkidle" is taken as "load": a page
// counts as idle once it has loaded.
enum class LoadState { dom_content_loaded, load, network_idle };

inline std::optional<LoadState> load_state_named(std::string_view word) {
  if (word == "load") return LoadState::load;
  if (word == "domcontentloaded") return LoadState::dom_content_loaded;
  if (word == "networkidle") return LoadState::network_idle;
  return std::nullopt;
}

// The invalid_params message for any other word.
inline std::string unknown_load_state(std::string_view word) {
  return "unknown load state `" + std::string(word) + "`: use load, domcontentloaded or networkidle";
}

// Whether a document whose document.readyState reads `ready_state` is in
// the state.
inline bool ready_state_holds(LoadState state, std::string_view ready_state) {
  if (state == LoadState::dom_content_loaded) return ready_state == "interactive" || ready_state == "complete";
  return ready_state == "complete";
}

// The limit a wait's params ask for: "timeout_ms" when it is a non-negative
// integer, else kDefaultWaitMs.
inline std::uint64_t wait_limit(const nlohmann::json& params) {
  return count(params, "timeout_ms").value_or(kDefaultWaitMs);
}

// Refuses a "load_state" word the wait does not know, before any look at
// the page; a param that is not text is left out.
inline std::expected<void, tarn_proto::RpcError> check_load_state(const nlohmann::json& params) {
  if (auto word = pstr(params, "load_state"); word && !load_state_named(*word))
    return failure(err_invalid(unknown_load_state(*word)));
  return {};
}

// The limit passed with `condition` (as unmet_wait_condition words it) not
// holding. The message begins "wait timed out", as it always has.
inline tarn_proto::RpcError wait_timed_out(std::uint64_t limit_ms, std::string_view condition) {
  return err_not_found("wait timed out after " + std::to_string(limit_ms) + " ms waiting for " + std::string(condition));
}

}  // namespace tarn_core::browser
