#pragma once
// A daemon state without servers for driving dispatch() in-process: a
// private tmux server, the real tmux client and tree, an optional fake
// browser engine (no engine runs here). Requests and answers are the exact
// lines of the control socket.

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "daemon/inner.hpp"
#include "tarn_core/rpc/rpc.hpp"
#include "tarn_proto/rpc.hpp"
#include "tmux/fixture.hpp"

namespace tarn_test {

// Records what the daemon asks of a browser engine; refuses pages whose url
// contains "refuse".
class FakeBrowser : public tarn_core::browser::BrowserBackend {
 public:
  template <class T>
  using Task = tarn_core::async::Task<T>;
  using Result = tarn_proto::Result<void>;

  Task<Result> create_surface(std::string surface, std::optional<std::string> url) override {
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
  Task<Result> start_screencast(std::string, std::uint32_t, std::uint32_t, float) override { co_return Result(); }
  Task<Result> stop_screencast(std::string) override { co_return Result(); }
  Task<Result> ack_frame(std::string, std::uint32_t) override { co_return Result(); }
  Task<Result> input(std::string, tarn_proto::BrowserInputEvent) override { co_return Result(); }
  Task<tarn_proto::Result<tarn_core::async::Receiver<tarn_proto::BrowserEvent>>> subscribe_events() override {
    auto [tx, rx] = tarn_core::async::unbounded_channel<tarn_proto::BrowserEvent>();
    co_return std::move(rx);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct Options {
  bool app_browser = false;
  std::shared_ptr<tarn_core::browser::BrowserBackend> browser;
  std::string session;  // another session name than the client's: every window creation fails
};

class RpcHarness {
 public:
  explicit RpcHarness(Options o = {}) {
    if (!client.tmux) return;
    tarn_core::daemon::Config cfg;
    cfg.state_dir = client.server.dir() / "state";
    cfg.tmux_socket = client.server.socket();
    cfg.host = "testhost";
    cfg.app_browser = o.app_browser;
    tarn_core::tmux::Tmux tm = o.session.empty() ? *client.tmux : tarn_core::tmux::Tmux(client.tmux->shared(), o.session);
    inner = std::make_shared<tarn_core::daemon::Inner>(cfg, tarn_core::tree::SessionState("testhost"), tm, o.browser);
  }

  // One request line in, one answer line out (without its line feed);
  // tmux pane ids are written "%N" so answers do not depend on tmux's numbering.
  std::string call(std::string_view line) {
    auto action = tarn_proto::rpc::read_request_line(line);
    if (action.kind != tarn_proto::rpc::LineAction::Kind::Dispatch) return "unreadable: " + std::string(line);
    auto response = client.rt.block_on(tarn_core::rpc::dispatch(inner, action.request));
    std::string out = tarn_proto::rpc::reply_line(response);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    static const std::regex pane_id("\"%[0-9]+\"");
    return std::regex_replace(out, pane_id, "\"%N\"");
  }

  // Runs a table of request and answer lines in order.
  void script(const std::vector<std::pair<std::string, std::string>>& steps) {
    for (const auto& [request, answer] : steps) EXPECT_EQ(call(request), answer) << request;
  }

  template <class F>
  auto with_tree(F f) {
    return client.rt.block_on([&]() -> tarn_core::async::Task<decltype(f(std::declval<tarn_core::tree::SessionState&>()))> {
      auto st = co_await inner->session.lock();
      co_return f(*st);
    }());
  }

  // The tmux binding of a surface.
  std::optional<tarn_core::tree::TermMeta> term(const std::string& surface) {
    return with_tree([&](tarn_core::tree::SessionState& st) { return st.term_cloned(surface); });
  }

  // Whether a notice is pending (and takes it).
  bool took(tarn_core::async::Notify& n) {
    return client.rt.block_on(tarn_core::async::timeout(std::chrono::milliseconds(30), n.wait()));
  }
  bool took_tree_notice() { return took(inner->tree_notify); }
  bool took_dirty_notice() { return took(inner->dirty); }

  std::string window_option(const std::string& window, const std::string& option) {
    return client.server.tmux1({"show-options", "-w", "-v", "-t", window, option});
  }
  bool window_exists(const std::string& window) {
    std::string list = client.server.tmux({"list-windows", "-a", "-F", "#{window_id}"});
    return list.find(window + "\n") != std::string::npos;
  }

  Client client;
  std::shared_ptr<tarn_core::daemon::Inner> inner;
};

}  // namespace tarn_test
