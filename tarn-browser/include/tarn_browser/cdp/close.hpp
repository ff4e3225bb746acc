#pragma once
// Closing a page target for good.
//
//   bool gone = co_await cdp::close_target(conn, target_id, session_id);
//
// Chromium answers "Target.closeTarget" with success and yet keeps the page
// when the close comes while the page's first navigation commits. A close
// therefore counts only once Chromium reports the target destroyed; until
// then it is asked again, from the third time on with the page's loading
// stopped first, each time waiting a little longer for the report.

#include "tarn_browser/cdp/connection.hpp"
#include "tarn_core/async/runtime.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>

namespace tarn_browser::cdp {

struct CloseStep {
  bool stop_loading = false;       // "Page.stopLoading" on the page's session before asking
  std::chrono::milliseconds wait;  // for the destroyed report after asking
};

// About ten seconds in all.
inline constexpr CloseStep kCloseSteps[] = {
    {false, std::chrono::milliseconds(500)},  {false, std::chrono::milliseconds(1000)},
    {true, std::chrono::milliseconds(1500)},  {true, std::chrono::milliseconds(2500)},
    {true, std::chrono::milliseconds(4000)},
};

// True once the target is gone: reported destroyed, unknown to Chromium, or
// gone with a connection that has ended. False when Chromium still reports
// it after every step; the caller says so at error level.
tarn_core::async::Task<bool> close_target(CdpConnection conn, std::string target, std::optional<std::string> session,
                                          std::span<const CloseStep> steps = kCloseSteps);

}  // namespace tarn_browser::cdp
