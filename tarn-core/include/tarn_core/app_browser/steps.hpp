#pragma once
// The page-step interface: a browser host that can only run single steps on
// a page (evaluate a script, navigate, go back or forward, reload, stop,
// take a screenshot). The browser methods of methods.hpp are written
// against it; the WebKit helper and pages inside the desktop app implement
// it.

#include "tarn_core/async/runtime.hpp"
#include "tarn_proto/browser.hpp"
#include "tarn_proto/rpc.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace tarn_core::app_browser {

using StepResult = std::expected<nlohmann::json, tarn_proto::RpcError>;

class Steps {
 public:
  virtual ~Steps() = default;

  // Runs one step on the surface's page. The value is what the page gave
  // (for "eval", the script's value as the host reports it; a script that
  // does not compile answers a value that is not a non-empty string, not an
  // error). Hosts are called from any worker thread, for many surfaces at
  // once.
  virtual async::Task<StepResult> step(std::string surface, tarn_proto::AppBrowserOp op) = 0;
};

}  // namespace tarn_core::app_browser
