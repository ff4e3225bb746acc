#pragma once
// A step host for the browser methods: records every step and answers each
// with the next canned answer (null when none is left).

#include "tarn_core/app_browser/methods.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_proto/browser_js.hpp"
#include "tarn_proto/json.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tarn_test {

using Json = nlohmann::json;
using tarn_core::app_browser::StepResult;

class FakeSteps : public tarn_core::app_browser::Steps {
 public:
  struct Call {
    std::string surface;
    tarn_proto::AppBrowserOp op;
  };

  explicit FakeSteps(std::vector<StepResult> answers = {}) : answers_(answers.begin(), answers.end()) {}

  tarn_core::async::Task<StepResult> step(std::string surface, tarn_proto::AppBrowserOp op) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(surface), std::move(op)});
    if (answers_.empty()) co_return Json(nullptr);
    StepResult a = std::move(answers_.front());
    answers_.pop_front();
    co_return a;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Each step as text: "eval:{script}", "navigate:{url}", or the step's name.
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(describe(c.op));
    return out;
  }

  static std::string describe(const tarn_proto::AppBrowserOp& op) {
    namespace o = tarn_proto::app_op;
    if (auto* e = std::get_if<o::Eval>(&op)) return "eval:" + e->script;
    if (auto* n = std::get_if<o::Navigate>(&op)) return "navigate:" + n->url;
    if (std::holds_alternative<o::Back>(op)) return "back";
    if (std::holds_alternative<o::Forward>(op)) return "forward";
    if (std::holds_alternative<o::Reload>(op)) return "reload";
    if (std::holds_alternative<o::Stop>(op)) return "stop";
    return "screenshot";
  }

 private:
  mutable std::mutex mutex_;
  std::deque<StepResult> answers_;
  std::vector<Call> calls_;
};

// What a page answers to a wrap_expr script: the JSON text of {ok, v}.
inline StepResult page_value(const Json& v) {
  return Json(tarn_proto::json::to_text(Json::object({{"ok", true}, {"v", v}})));
}
// What a page answers when the script threw.
inline StepResult page_threw(std::string message) {
  return Json(tarn_proto::json::to_text(Json::object({{"ok", false}, {"e", std::move(message)}})));
}
inline StepResult host_error(tarn_proto::RpcErrorCode code, std::string message) {
  return std::unexpected(tarn_proto::RpcError{code, std::move(message)});
}

// The step that evaluates an expression through wrap_expr, as FakeSteps::ops shows it.
inline std::string evaluates(std::string_view expression) {
  return "eval:" + tarn_proto::browser_js::wrap_expr(expression);
}

// A result or an error as one comparable text: the compact JSON of the
// result, or "{code}: {message}".
inline std::string outcome(const std::expected<Json, tarn_proto::RpcError>& r) {
  if (r) return tarn_proto::json::to_text(*r);
  return std::string(tarn_proto::wire_name(r.error().code)) + ": " + r.error().message;
}

}  // namespace tarn_test
