#include "tarn_browser/cdp/close.hpp"

namespace tarn_browser::cdp {

namespace async = tarn_core::async;
using nlohmann::json;

namespace {
// A close or a stop waits on Chromium, never on the page's scripts.
constexpr std::chrono::milliseconds kAskLimit{5000};

// Whether Chromium still has the target: a refused close may mean it has
// none by that id any more.
async::Task<bool> known(CdpConnection conn, std::string target) {
  json params = {{"targetId", std::move(target)}};
  auto info = co_await conn.call("Target.getTargetInfo", std::move(params), std::nullopt, kAskLimit);
  co_return info || info.error().kind != CdpError::Kind::protocol;
}
}  // namespace

async::Task<bool> close_target(CdpConnection conn, std::string target, std::optional<std::string> session,
                               std::span<const CloseStep> steps) {
  auto watch = conn.watch_target(target);
  for (const CloseStep& step : steps) {
    if (step.stop_loading && session)
      (void)co_await conn.call("Page.stopLoading", json::object(), *session, kAskLimit);
    json params = {{"targetId", target}};
    auto asked = co_await conn.call("Target.closeTarget", std::move(params), std::nullopt, kAskLimit);
    // A connection that has ended took its Chromium's pages with it.
    if (!asked && asked.error().kind == CdpError::Kind::closed) co_return true;
    if (!asked && asked.error().kind == CdpError::Kind::protocol && !co_await known(conn, target)) co_return true;
    if (co_await watch.destroyed(step.wait)) co_return true;
    if (conn.closed()) co_return true;
  }
  co_return false;
}

}  // namespace tarn_browser::cdp
