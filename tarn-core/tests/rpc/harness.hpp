#pragma once
// A daemon state without servers for driving dispatch() in-process: a
// private tmux server, the real tmux client and tree, an optional fake
// browser engine (no engine runs here). Requests and answers are the exact
// lines of the control socket.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tarn_test/fake_browser.hpp"
#include "daemon/inner.hpp"
#include "daemon/with_tree.hpp"
#include "tarn_test/daemon_config.hpp"
#include "tarn_core/rpc/rpc.hpp"
#include "tarn_proto/rpc.hpp"
#include "tmux/fixture.hpp"

namespace tarn_test {

struct Options {
  bool app_browser = false;
  std::shared_ptr<tarn_core::browser::BrowserBackend> browser;
  std::shared_ptr<tarn_core::browser::EngineSlot> engine;  // in place of one settled with `browser`
  std::string session;  // another session name than the client's: every window creation fails
};

class RpcHarness {
 public:
  explicit RpcHarness(Options o = {}) {
    if (!client.tmux) return;
    auto cfg = daemon_config(client.server, client.server.dir() / "state");
    std::filesystem::create_directories(cfg.state_dir);
    cfg.app_browser = o.app_browser;
    tarn_core::tmux::Tmux tm = o.session.empty() ? *client.tmux : tarn_core::tmux::Tmux(client.tmux->shared(), o.session);
    inner = std::make_shared<tarn_core::daemon::Inner>(cfg, tarn_core::tree::SessionState("testhost"), tm,
                                                       o.engine ? o.engine
                                                                : tarn_core::browser::EngineSlot::settled(o.browser));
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
    return client.rt.block_on(tarn_test::with_tree(inner, std::move(f)));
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

// Creation times vary: notification ids become "nT-k" and times "T".
inline std::string untimed(const std::string& s) {
  static const std::regex id("\"n[0-9]+-");
  static const std::regex at("\"created_at\":[0-9]+");
  return std::regex_replace(std::regex_replace(s, id, "\"nT-"), at, "\"created_at\":T");
}

// The text of every message queued for a client since the last call, untimed.
inline std::vector<std::string> sent(const std::shared_ptr<tarn_core::daemon::ClientSink>& sink) {
  std::vector<std::string> out;
  for (const auto& item : sink->take_all())
    if (!item.is_binary()) out.push_back(untimed(std::get<tarn_proto::SharedServerMsg>(item.item).text()));
  return out;
}

// Runs a table of request and answer lines in order, comparing untimed answers.
inline void script_untimed(RpcHarness& h, const std::vector<std::pair<std::string, std::string>>& steps) {
  for (const auto& [request, answer] : steps) EXPECT_EQ(untimed(h.call(request)), answer) << request;
}

}  // namespace tarn_test
