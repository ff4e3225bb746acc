#pragma once
// A page-step host whose page is a real Chromium page: each step is a
// DevTools command on the page's session, answered the way a page inside the
// desktop app answers it. An "eval" gives the script's value; a script that
// does not compile (or throws past the page scripts' own guards) gives null,
// not an error, so the statement fallback of browser.eval is exercised as in
// the app. Only a failed DevTools call is a step error.
//
//   DevToolsSteps steps(conn, session_id);
//   co_await tarn_core::app_browser::handle_rpc(steps, "surface:1", "browser.snapshot", {});
//
// The surface argument is not looked at: one host drives one page.

#include "tarn_browser/cdp/connection.hpp"
#include "tarn_core/app_browser/steps.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <variant>

namespace tarn_browser::testing {

class DevToolsSteps final : public tarn_core::app_browser::Steps {
 public:
  using Json = nlohmann::json;
  using StepResult = tarn_core::app_browser::StepResult;

  DevToolsSteps(cdp::CdpConnection conn, std::string session) : conn_(std::move(conn)), session_(std::move(session)) {}

  tarn_core::async::Task<StepResult> step(std::string, tarn_proto::AppBrowserOp op) override {
    namespace o = tarn_proto::app_op;
    if (auto* e = std::get_if<o::Eval>(&op)) {
      Json params{{"expression", e->script}, {"returnByValue", true}};
      auto r = co_await call("Runtime.evaluate", std::move(params));
      if (!r) co_return r;
      if (r->contains("exceptionDetails")) co_return Json(nullptr);
      const Json result = r->value("result", Json::object());
      co_return result.value("value", Json(nullptr));
    }
    if (auto* n = std::get_if<o::Navigate>(&op)) {
      Json params{{"url", n->url}};
      auto r = co_await call("Page.navigate", std::move(params));
      if (!r) co_return r;
      if (auto t = r->value("errorText", Json()); t.is_string() && !t.get<std::string>().empty())
        co_return failure("navigate: " + t.get<std::string>());
      co_return Json(nullptr);
    }
    if (std::holds_alternative<o::Back>(op)) co_return co_await history(-1);
    if (std::holds_alternative<o::Forward>(op)) co_return co_await history(1);
    if (std::holds_alternative<o::Reload>(op)) co_return co_await done(call("Page.reload", Json::object()));
    if (std::holds_alternative<o::Stop>(op)) co_return co_await done(call("Page.stopLoading", Json::object()));
    Json params{{"format", "png"}};
    auto shot = co_await call("Page.captureScreenshot", std::move(params));
    if (!shot) co_return shot;
    Json answer = Json::object();
    answer["png_base64"] = shot->value("data", Json(nullptr));
    co_return answer;
  }

 private:
  static StepResult failure(std::string message) {
    return std::unexpected(tarn_proto::RpcError{tarn_proto::RpcErrorCode::Internal, std::move(message)});
  }

  tarn_core::async::Task<StepResult> call(std::string method, Json params) {
    auto r = co_await conn_.call(std::move(method), std::move(params), session_);
    if (!r) co_return failure(r.error().display());
    co_return std::move(*r);
  }

  static tarn_core::async::Task<StepResult> done(tarn_core::async::Task<StepResult> t) {
    auto r = co_await std::move(t);
    if (!r) co_return r;
    co_return Json(nullptr);
  }

  // Like the app's web view: going past either end of the history does nothing.
  tarn_core::async::Task<StepResult> history(int by) {
    auto h = co_await call("Page.getNavigationHistory", Json::object());
    if (!h) co_return h;
    const auto at = h->value("currentIndex", 0) + by;
    const Json entries = h->value("entries", Json::array());
    if (at < 0 || at >= static_cast<int>(entries.size())) co_return Json(nullptr);
    Json params{{"entryId", entries[static_cast<std::size_t>(at)]["id"]}};
    co_return co_await done(call("Page.navigateToHistoryEntry", std::move(params)));
  }

  cdp::CdpConnection conn_;
  std::string session_;
};

}  // namespace tarn_browser::testing
