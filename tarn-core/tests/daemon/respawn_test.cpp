// Re-creation of terminals whose window is gone: scrollback printed back,
// agents resumed through a fake claude on PATH, and the summary notice.

#include "daemon/fixture.hpp"
#include "tarn_core/rpc/rpc.hpp"
#include "tarn_core/scrollback/scrollback.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tarn_test;
using tarn_core::daemon::resume_command;
using tarn_core::tree::AgentSession;
using tarn_core::tree::SessionState;

// Agent names match by case, so "Claude" gives nothing. The id may hold letters, digits and
// hyphens, 1 to 128 of them: an underscore, a space or a semicolon gives nullopt, since the
// command is typed into a shell that would interpret such characters. The closing "\r" acts as the
// Enter key.
TEST(DaemonRespawn, ResumeCommandTypesOnlyKnownAgentsWithPlainIds) {
  struct Case {
    AgentSession session;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"claude", "abc-123"}, "claude --resume abc-123\r"},
      {{"codex", "0192a3b4-c5d6-7e8f-9a0b-1c2d3e4f5a6b"}, "codex resume 0192a3b4-c5d6-7e8f-9a0b-1c2d3e4f5a6b\r"},
      {{"Claude", "abc"}, std::nullopt},
      {{"aider", "abc"}, std::nullopt},
      {{"claude", ""}, std::nullopt},
      {{"claude", "a_b"}, std::nullopt},
      {{"claude", "x; rm -rf ~"}, std::nullopt},
      {{"claude", std::string(129, 'a')}, std::nullopt},
      {{"codex", std::string(128, 'a')}, "codex resume " + std::string(128, 'a') + "\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_command(c.session), c.want) << c.session.agent << " " << c.session.id;
}

// Whether the request methods can post notifications in this build.
bool dispatcher_notifies(DaemonFixture& d) {
  // The probe carries no parameters, so a served method may well answer with an error; any outcome
  // but UnknownMethod counts as served. It can leave a notification of its own, which callers
  // reading the list must allow for.
  tarn_proto::RpcRequest probe;
  probe.method = "notify.create";
  auto r = d.run(tarn_core::rpc::dispatch(d.inner, probe));
  return !(r.error && r.error->code == tarn_proto::RpcErrorCode::UnknownMethod);
}

TEST(DaemonRespawn, RestoresScrollbackAndResumesAgents) {
  DaemonFixture d;
  // Both fakes append to this one file, so comparing its whole content later also shows that codex
  // was not started. The sleep keeps a started fake in the foreground of its pane.
  auto calls = d.server.dir() / "claude.calls";
  d.fake_program("claude", "echo \"$*\" >> '" + calls.string() + "'\nexec sleep 600\n");
  d.fake_program("codex", "echo codex >> '" + calls.string() + "'\nexec sleep 600\n");

  SessionState st("testhost");
  auto home = d.server.dir().string();
  auto ids = add_terminals(st, home, {"alpha", "beta", "gamma", "delta"});
  // One case per terminal: alpha has no agent, beta can be resumed, gamma's directory does not
  // exist, and delta repeats the session beta already holds.
  st.resume_mut(ids[1]) = {home, AgentSession{"claude", "abc-123"}};
  st.resume_mut(ids[2]) = {"/nonexistent/tarn/dir", AgentSession{"codex", "x1"}};
  st.resume_mut(ids[3]) = {home, AgentSession{"claude", "abc-123"}};  // the same session again
  d.save(st);
  // Beta is left out because it is the one resumed. The number in each mark tells the files apart,
  // so text restored into the wrong terminal fails the check.
  for (int i : {0, 2, 3}) {
    auto p = tarn_core::scrollback::path(d.state_dir, ids[i]);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "MARK-" << i << "\n";
  }
  d.start();

  // A tagged window shows up before its terminal is bound in the tree, so the window count alone
  // is not enough: the pending set must drain too before the checks below.
  ASSERT_TRUE(eventually([&] { return d.tagged_windows().size() == 4; }, std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] {
    auto rs = d.inner->respawn.lock();
    return rs->pending.empty();
  }, std::chrono::seconds(20)));

  // Not resumed: scrollback printed back, then the marker line.
  for (int i : {0, 2, 3}) {
    auto row = d.window_of(ids[i]);
    ASSERT_TRUE(row);
    std::string text;
    EXPECT_TRUE(eventually([&] {
      text = d.pane_text(row->pane);
      auto mark = text.find("MARK-" + std::to_string(i));
      // Searching from the mark onwards checks the order as well: a marker line printed before the
      // scrollback would not match.
      return mark != std::string::npos && text.find("--- restored by tarn ---", mark) != std::string::npos;
    })) << text;
  }
  // Resumed once, in the first terminal carrying the session.
  EXPECT_TRUE(eventually([&] { return read_file(calls) == "--resume abc-123\n"; })) << read_file(calls);
  auto beta = d.window_of(ids[1]);
  ASSERT_TRUE(beta);
  // The window itself carries the session as agent and id joined by a colon.
  EXPECT_EQ(d.server.tmux1({"show-options", "-w", "-v", "-t", beta->window, "@tarn_agent_session"}), "claude:abc-123");

  const bool notifies = dispatcher_notifies(d);
  d.tree([&](SessionState& t) {
    EXPECT_EQ(t.resume[ids[1]].agent, (AgentSession{"claude", "abc-123"}));
    // Gamma and delta lose their agent but beta keeps its own, so the tree ends with the session
    // recorded in a single terminal.
    EXPECT_FALSE(t.resume[ids[2]].agent);
    EXPECT_FALSE(t.resume[ids[3]].agent);
    for (const auto& id : ids) {
      ASSERT_NE(t.term(id), nullptr) << id;
      EXPECT_EQ(t.term(id)->pane, d.window_of(id)->pane);
    }
    // This leaves the lambda, not the test; the log line after it still runs.
    if (!notifies) return;
    bool found = false;
    // Looks for one matching body among all, as the probe may have added an entry. Delta's skipped
    // duplicate is not mentioned in the notice.
    for (const auto& n : t.notifications)
      found |= n.body ==
               "Resumed 1 Claude session after tmux restarted. Could not resume in gamma: saved directory is gone.";
    EXPECT_TRUE(found);
  });
  if (!notifies) GTEST_LOG_(INFO) << "notify.create is not served by this build; the notice was not checked";
}

// A terminal made again whose directory is gone starts in the next one
// that is there (its workspace's, else the home directory), never in the
// daemon's own, and the user is told: a plain terminal too, not only one
// with an agent to resume.
TEST(DaemonRespawn, ATerminalWhoseDirectoryIsGoneStartsInTheNextOneAndSaysSo) {
  DaemonFixture d;
  // tmux reports a pane's path with symlinks resolved, so the expected paths must be canonical too
  // or the comparison could fail on a linked temporary directory.
  const fs::path home = fs::canonical(d.server.dir());
  fs::create_directories(home / "ws");
  fs::create_directories(home / "own");
  SessionState st("testhost");
  auto in_ws = add_terminals(st, (home / "ws").string(), {"kept", "moved"});
  auto in_gone = add_terminals(st, (home / "gone-ws").string(), {"homeless"});
  // "kept" has a saved directory that exists, "moved" one that was not created and so falls back
  // to "ws". "homeless" gets no saved directory here and its workspace's is missing, which leaves
  // the home directory.
  st.resume_mut(in_ws[0]) = {(home / "own").string(), std::nullopt};
  st.resume_mut(in_ws[1]) = {(home / "gone").string(), std::nullopt};
  d.save(st);
  d.start();
  ASSERT_TRUE(eventually([&] { return d.tagged_windows().size() == 3; }, std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] {
    auto rs = d.inner->respawn.lock();
    return rs->pending.empty();
  }, std::chrono::seconds(20)));
  const std::pair<std::string, fs::path> where[] = {
      {in_ws[0], home / "own"}, {in_ws[1], home / "ws"}, {in_gone[0], home}};
  for (const auto& [surface, dir] : where) {
    auto row = d.window_of(surface);
    ASSERT_TRUE(row) << surface;
    EXPECT_EQ(d.server.tmux1({"display-message", "-p", "-t", row->pane, "#{pane_current_path}"}), dir.string())
        << surface;
  }
  if (!dispatcher_notifies(d)) {
    GTEST_LOG_(INFO) << "notify.create is not served by this build; the notice was not checked";
    return;
  }
  d.tree([&](SessionState& t) {
    std::vector<std::string> bodies;
    // (Not the probe's own, which has no body.)
    for (const auto& n : t.notifications)
      if (n.body && !n.body->empty()) bodies.push_back(*n.body);
    // Comparing the whole list demands exactly one notice for both moved terminals, in tree order,
    // and none naming "kept".
    EXPECT_EQ(bodies, std::vector<std::string>{"Started moved, homeless in another directory: saved directory is gone."});
  });
}

}  // namespace
