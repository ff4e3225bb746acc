#pragma once
// The page-step host for browser surfaces shown inside the desktop app: each
// step is one "app_browser_call" to the newest connected app client,
// answered by its "app_browser_result".

#include "tarn_core/app_browser/steps.hpp"

#include <chrono>

namespace tarn_core::rpc {
class Services;
}

namespace tarn_core::app_browser {

// How long a step waits for the app's answer.
inline constexpr std::chrono::seconds kAppCallLimit{20};

// Fails with `unsupported` "this browser runs in the tarn app, and no tarn
// app is connected" or "the tarn app is not keeping up" before anything is
// sent; once sent, with `internal` and the app's error text, "the tarn app
// went away" or, after `limit`, "the tarn app did not answer".
async::Task<StepResult> step_via_app(rpc::Services& services, std::string surface, tarn_proto::AppBrowserOp op,
                                     std::chrono::steady_clock::duration limit = kAppCallLimit);

// Built per request; refers to the daemon without owning it, so it must not
// outlive the request that built it.
class ViaApp final : public Steps {
 public:
  explicit ViaApp(rpc::Services& services, std::chrono::steady_clock::duration limit = kAppCallLimit)
      : services_(services), limit_(limit) {}
  async::Task<StepResult> step(std::string surface, tarn_proto::AppBrowserOp op) override {
    return step_via_app(services_, std::move(surface), std::move(op), limit_);
  }

 private:
  rpc::Services& services_;
  std::chrono::steady_clock::duration limit_;
};

}  // namespace tarn_core::app_browser
