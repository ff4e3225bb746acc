// Reconciliation with tmux at start-up: tagged windows the tree does not
// know are adopted (unless their id is out of range or their surface was
// closed), and a terminal is bound only to a window that carries its tag.

#include "daemon/fixture.hpp"
#include "tarn_core/rpc/rpc.hpp"
#include "tarn_core/scrollback/scrollback.hpp"
#include "tarn_test/log_capture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

namespace {

using namespace tarn_test;
using tarn_core::tree::SessionState;

// A window made by hand in the session, tagged with the given options.
std::string tagged_window(const TmuxTestServer& server, std::vector<std::pair<std::string, std::string>> tags) {
  auto w = server.tmux1({"new-window", "-d", "-t", "tarn:", "-P", "-F", "#{window_id}"});
  for (auto& [k, v] : tags) server.tmux({"set-option", "-w", "-t", w, k, v});
  return w;
}

TEST(DaemonReconcile, AdoptsTaggedWindowsIntoTheTree) {
  DaemonFixture d;
  SessionState st("testhost");
  add_terminals(st, d.server.dir().string(), {"main"});  // workspace:1, surface:1
  d.save(st);
  d.server.tmux({"new-session", "-d", "-s", "tarn", "-x", "120", "-y", "40"});
  auto w7 = tagged_window(d.server, {{"@tarn_surface", "surface:7"}, {"@tarn_workspace", "workspace:3"},
                                     {"@tarn_title", "build"}});
  auto w8 = tagged_window(d.server, {{"@tarn_surface", "surface:8"}});
  auto w5 = tagged_window(d.server, {{"@tarn_surface", "surface:5"}, {"@tarn_workspace", "workspace:1"}});
  // 2^53 + 1: a counter raised to it would leave the range clients can read.
  tagged_window(d.server, {{"@tarn_surface", "surface:9007199254740993"}});
  tagged_window(d.server, {{"@tarn_surface", "surface:9"}, {"@tarn_workspace", "workspace:18446744073709551615"}});
  d.start();

  d.tree([&](SessionState& t) {
    // Named workspace created under its own id, titled by the window.
    const auto* ws3 = t.workspace("workspace:3");
    ASSERT_NE(ws3, nullptr);
    EXPECT_EQ(ws3->title, "build");
    ASSERT_EQ(ws3->panes.size(), 1u);
    EXPECT_EQ(ws3->panes[0].surfaces[0].id, "surface:7");
    EXPECT_EQ(ws3->panes[0].surfaces[0].title, "build");
    EXPECT_EQ(ws3->focused_pane, ws3->panes[0].id);
    ASSERT_NE(t.term("surface:7"), nullptr);
    EXPECT_EQ(t.term("surface:7")->window, w7);
    EXPECT_GE(t.counters.workspace, 3u);
    EXPECT_GE(t.counters.surface, 8u);

    // No workspace tag: a fresh workspace in the home directory.
    auto ws8 = t.workspace_of_surface("surface:8");
    ASSERT_TRUE(ws8);
    EXPECT_EQ(t.workspace(*ws8)->title, "adopted");
    EXPECT_EQ(t.workspace(*ws8)->cwd, d.server.dir().string());
    EXPECT_EQ(t.surface("surface:8")->title, "term");
    EXPECT_EQ(t.term("surface:8")->window, w8);

    // An existing workspace gets a new pane right of its first one, focused.
    const auto* ws1 = t.workspace("workspace:1");
    ASSERT_EQ(ws1->panes.size(), 2u);
    EXPECT_EQ(ws1->panes[1].surfaces[0].id, "surface:5");
    EXPECT_EQ(ws1->focused_pane, ws1->panes[1].id);
    const auto* split = std::get_if<tarn_proto::layout::Split>(&ws1->layout);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->direction, tarn_proto::SplitDirection::Horizontal);
    EXPECT_EQ(t.term("surface:5")->window, w5);

    // Out of range ids are left alone.
    EXPECT_EQ(t.surface("surface:9007199254740993"), nullptr);
    EXPECT_EQ(t.surface("surface:9"), nullptr);
    EXPECT_LT(t.counters.surface, 1000u);
    EXPECT_LT(t.counters.workspace, 1000u);
    EXPECT_TRUE(t.selected_workspace);
  });
}

TEST(DaemonReconcile, KillsLeftoverWindowsOfClosedSurfaces) {
  DaemonFixture d;
  d.start();
  auto w = tagged_window(d.server, {{"@tarn_surface", "surface:20"}});
  {
    auto rs = d.inner->respawn.lock();
    rs->closed.insert("surface:20");
  }
  d.run(d.inner->reconcile());
  EXPECT_TRUE(eventually([&] { return !d.window_of("surface:20"); }));
  d.tree([](SessionState& t) { EXPECT_EQ(t.surface("surface:20"), nullptr); });

  // Closing a terminal marks it and kills its window.
  auto w2 = tagged_window(d.server, {{"@tarn_surface", "surface:21"}});
  d.run(d.inner->kill_closed_terminal("surface:21", w2));
  EXPECT_FALSE(d.window_of("surface:21"));
  auto rs = d.inner->respawn.lock();
  EXPECT_TRUE(rs->closed.contains("surface:21"));
}

TEST(DaemonReconcile, BindsOnlyToTheWindowTaggedWithTheSurface) {
  DaemonFixture d;
  SessionState st("testhost");
  auto ids = add_terminals(st, d.server.dir().string(), {"main"});
  // A pane id from before a tmux restart: the new server's first pane has
  // the same id but is not this terminal's window.
  std::get<tarn_proto::surface_kind::Terminal>(st.surface_mut(ids[0])->kind).tmux_pane = "%0";
  d.save(st);
  d.start();
  ASSERT_TRUE(eventually([&] { return d.window_of(ids[0]).has_value(); }));
  auto row = *d.window_of(ids[0]);
  EXPECT_NE(row.pane, "%0");
  EXPECT_TRUE(eventually([&] {
    return d.tree([&](SessionState& t) { return t.term(ids[0]) && t.term(ids[0])->pane == row.pane; });
  }));

  // A second reconciliation binds the live window and queues nothing.
  d.run(d.inner->reconcile());
  EXPECT_EQ(d.tagged_windows().size(), 1u);
  d.tree([&](SessionState& t) {
    ASSERT_NE(t.term(ids[0]), nullptr);
    EXPECT_EQ(t.term(ids[0])->window, row.window);
  });
}

// A window running a program of its own ("REAL-42", then cat), made by
// hand and tagged; its window and pane ids.
std::pair<std::string, std::string> running_window(const TmuxTestServer& server,
                                                   std::vector<std::pair<std::string, std::string>> tags) {
  auto ids = server.tmux1(
      {"new-window", "-d", "-t", "tarn:", "-P", "-F", "#{window_id} #{pane_id}", "echo REAL-$((40+2)); exec cat"});
  std::string window = ids.substr(0, ids.find(' '));
  for (auto& [k, v] : tags) server.tmux({"set-option", "-w", "-t", window, k, v});
  return {window, ids.substr(ids.find(' ') + 1)};
}

// The terminal's saved pane id is not its window's (the state was saved
// before its window was made, or made again, or tmux has numbered its panes
// anew since) while the window carrying its tag runs on: that window is the
// terminal, and no second one is made for it.
TEST(DaemonReconcile, TheWindowCarryingATerminalsTagIsThatTerminal) {
  const struct {
    const char* name;
    std::optional<std::string> saved_pane;  // "idle": the pane of the session's first, untagged window
  } cases[] = {
      {"no pane id saved", std::nullopt}, {"a pane id no window has", "%99"}, {"another window's pane", "idle"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture d;
    d.server.tmux({"new-session", "-d", "-s", "tarn", "-x", "120", "-y", "40"});
    SessionState st("testhost");
    const auto terminal = add_terminals(st, d.server.dir().string(), {"main"})[0];
    const auto [window, pane] =
        running_window(d.server, {{"@tarn_surface", terminal}, {"@tarn_workspace", "workspace:1"}});
    auto saved = c.saved_pane;
    if (saved == "idle") saved = d.server.tmux1({"display-message", "-p", "-t", "tarn:^", "#{pane_id}"});
    std::get<tarn_proto::surface_kind::Terminal>(st.surface_mut(terminal)->kind).tmux_pane = saved;
    d.save(st);
    d.start();
    ASSERT_TRUE(eventually([&] {
      auto rs = d.inner->respawn.lock();
      return rs->pending.empty();
    }));
    const auto rows = d.tagged_windows();
    ASSERT_EQ(rows.size(), 1u) << "a second window was made for the terminal";
    EXPECT_EQ(rows[0].window, window);
    d.tree([&](SessionState& t) {
      ASSERT_NE(t.term(terminal), nullptr);
      EXPECT_EQ(t.term(terminal)->window, window);
      EXPECT_EQ(t.term(terminal)->pane, pane);
      EXPECT_EQ(std::get<tarn_proto::surface_kind::Terminal>(t.surface(terminal)->kind).tmux_pane, pane);
      EXPECT_EQ(t.workspaces.size(), 1u);
    });
    EXPECT_NE(d.pane_text(pane).find("REAL-42"), std::string::npos);
  }
}

// Two windows carry one terminal's tag (made by a daemon that did not
// know the first). The one its saved pane names stays the terminal, else
// the one made first (or, for a terminal the tree does not hold, the one
// adopted); the other is not closed, nor left running unseen: it becomes a
// terminal of its own beside it, under an id of its own.
TEST(DaemonReconcile, ASecondWindowCarryingATerminalsTagBecomesATerminalOfItsOwn) {
  enum class Saved { newer_pane, no_windows_pane, not_in_the_tree };
  for (const auto saved : {Saved::newer_pane, Saved::no_windows_pane, Saved::not_in_the_tree}) {
    SCOPED_TRACE(saved == Saved::newer_pane        ? "the saved pane is the newer window's"
                 : saved == Saved::no_windows_pane ? "the saved pane is no window's"
                                                   : "the tree does not hold the terminal");
    DaemonFixture d;
    d.server.tmux({"new-session", "-d", "-s", "tarn", "-x", "120", "-y", "40"});
    SessionState st("testhost");
    std::string terminal = "surface:5";
    if (saved != Saved::not_in_the_tree) terminal = add_terminals(st, d.server.dir().string(), {"main"})[0];
    const std::vector<std::pair<std::string, std::string>> tags = {{"@tarn_surface", terminal},
                                                                   {"@tarn_workspace", "workspace:1"}};
    const auto older = running_window(d.server, tags);
    const auto newer = running_window(d.server, tags);
    if (saved != Saved::not_in_the_tree)
      std::get<tarn_proto::surface_kind::Terminal>(st.surface_mut(terminal)->kind).tmux_pane =
          saved == Saved::newer_pane ? newer.second : "%99";
    const auto kept = saved == Saved::newer_pane ? newer : older;
    const auto other = saved == Saved::newer_pane ? older : newer;
    d.save(st);
    LogCapture log;
    d.start();
    ASSERT_TRUE(eventually([&] {
      auto rs = d.inner->respawn.lock();
      return rs->pending.empty();
    }));
    std::string adopted;
    d.tree([&](SessionState& t) {
      ASSERT_NE(t.term(terminal), nullptr);
      EXPECT_EQ(t.term(terminal)->window, kept.first);
      auto of_other = t.surface_of_pane(other.second);
      ASSERT_TRUE(of_other) << "the other window is not in the tree";
      adopted = *of_other;
      EXPECT_NE(adopted, terminal);
      EXPECT_EQ(t.workspace_of_surface(adopted), "workspace:1");
      EXPECT_EQ(t.workspaces.size(), 1u);
      EXPECT_GE(t.counters.surface, 2u);
    });
    // Both windows run on, each tagged with its own surface, and no third was made.
    const auto rows = d.tagged_windows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) EXPECT_EQ(r.surface, r.window == kept.first ? terminal : adopted) << r.window;
    EXPECT_NE(d.pane_text(other.second).find("REAL-42"), std::string::npos);
    EXPECT_TRUE(log.wait_for("second window"));
    // And the next reconciliation finds each window the terminal of its own surface.
    d.run(d.inner->reconcile());
    EXPECT_EQ(d.tagged_windows().size(), 2u);
    d.tree([&](SessionState& t) {
      EXPECT_EQ(t.term(terminal)->window, kept.first);
      EXPECT_EQ(t.term(adopted)->window, other.first);
    });

    // A third one, met by two reconciliations at once, becomes one terminal.
    const auto third = running_window(d.server, tags);
    auto twice = [](std::shared_ptr<tarn_core::daemon::Inner> inner) -> tarn_core::async::Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (inner->reconcile() && inner->reconcile());
    };
    d.run(twice(d.inner));
    std::set<std::string> surfaces;
    for (const auto& r : d.tagged_windows()) surfaces.insert(r.surface);
    EXPECT_EQ(surfaces.size(), 3u);
    d.tree([&](SessionState& t) {
      const auto ids = t.all_surface_refs();
      EXPECT_EQ(ids.size(), 3u);
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), surfaces);
      auto of_third = t.surface_of_pane(third.second);
      std::string dump;
      for (const auto& id : ids)
        if (auto* tm = t.term(id)) dump += id + "=" + tm->window + "/" + tm->pane + " ";
      ASSERT_TRUE(of_third) << "third " << third.first << "/" << third.second << "; " << dump;
      EXPECT_EQ(t.term(*of_third)->window, third.first);
    });
  }
}

// A reconciliation that lists a second window just after another one has
// retagged it adopts it under its new id; the one that retagged it then
// leaves it at that.
TEST(DaemonReconcile, ASecondWindowAdoptedMeanwhileIsAdoptedOnce) {
  DaemonFixture d;
  d.start();
  std::string terminal, own;
  d.tree([&](SessionState& t) { terminal = add_terminals(t, d.server.dir().string(), {"main"})[0]; });
  const auto [window, pane] = running_window(d.server, {{"@tarn_surface", terminal}});
  // The id it is given, already in the tree by the other reconciliation.
  d.tree([&](SessionState& t) { own = add_terminals(t, d.server.dir().string(), {"second"})[0]; });
  tarn_core::tmux::WinInfo row;
  row.window_id = window;
  row.pane_id = pane;
  row.surface = terminal;
  d.run(d.inner->keep_second_window({terminal, "@0", row}, own, d.server.dir().string()));
  EXPECT_EQ(d.window_of(own)->window, window);
  d.tree([&](SessionState& t) {
    const auto ids = t.all_surface_refs();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), own), 1) << "adopted twice";
  });
}

TEST(DaemonReconcile, ATerminalToBeMadeAgainKeepsNoOldWindowIdThatACloseCouldReach) {
  DaemonFixture d;
  d.start();
  // After tmux started again the terminal's old window id names another
  // window: one of someone else, here made by hand.
  auto other = tagged_window(d.server, {});
  auto other_pane = d.server.tmux1({"display-message", "-p", "-t", other, "#{pane_id}"});
  std::string terminal;
  d.tree([&](SessionState& t) {
    terminal = add_terminals(t, d.server.dir().string(), {"main"})[0];
    t.set_term(terminal, other, other_pane);
  });
  // Reconciled, then closed before its new window is made.
  auto reconcile_then_close = [&](std::shared_ptr<tarn_core::daemon::Inner> inner) -> tarn_core::async::Task<void> {
    co_await inner->reconcile();
    co_await tarn_core::rpc::close_surface(inner, terminal);
  };
  d.run(reconcile_then_close(d.inner));
  EXPECT_NE(d.server.tmux({"list-windows", "-t", "tarn", "-F", "#{window_id}"}).find(other + "\n"), std::string::npos)
      << "the other window was closed with the terminal";
  d.tree([&](SessionState& t) { EXPECT_EQ(t.surface(terminal), nullptr); });
  // Nor does the terminal's window come back once its re-creation ends.
  EXPECT_TRUE(eventually([&] {
    auto rs = d.inner->respawn.lock();
    return rs->pending.empty();
  }));
  EXPECT_TRUE(eventually([&] { return !d.window_of(terminal); }));
}

// A terminal bound to window and pane ids from before tmux started again:
// on the new server they name windows of others, one made by hand and one
// of a surface the tree does not hold. Nothing done for the terminal
// reaches them: no key, no kill, no cleared history, no tag.
TEST(DaemonReconcile, AnOldBindingReachesNoOtherWindow) {
  DaemonFixture d;
  d.start();
  struct Other {
    std::string window, pane, typed;
  };
  auto other = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> tags) {
    Other o;
    o.typed = (d.server.dir() / name).string();
    auto ids = d.server.tmux1({"new-window", "-d", "-t", "tarn:", "-P", "-F", "#{window_id} #{pane_id}",
                               "seq 1 100; stty -echo; exec cat > " + o.typed});
    o.window = ids.substr(0, ids.find(' '));
    o.pane = ids.substr(ids.find(' ') + 1);
    for (auto& [k, v] : tags) d.server.tmux({"set-option", "-w", "-t", o.window, k, v});
    return o;
  };
  const Other others[] = {other("by-hand", {}), other("tagged", {{"@tarn_surface", "surface:99"}})};
  auto request = [&](const std::string& method, nlohmann::json params) {
    tarn_proto::RpcRequest r{1, method, std::move(params)};
    return d.run(tarn_core::rpc::dispatch(d.inner, std::move(r)));
  };
  struct Case {
    std::string method;
    nlohmann::json params;  // "surface" is added
  };
  const Case cases[] = {
      {"term.send", {{"text", "typed\n"}}},
      {"term.send_key", {{"key", "Enter"}}},
      {"term.clear_history", nlohmann::json::object()},
      {"agent.session", {{"agent", "claude"}, {"id", "abc-123"}}},
      {"surface.close", nlohmann::json::object()},
      {"workspace.close", nlohmann::json::object()},
  };
  for (const auto& o : others)
    for (const auto& k : cases) {
      SCOPED_TRACE(k.method + " " + o.window);
      std::string terminal;
      d.tree([&](SessionState& t) {
        terminal = add_terminals(t, d.server.dir().string(), {"main"})[0];
        t.set_term(terminal, o.window, o.pane);
      });
      nlohmann::json params = k.params;
      params["surface"] = terminal;
      if (k.method == "workspace.close") params = {{"workspace", *d.tree([&](SessionState& t) {
                                                     return t.workspace_of_surface(terminal);
                                                   })}};
      (void)request(k.method, params);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string windows = d.server.tmux({"list-windows", "-t", "tarn", "-F", "#{window_id}"});
      EXPECT_NE(windows.find(o.window + "\n"), std::string::npos) << "killed";
      EXPECT_EQ(read_file(o.typed), "") << "typed into";
      EXPECT_NE(d.server.tmux({"capture-pane", "-p", "-t", o.pane, "-S", "-"}).find("\n2\n"), std::string::npos)
          << "history cleared";
      EXPECT_EQ(d.server.tmux({"show-options", "-w", "-v", "-t", o.window, "@tarn_agent_session"}), "")
          << "tagged";
    }
}

// A terminal closed while it has no window known (tmux started again and
// its window is being made again) leaves no window of it behind: the one
// that carries its tag goes, and one made for it later goes too.
TEST(DaemonReconcile, ATerminalClosedWhileItsWindowIsMadeAgainLeavesNoWindow) {
  DaemonFixture d;
  d.start();
  std::string made_before, made_after;
  d.tree([&](SessionState& t) {
    auto ids = add_terminals(t, d.server.dir().string(), {"a", "b"});
    made_before = ids[0];
    made_after = ids[1];
  });
  // Its window was made, and the tree does not know it yet.
  tagged_window(d.server, {{"@tarn_surface", made_before}});
  d.run(tarn_core::rpc::close_surface(d.inner, made_before));
  EXPECT_FALSE(d.window_of(made_before));

  // Its window is made once it is closed, but while its workspace (being
  // closed) still holds it.
  {
    auto rs = d.inner->respawn.lock();
    rs->closed.insert(made_after);
    rs->pending.insert(made_after);
  }
  tarn_core::daemon::Respawn r;
  r.surface = made_after;
  r.workspace = *d.tree([&](SessionState& t) { return t.workspace_of_surface(made_after); });
  r.title = "b";
  r.workspace_cwd = d.server.dir().string();
  r.cols = 80;
  r.rows = 24;
  d.run(tarn_core::daemon::respawn_terminals(d.inner, {r}));
  EXPECT_FALSE(d.window_of(made_after));
}

TEST(DaemonReconcile, OverlappingReconciliationsRecreateATerminalOnce) {
  DaemonFixture d;
  d.start();
  // Terminals without windows that no reconciliation has seen yet.
  d.tree([&](SessionState& t) { add_terminals(t, d.server.dir().string(), {"a", "b", "c"}); });
  auto twice = [](std::shared_ptr<tarn_core::daemon::Inner> inner) -> tarn_core::async::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (inner->reconcile() && inner->reconcile());
  };
  d.run(twice(d.inner));
  ASSERT_TRUE(eventually([&] {
    auto rs = d.inner->respawn.lock();
    return rs->pending.empty();
  }));
  d.run(d.inner->reconcile());
  EXPECT_EQ(d.tagged_windows().size(), 3u);
}

TEST(DaemonReconcile, ForgetScrollbackDeletesTheFiles) {
  DaemonFixture d;
  d.start();
  auto saved = tarn_core::scrollback::path(d.state_dir, "surface:4");
  auto staged = tarn_core::scrollback::restore_path(d.state_dir, "surface:4");
  fs::create_directories(saved.parent_path());
  std::ofstream(saved) << "x\n";
  std::ofstream(staged) << "x\n";
  d.inner->note_output("surface:4");
  d.run(d.inner->forget_scrollback("surface:4"));
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_FALSE(fs::exists(staged));
  {
    auto sb = d.inner->scrollback.lock();
    EXPECT_FALSE(sb->dirty.contains("surface:4"));
  }
  // Nothing to delete is fine too.
  d.run(d.inner->forget_scrollback("surface:5"));
}

}  // namespace
