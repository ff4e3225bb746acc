#pragma once
// A browser engine for the daemon's tests, where none runs: records what the
// daemon asks of it, refuses pages whose url contains "refuse", answers
// every page request with {} and hands the test a sender for page events.

#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/locked.hpp"
#include "tarn_core/browser/backend.hpp"

#include <spdlog/fmt/fmt.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

class FakeBrowser : public tarn_core::browser::BrowserBackend {
 public:
  template <class T>
  using Task = tarn_core::async::Task<T>;
  using Result = tarn_proto::Result<void>;

  Task<Result> create_surface(std::string surface, std::optional<std::string> url) override {
    if (create_delay.count() > 0) co_await tarn_core::async::sleep(create_delay);
    note("create " + surface + " " + url.value_or("-"));
    if (url && url->find("refuse") != std::string::npos) co_return tarn_proto::fail("no page for you");
    co_return Result();
  }
  Task<Result> close_surface(std::string surface) override {
    note("close " + surface);
    co_return Result();
  }
  Task<std::expected<nlohmann::json, tarn_proto::RpcError>> handle_rpc(std::string surface, std::string method,
                                                                       nlohmann::json) override {
    note(method + " " + surface);
    co_return nlohmann::json::object();
  }
  Task<Result> start_screencast(std::string surface, std::uint32_t w, std::uint32_t h, float scale) override {
    note(fmt::format("screencast {} {}x{}@{}", surface, w, h, scale));
    co_return Result();
  }
  Task<Result> stop_screencast(std::string) override { co_return Result(); }
  Task<Result> ack_frame(std::string, std::uint32_t) override { co_return Result(); }
  Task<Result> input(std::string, tarn_proto::BrowserInputEvent) override { co_return Result(); }
  Task<tarn_proto::Result<tarn_core::async::Receiver<tarn_proto::BrowserEvent>>> subscribe_events() override {
    auto [tx, rx] = tarn_core::async::unbounded_channel<tarn_proto::BrowserEvent>();
    events_.lock()->emplace(std::move(tx));
    co_return std::move(rx);
  }

  // How long each page takes to be made, as a slow page does.
  std::chrono::milliseconds create_delay{0};

  // A page event from the engine; false before the daemon subscribed.
  bool send(tarn_proto::BrowserEvent ev) {
    auto events = events_.lock();
    return *events && (*events)->try_send(std::move(ev));
  }

  // Every call so far, oldest first: "create SURFACE URL-or--", "close
  // SURFACE", "METHOD SURFACE", "screencast SURFACE WxH@SCALE".
  std::vector<std::string> calls() { return calls_.get(); }
  // The calls that begin with `prefix`.
  std::vector<std::string> calls(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& c : calls())
      if (c.starts_with(prefix)) out.push_back(std::move(c));
    return out;
  }

 private:
  void note(std::string s) { calls_.lock()->push_back(std::move(s)); }
  tarn_core::async::Locked<std::vector<std::string>> calls_;
  tarn_core::async::Locked<std::optional<tarn_core::async::Sender<tarn_proto::BrowserEvent>>> events_;
};

}  // namespace tarn_test
