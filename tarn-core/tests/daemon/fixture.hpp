#pragma once
// A daemon started in the test process on a private tmux server, with its
// own state directory; the test reaches its Inner directly. Build trees for
// "state.json" with add_terminals and save() before start().

#include "daemon/inner.hpp"
#include "daemon/with_tree.hpp"
#include "tarn_core/tree/state_file.hpp"
#include "tarn_test/daemon_config.hpp"
#include "tmux/fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarn_test {

namespace fs = std::filesystem;

// Adds a workspace whose one pane holds terminal surfaces (not yet bound to
// any window) with the given titles; gives their ids.
inline std::vector<std::string> add_terminals(tarn_core::tree::SessionState& st, std::string cwd,
                                              std::vector<std::string> titles) {
  tarn_proto::Workspace ws;
  ws.id = st.next_workspace();
  ws.title = "ws";
  ws.cwd = std::move(cwd);
  tarn_proto::Pane pane;
  pane.id = st.next_pane();
  std::vector<std::string> ids;
  for (auto& t : titles) {
    ids.push_back(st.next_surface());
    pane.surfaces.push_back(tarn_proto::Surface{ids.back(), t, tarn_proto::surface_kind::Terminal{std::nullopt, 100, 30}});
  }
  if (!ids.empty()) pane.active_surface = ids.front();
  ws.layout = tarn_proto::layout::Pane{pane.id};
  ws.focused_pane = pane.id;
  ws.panes.push_back(std::move(pane));
  st.add_workspace(std::move(ws));
  return ids;
}

struct DaemonFixture {
  TmuxTestServer server;
  fs::path state_dir = server.dir() / "state";
  std::optional<tarn_core::async::Runtime> rt;
  std::shared_ptr<tarn_core::daemon::Inner> inner;
  std::shared_ptr<void> lock;

  DaemonFixture() { fs::create_directories(state_dir); }
  ~DaemonFixture() {
    // Let a running re-creation finish: its file work on the blocking pool
    // must not outlive the runtime it reports back to.
    if (inner) {
      eventually([&] {
        auto rs = inner->respawn.lock();
        return rs->pending.empty();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    inner.reset();
    lock.reset();
    rt.reset();
  }

  // A fake program on the daemon's PATH and on the PATH of the login shells
  // in its panes (whose /etc/profile resets PATH; ~/.profile comes after it).
  void fake_program(const std::string& name, const std::string& script) {
    server.fake_program(name, script);
    std::ofstream(server.dir() / ".profile") << "PATH='" << (server.dir() / "bin").string() << "':$PATH\nexport PATH\n";
  }

  void save(const tarn_core::tree::SessionState& st) {
    std::ofstream(state_dir / "state.json") << tarn_core::tree::write_state_file(st);
  }

  void start(std::shared_ptr<tarn_core::browser::BrowserBackend> browser = nullptr, bool app_browser = false) {
    start_with(tarn_core::browser::EngineSlot::settled(std::move(browser)), app_browser);
  }
  // With the engine as the server's launch left it (starting, or settled).
  void start_with(std::shared_ptr<tarn_core::browser::EngineSlot> engine, bool app_browser = false) {
    auto config = daemon_config(server, state_dir);
    config.app_browser = app_browser;
    rt.emplace(4);
    auto r = rt->block_on(tarn_core::daemon::start(config, std::move(engine)));
    ASSERT_TRUE(r) << r.error().full();
    inner = r->inner;
    lock = r->lock;
  }

  template <class F>
  auto tree(F f) {
    return rt->block_on(with_tree(inner, std::move(f)));
  }
  template <class T>
  T run(tarn_core::async::Task<T> task) {
    return rt->block_on(std::move(task));
  }

  // "surface window pane" of every tagged window.
  struct Row {
    std::string surface, window, pane;
  };
  std::vector<Row> tagged_windows() const {
    std::vector<Row> rows;
    std::istringstream in(server.tmux({"list-windows", "-t", "tarn", "-F", "#{@tarn_surface} #{window_id} #{pane_id}"}));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      Row r;
      if (l >> r.surface >> r.window >> r.pane) rows.push_back(r);
    }
    return rows;
  }
  std::optional<Row> window_of(const std::string& surface) const {
    for (auto& r : tagged_windows())
      if (r.surface == surface) return r;
    return std::nullopt;
  }
  std::string pane_text(const std::string& pane) const {
    return server.tmux({"capture-pane", "-p", "-J", "-t", pane, "-S", "-200"});
  }
};

}  // namespace tarn_test
