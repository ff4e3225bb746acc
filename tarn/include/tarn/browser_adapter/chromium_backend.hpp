#pragma once
// The Chromium engine as the daemon's browser backend.
//
//   auto backend = co_await ChromiumBackend::launch(BrowserConfig::defaults());
//   std::shared_ptr<BrowserBackend> engine = std::make_shared<ChromiumBackend>(std::move(*backend));
//
// Each operation hands the call to the BrowserManager operation of the same
// name; `subscribe_events` hands the engine's broadcast of browser events to
// an unbounded queue of the caller's. Client input becomes one DevTools
// Input call (tarn_browser/input/keys.hpp).

#include "tarn_browser/chromium/config.hpp"
#include "tarn_browser/manager.hpp"
#include "tarn_core/browser/backend.hpp"

namespace tarn::browser_adapter {

class ChromiumBackend final : public tarn_core::browser::BrowserBackend {
 public:
  // Starts the engine (BrowserManager::launch); its error passes unchanged.
  static tarn_core::async::Task<tarn_proto::Result<ChromiumBackend>> launch(tarn_browser::chromium::BrowserConfig config);

  explicit ChromiumBackend(tarn_browser::BrowserManager manager) : manager_(std::move(manager)) {}

  const tarn_browser::BrowserManager& manager() const { return manager_; }

  tarn_core::async::Task<tarn_proto::Result<void>> create_surface(std::string surface,
                                                                  std::optional<std::string> url) override;
  tarn_core::async::Task<tarn_proto::Result<std::optional<tarn_proto::RpcError>>> open_surface(
      std::string surface, std::optional<std::string> url) override;
  tarn_core::async::Task<tarn_proto::Result<void>> close_surface(std::string surface) override;
  tarn_core::async::Task<std::expected<nlohmann::json, tarn_proto::RpcError>> handle_rpc(
      std::string surface, std::string method, nlohmann::json params) override;
  tarn_core::async::Task<tarn_proto::Result<void>> start_screencast(std::string surface, std::uint32_t width,
                                                                    std::uint32_t height, float scale) override;
  tarn_core::async::Task<tarn_proto::Result<void>> stop_screencast(std::string surface) override;
  tarn_core::async::Task<tarn_proto::Result<void>> ack_frame(std::string surface, std::uint32_t seq) override;
  tarn_core::async::Task<tarn_proto::Result<void>> input(std::string surface,
                                                         tarn_proto::BrowserInputEvent event) override;
  tarn_core::async::Task<tarn_proto::Result<tarn_core::async::Receiver<tarn_proto::BrowserEvent>>> subscribe_events()
      override;

 private:
  tarn_browser::BrowserManager manager_;
};

}  // namespace tarn::browser_adapter
