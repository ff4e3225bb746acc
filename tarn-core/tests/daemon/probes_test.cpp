// The probe passes against real programs: git for the branch, ps and lsof
// for a port a terminal listens on, a fake gh for the pull request, and a
// fake codex holding a rollout file open for the agent session.

#include "daemon/fixture.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace tarn_test;
using tarn_core::tree::SessionState;

void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  run_program(argv, &status);
  ASSERT_EQ(status, 0) << args[0];
}

// A TCP port nothing listens on right now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void type_line(DaemonFixture& d, const std::string& pane, const std::string& line) {
  d.server.tmux({"send-keys", "-t", pane, "-l", line});
  d.server.tmux({"send-keys", "-t", pane, "Enter"});
}

TEST(DaemonProbes, BranchAndPullRequestOfARepository) {
  DaemonFixture d;
  auto calls = d.server.dir() / "gh.calls";
  d.fake_program("gh", "echo \"$PWD $*\" >> '" + calls.string() +
                           "'\necho '{\"number\":12,\"state\":\"OPEN\",\"isDraft\":true,\"url\":\"https://example.com/pull/12\"}'\n");
  auto repo = d.server.dir() / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "feature-x"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "init"});
  SessionState st("testhost");
  add_terminals(st, repo.string(), {"main"});
  add_terminals(st, "", {"elsewhere"});
  d.save(st);
  d.start();

  d.run(d.inner->refresh_branches());
  d.tree([](SessionState& t) {
    EXPECT_EQ(t.workspaces[0].git_branch, "feature-x");
    EXPECT_FALSE(t.workspaces[1].git_branch);
  });
  d.run(d.inner->refresh_probes());
  d.run(d.inner->refresh_probes());
  d.tree([](SessionState& t) {
    ASSERT_TRUE(t.workspaces[0].pr);
    EXPECT_EQ(t.workspaces[0].pr->number, 12u);
    EXPECT_EQ(t.workspaces[0].pr->state, "draft");
    EXPECT_EQ(t.workspaces[0].pr->url, "https://example.com/pull/12");
    EXPECT_FALSE(t.workspaces[1].pr);
  });
  // gh runs in the repository; once an answer is cached, passes reuse it.
  // (The start-up pass may have looked it up at the same time as ours.)
  const std::string call = repo.string() + " pr view --json number,state,isDraft,url\n";
  auto before = read_file(calls);
  EXPECT_TRUE(before == call || before == call + call) << before;
  d.run(d.inner->refresh_probes());
  EXPECT_EQ(read_file(calls), before);

  // A detached HEAD shows its short commit id.
  git(repo, {"checkout", "-q", "--detach"});
  auto sha = run_program({"git", "-C", repo.string(), "rev-parse", "--short", "HEAD"});
  sha.pop_back();
  EXPECT_TRUE(eventually([&] {
    d.run(d.inner->refresh_branches());
    return d.tree([&](SessionState& t) { return t.workspaces[0].git_branch == sha; });
  }));
  d.run(d.inner->refresh_branch_of("workspace:1"));
}

TEST(DaemonProbes, PortsOfATerminalsListeningServer) {
  DaemonFixture d;
  SessionState st("testhost");
  auto ids = add_terminals(st, d.server.dir().string(), {"server"});
  add_terminals(st, d.server.dir().string(), {"idle"});
  d.save(st);
  d.start();
  ASSERT_TRUE(eventually([&] { return d.window_of(ids[0]).has_value(); }));
  auto pane = d.window_of(ids[0])->pane;
  const int port = free_port();
  type_line(d, pane,
            "/usr/bin/python3 -c 'import socket,time\ns=socket.socket()\ns.bind((\"127.0.0.1\"," + std::to_string(port) +
                "))\ns.listen()\ntime.sleep(600)'");
  auto ports = [&] {
    d.run(d.inner->refresh_probes());
    return d.tree([](SessionState& t) { return std::pair(t.workspaces[0].ports, t.workspaces[1].ports); });
  };
  std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>> got;
  EXPECT_TRUE(eventually([&] { return (got = ports()).first == std::vector<std::uint16_t>{static_cast<std::uint16_t>(port)}; }))
      << got.first.size();
  EXPECT_TRUE(got.second.empty());
  d.server.tmux({"send-keys", "-t", pane, "C-c"});
  EXPECT_TRUE(eventually([&] { return ports().first.empty(); }));
}

TEST(DaemonProbes, DetectsTheCodexSessionOfAPane) {
  DaemonFixture d;
  const std::string uuid = "0192a3b4-c5d6-7e8f-9a0b-1c2d3e4f5a6b";
  auto rollout = d.server.dir() / ".codex/sessions/2026/12/12" / ("rollout-2026-12-12T10-00-00-" + uuid + ".jsonl");
  fs::create_directories(rollout.parent_path());
  std::ofstream(rollout) << "{}\n";
  // A perl script: ps names it codex, while tmux shows the pane's program
  // as perl. A shell script would show as "sh", a plain shell, and the
  // agent would be forgotten at once.
  d.fake_program("codex", "");
  std::ofstream(d.server.dir() / "bin/codex") << "#!/usr/bin/perl\nopen(my $f, '<', '" << rollout.string()
                                               << "') or die;\nsleep 600;\n";
  SessionState st("testhost");
  auto ids = add_terminals(st, d.server.dir().string(), {"agent"});
  d.save(st);
  d.start();
  ASSERT_TRUE(eventually([&] { return d.window_of(ids[0]).has_value(); }));
  auto row = *d.window_of(ids[0]);
  type_line(d, row.pane, "codex");

  EXPECT_TRUE(eventually([&] {
    d.run(d.inner->refresh_resume());
    return d.tree([&](SessionState& t) {
      auto it = t.resume.find(ids[0]);
      return it != t.resume.end() && it->second.agent == tarn_core::tree::AgentSession{"codex", uuid};
    });
  }, std::chrono::seconds(15))) << d.pane_text(row.pane);
  EXPECT_EQ(d.server.tmux1({"show-options", "-w", "-v", "-t", row.window, "@tarn_agent_session"}), "codex:" + uuid);
  d.tree([&](SessionState& t) { EXPECT_EQ(t.resume[ids[0]].cwd, d.server.dir().string()); });

  // Back at the shell, the agent is forgotten and the tag emptied.
  d.server.tmux({"send-keys", "-t", row.pane, "C-c"});
  EXPECT_TRUE(eventually([&] {
    d.run(d.inner->refresh_resume());
    return d.tree([&](SessionState& t) { return !t.resume[ids[0]].agent; });
  }));
  EXPECT_TRUE(eventually([&] {
    return d.server.tmux1({"show-options", "-w", "-v", "-t", row.window, "@tarn_agent_session"}).empty();
  }));
}

}  // namespace
