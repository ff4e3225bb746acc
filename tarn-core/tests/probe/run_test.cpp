// The probes against real programs: the runner, git in a scratch
// repository, ps and lsof with a real listening socket, and fakes on PATH
// for gh and for a Codex process holding its rollout file open.

#include "file_util.hpp"
#include "tarn_core/probe/probe.hpp"
#include "probe/print.hpp"

#include "tarn_core/process/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace tarn_core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

using tarn_test::TempDir;

// Sets an environment variable for the test's lifetime. Only before a
// runtime starts: its threads must not read the environment meanwhile.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvVar() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using tarn_test::read_file;

void write_script(const fs::path& p, std::string_view text) {
  write_file(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Makes this process the reaper of the orphans of the process trees a test
// starts (a killed shell's background children), and reaps them at the end
// so that no zombie outlives the test. Declared first in a test, so that it
// goes last, after every Child has reaped its own process.
struct Subreaper {
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() {
    auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r > 0) continue;
      if (r < 0 || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(10ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

// Polls until the condition holds or 20 s pass; a deadline, not a speed check.
template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// True once the process is gone or a zombie.
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren == std::string::npos || line.size() < paren + 3 || line[paren + 2] == 'Z' ||
         line[paren + 2] == 'X';
}

std::optional<std::string> run(async::Runtime& rt, std::string program, std::vector<std::string> args,
                               std::optional<fs::path> cwd = {}, std::chrono::milliseconds limit = 10s) {
  return rt.block_on(probe::run(std::move(program), std::move(args), std::move(cwd), limit));
}

// A long-running program in a process group of its own, killed and reaped
// by the test when it ends.
process::Child start(async::Runtime& rt, const std::vector<std::string>& argv) {
  auto child = process::Child::spawn(rt.executor(), argv, {.own_group = true});
  if (!child) throw std::runtime_error(child.error().full());
  return std::move(*child);
}

// ---------------------------------------------------------------- runner

TEST(ProbeRun, GivesStandardOutputOfASuccessfulRun) {
  async::Runtime rt(2);
  EXPECT_EQ(run(rt, "sh", {"-c", "printf out; printf err >&2"}), "out");
  // More than a pipe holds, so reading and waiting must overlap.
  auto big = run(rt, "sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a"});
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, std::string(300000, 'a'));
}

TEST(ProbeRun, RunsInTheDirectoryWithInputClosed) {
  async::Runtime rt(2);
  TempDir dir;
  // cat ends at once on /dev/null; it would hang on an inherited terminal.
  EXPECT_EQ(run(rt, "sh", {"-c", "pwd -P; cat"}, dir.path), dir.path.string() + "\n");
}

TEST(ProbeRun, ReplacesInvalidUtf8) {
  async::Runtime rt(2);
  EXPECT_EQ(run(rt, "printf", {"a\\377b\\342\\202"}), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(ProbeRun, FailuresGiveNothing) {
  async::Runtime rt(2);
  TempDir dir;
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::optional<fs::path> cwd;
  } cases[] = {
      {"non-zero exit with output", "sh", {"-c", "echo out; exit 3"}, {}},
      {"killed by a signal", "sh", {"-c", "echo out; kill -9 $$"}, {}},
      {"no such program", "tarn-no-such-program", {}, {}},
      {"no such directory", "sh", {"-c", "echo out"}, dir / "missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(rt, c.program, c.args, c.cwd), std::nullopt) << c.name;
}

TEST(ProbeRun, NeverRunsAProgramFromTheProbedDirectory) {
  // A relative or empty PATH entry would resolve against the directory the
  // program runs in, which belongs to whoever made the repository.
  TempDir dir;
  write_script(dir / "repo/bin/tarn-probe-tool", "#!/bin/sh\necho planted\n");
  write_script(dir / "repo/tarn-probe-tool", "#!/bin/sh\necho planted\n");
  write_script(dir / "tools/tarn-probe-tool", "#!/bin/sh\necho trusted\n");
  EnvVar path("PATH", "bin::" + (dir / "tools").string() + ":" + std::getenv("PATH"));
  async::Runtime rt(2);
  EXPECT_EQ(run(rt, "tarn-probe-tool", {}, dir / "repo"), "trusted\n");
}

TEST(ProbeRun, OverrunKillsTheWholeGroupAndReaps) {
  Subreaper reaper;
  async::Runtime rt(2);
  TempDir dir;
  // The shell records its own pid and a background child's, then waits:
  // the run must end at the limit with both gone.
  auto r = run(rt, "sh",
               {"-c", "echo $$ > \"$0/sh.pid\"; sleep 60 & echo $! > \"$0/bg.pid\"; wait", dir.path.string()},
               {}, 1500ms);
  EXPECT_EQ(r, std::nullopt);
  auto sh = read_file(dir / "sh.pid"), bg = read_file(dir / "bg.pid");
  ASSERT_FALSE(sh.empty());
  ASSERT_FALSE(bg.empty());
  pid_t sh_pid = std::stoi(sh), bg_pid = std::stoi(bg);
  // Reaped by the runner: not even a zombie is left of our own child.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(sh_pid)));
  EXPECT_TRUE(eventually([&] { return dead(bg_pid); })) << "background sleep " << bg_pid << " survived";
}

// ---------------------------------------------------------------- git

TEST(ProbeGit, BranchOfARepository) {
  async::Runtime rt(2);
  TempDir dir;
  auto repo = dir / "repo";
  fs::create_directories(repo);
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    return run(rt, "git", all);
  };
  ASSERT_TRUE(git({"init", "-q", "-b", "main"}));
  ASSERT_TRUE(git({"commit", "-q", "--allow-empty", "-m", "one"}));
  EXPECT_EQ(rt.block_on(probe::git_branch(repo.string())), "main");

  ASSERT_TRUE(git({"checkout", "-q", "-b", "feature/probe"}));
  fs::create_directories(repo / "sub");
  EXPECT_EQ(rt.block_on(probe::git_branch((repo / "sub").string())), "feature/probe");

  // A detached HEAD shows its short commit id.
  ASSERT_TRUE(git({"checkout", "-q", "--detach"}));
  auto short_id = git({"rev-parse", "--short", "HEAD"});
  ASSERT_TRUE(short_id);
  EXPECT_EQ(rt.block_on(probe::git_branch(repo.string())), probe::parse_branch_output(*short_id));

  // A repository without commits has no HEAD to name.
  fs::create_directories(dir / "empty");
  ASSERT_TRUE(run(rt, "git", {"-C", (dir / "empty").string(), "init", "-q"}));
  EXPECT_EQ(rt.block_on(probe::git_branch((dir / "empty").string())), std::nullopt);

  fs::create_directories(dir / "plain");
  EXPECT_EQ(rt.block_on(probe::git_branch((dir / "plain").string())), std::nullopt);
  EXPECT_EQ(rt.block_on(probe::git_branch((dir / "missing").string())), std::nullopt);
}

// ---------------------------------------------------------------- ports

// A TCP socket listening on the loopback address at a free port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen failed");
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(ProbePorts, ServerStartedInATerminalShowsInItsWorkspace) {
  Subreaper reaper;
  async::Runtime rt(2);
  TempDir dir;
  auto port_file = dir / "port";
  // The terminal's shell starts a server in the background; the server
  // writes its port once it listens.
  const std::string server =
      "use IO::Socket::INET;"
      "my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 5) or die $!;"
      "open(my $f, '>', \"$ARGV[0].tmp\") or die $!; print $f $s->sockport; close $f;"
      "rename(\"$ARGV[0].tmp\", $ARGV[0]); sleep 60;";
  auto terminal = start(rt, {"sh", "-c", "perl -e \"$1\" \"$2\" & wait", "sh", server, port_file.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(port_file); }));
  auto port = static_cast<probe::Port>(std::stoi(read_file(port_file)));
  Listener elsewhere;  // this test process is no terminal's descendant

  auto sockets = rt.block_on(probe::listening());
  EXPECT_THAT(sockets, Contains(Pair(static_cast<probe::Pid>(::getpid()), elsewhere.port)));

  std::vector<probe::WorkspaceRoots> roots{{"workspace:1", {static_cast<probe::Pid>(terminal.pid())}},
                                           {"workspace:2", {}}};
  auto ports = rt.block_on(probe::ports_by_workspace(roots));
  EXPECT_EQ(ports, (probe::WorkspacePorts{{"workspace:1", {port}}, {"workspace:2", {}}}));

  // The server stops: its port goes with it.
  terminal.kill(SIGKILL);
  ASSERT_TRUE(rt.block_on(terminal.wait()));
  ASSERT_TRUE(eventually([&] {
    return rt.block_on(probe::ports_by_workspace(roots)) ==
           probe::WorkspacePorts{{"workspace:1", {}}, {"workspace:2", {}}};
  }));
}

// ---------------------------------------------------------------- gh

TEST(ProbeGh, PullRequestFromGhCachedPerDirectoryAndBranch) {
  TempDir dir;
  auto log = dir / "gh.log";
  write_script(dir / "bin/gh",
               "#!/bin/sh\n"
               "printf '%s|%s\\n' \"$(pwd -P)\" \"$*\" >> \"$TARN_TEST_GH_LOG\"\n"
               "cat .gh-answer 2>/dev/null || { echo 'no pull requests found' >&2; exit 1; }\n");
  auto with_pr = dir / "with-pr", without = dir / "without";
  write_file(with_pr / ".gh-answer",
             R"({"number":12,"state":"OPEN","isDraft":true,"url":"https://example.com/pull/12"})");
  fs::create_directories(without);
  EnvVar path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  EnvVar log_var("TARN_TEST_GH_LOG", log.string());
  async::Runtime rt(2);
  probe::PrCache cache;
  auto lookup = [&](const fs::path& cwd, std::string branch) {
    return rt.block_on(probe::pull_request(cache, cwd.string(), std::move(branch)));
  };
  auto runs = [&] {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  const tarn_proto::PullRequest draft{12, "draft", "https://example.com/pull/12"};

  EXPECT_EQ(lookup(with_pr, "main"), draft);
  EXPECT_THAT(runs(), ElementsAre(with_pr.string() + "|pr view --json number,state,isDraft,url"));
  EXPECT_EQ(lookup(with_pr, "main"), draft);  // cached
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(lookup(with_pr, "dev"), draft);  // another branch asks again
  EXPECT_EQ(runs().size(), 2u);

  // A failing gh is an answer too, and is not asked again meanwhile.
  EXPECT_EQ(lookup(without, "main"), std::nullopt);
  EXPECT_EQ(lookup(without, "main"), std::nullopt);
  EXPECT_EQ(runs().size(), 3u);

  // A whole pass: one answer per workspace, all from the cache here.
  auto prs = rt.block_on(probe::pull_requests(
      cache, {{"workspace:1", with_pr.string(), "main"}, {"workspace:2", without.string(), "main"}}));
  EXPECT_EQ(prs, (probe::WorkspacePrs{{"workspace:1", draft}, {"workspace:2", std::nullopt}}));
  EXPECT_EQ(runs().size(), 3u);
}

// ---------------------------------------------------------------- codex

struct FakeCodex {
  TempDir dir;
  std::string uuid_a = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  std::string uuid_b = "0199ffff-0000-7aaa-8bbb-cccccccccccc";
  fs::path sessions = dir / "home/.codex/sessions/2026/12/12";
  fs::path first = sessions / ("rollout-2026-12-12T10-00-00-" + uuid_a + ".jsonl");
  fs::path second = sessions / ("rollout-2026-12-12T11-00-00-" + uuid_b + ".jsonl");
  fs::path other = dir / "home/.codex/sessions/index.json";

  FakeCodex() {
    write_file(first, "{}\n");
    write_file(second, "{}\n");
    write_file(other, "{}\n");
    // Its command name is "codex"; it holds a non-rollout file and two
    // rollouts open, the first rollout on the lower descriptor.
    write_script(dir / "bin/codex",
                 "#!/bin/sh\n"
                 "PATH=/usr/bin:/bin\n"
                 "exec 3<\"$1\" 4<\"$2\" 5<\"$3\"\n"
                 "echo $$ > \"$4.tmp\"; mv \"$4.tmp\" \"$4\"\n"
                 "sleep 60\n");
  }
  // A terminal's shell running the fake as a child.
  process::Child start_in_shell(async::Runtime& rt) {
    return start(
        rt, {"/bin/sh", "-c", "\"$1\" \"$2\" \"$3\" \"$4\" \"$5\"; :", "sh", (dir / "bin/codex").string(),
             other.string(), first.string(), second.string(), (dir / "ready").string()});
  }
  probe::Pid wait_ready() {
    if (!eventually([&] { return fs::exists(dir / "ready"); }))
      throw std::runtime_error("fake codex did not start");
    return static_cast<probe::Pid>(std::stoul(read_file(dir / "ready")));
  }
};

TEST(ProbeCodex, SessionOfACodexProcessInAPane) {
  Subreaper reaper;
  async::Runtime rt(2);
  FakeCodex codex;
  auto terminal = codex.start_in_shell(rt);
  auto codex_pid = codex.wait_ready();
  auto plain = start(rt, {"sleep", "60"});  // a pane with no agent

  auto files = rt.block_on(probe::open_files({codex_pid}));
  auto at = [&](const fs::path& p) {
    return std::find(files.begin(), files.end(), std::pair(codex_pid, p.string())) - files.begin();
  };
  EXPECT_LT(at(codex.first), at(codex.second));
  EXPECT_LT(at(codex.second), static_cast<std::ptrdiff_t>(files.size()));

  auto sessions = rt.block_on(probe::codex_sessions(
      {{"%1", static_cast<probe::Pid>(terminal.pid())}, {"%2", static_cast<probe::Pid>(plain.pid())}}));
  EXPECT_EQ(sessions, (probe::CodexSessions{{"%1", codex.uuid_a}}));

  EXPECT_THAT(rt.block_on(probe::open_files({})), IsEmpty());
  EXPECT_THAT(rt.block_on(probe::codex_sessions({})), IsEmpty());
}

TEST(ProbeCodex, OpenFilesFromProcWithoutLsof) {
  Subreaper reaper;
  FakeCodex codex;
  // With only the fake on PATH there is no lsof: the list comes from /proc.
  EnvVar path("PATH", (codex.dir / "bin").string());
  async::Runtime rt(2);
  auto terminal = codex.start_in_shell(rt);
  auto codex_pid = codex.wait_ready();
  auto files = rt.block_on(probe::open_files({codex_pid}));
  EXPECT_THAT(files, Contains(Pair(codex_pid, codex.first.string())));
  EXPECT_THAT(files, Contains(Pair(codex_pid, codex.second.string())));
  EXPECT_THAT(probe::open_files_from_proc(std::vector<probe::Pid>{0}), IsEmpty());  // no such directory
}

}  // namespace
