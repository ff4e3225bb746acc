#pragma once
// A WebSocket client that plays the desktop app: it says hello as
// "tarn-app-test", receives the tree, and answers every app_browser_call
// with what its answerer returns (run on a thread of its own, one call
// after the other, so an answerer may block or sleep). An answerer that
// returns nothing leaves the call unanswered.
//
//   tarn_test::AppClient app(server.ws_addr(), [](tarn_test::AppClient&, const nlohmann::json& call) {
//     return tarn_test::AppClient::value(call, 42);
//   });
//   ASSERT_TRUE(app.ready());   // the daemon has taken its hello
//
// ChromiumApp (chromium_app.hpp) is an answerer that runs each step in a
// real Chromium page.

#include "tarn_test/viewer.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarn_test {

class AppClient {
 public:
  // The whole reply message to send for a call, or nothing.
  using Answerer = std::function<std::optional<nlohmann::json>(AppClient&, const nlohmann::json& call)>;

  AppClient(std::string ws_addr, Answerer answerer, std::string name = "tarn-app-test");
  ~AppClient();
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  // Connected, and the hello was handled by the daemon.
  bool ready() const { return ready_; }
  // The app_browser_call messages received so far, oldest first.
  std::vector<nlohmann::json> calls() const;
  bool wait_calls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // One request over this connection; its "result", or nothing on an
  // error or after 10 s.
  std::optional<nlohmann::json> rpc(const std::string& method, nlohmann::json params = nlohmann::json::object());
  void send(const nlohmann::json& msg) { viewer_.send(msg); }

  // Reply messages.
  static nlohmann::json value(const nlohmann::json& call, nlohmann::json v);
  static nlohmann::json error(const nlohmann::json& call, std::string text);

 private:
  void answer_loop();

  Viewer viewer_;
  Answerer answerer_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> next_rpc_{1000};
  bool ready_ = false;
  std::thread thread_;
};

}  // namespace tarn_test
