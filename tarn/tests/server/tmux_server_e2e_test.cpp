// One tmux server, one daemon: a second daemon on the server of a running
// one fails to start and touches none of its terminals; a daemon of another
// state directory never takes terminals that are not its own; a daemon
// killed at any point of its start leaves nothing that keeps its own next
// start out; and the control clients of the user's own are none of the
// daemon's business, whoever reads them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_util.hpp"
#include "server/take_back.hpp"
#include "tarn_test/processes.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tarn::e2e::contains;
using tarn::e2e::Outcome;
using tarn::e2e::Server;
using namespace std::chrono_literals;

std::string real_path(const fs::path& p) { return fs::canonical(p).string(); }

// `tarn server` with a state directory and tmux server of its own choosing
// (run in the fixture's environment).
std::vector<std::string> server_args(const fs::path& state_dir, const std::string& tmux_socket) {
  return {TARN_EXE,      "server",    "--no-browser", "--state-dir", state_dir.string(),
          "--tmux-socket", tmux_socket, "--ws-addr",    "127.0.0.1:" + std::to_string(tarn::e2e::free_port())};
}

std::vector<std::string> titles(const Server& s, const std::vector<std::string>& socket = {}) {
  std::vector<std::string> args = socket;
  args.insert(args.end(), {"--json", "tree"});
  const Json tree = Json::parse(s.tarn(args).out, nullptr, false);
  std::vector<std::string> out;
  if (tree.is_object())
    for (const auto& ws : tree["workspaces"]) out.push_back(ws.value("title", ""));
  return out;
}

// The shell of each tagged window: "<surface> <pane pid>".
std::vector<std::string> terminals(const Server& s, const std::string& tmux_socket) {
  return tarn::e2e::lines(s.run_in_env({"/usr/bin/env", "tmux", "-L", tmux_socket, "list-panes", "-a", "-F",
                                        "#{@tarn_surface} #{pane_pid}"})
                              .out);
}

std::vector<std::string> clients(const Server& s) {
  return tarn::e2e::lines(
      s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "list-clients", "-F", "#{client_pid}"}).out);
}

// The first daemon's terminal runs a program; what a second daemon must
// leave alone is there to see.
struct Mine {
  std::vector<std::string> terminals;
  std::vector<std::string> clients;
};
Mine make_mine(Server& s) {
  EXPECT_EQ(s.tarn({"new-workspace", "--name", "mine", "--command", "sleep 1000"}).status, 0);
  Mine m{terminals(s, s.tmux_socket()), clients(s)};
  EXPECT_EQ(m.clients.size(), 1u);
  return m;
}

void expect_untouched(Server& s, const Mine& mine) {
  EXPECT_EQ(titles(s), std::vector<std::string>{"mine"});
  EXPECT_EQ(terminals(s, s.tmux_socket()), mine.terminals);
  for (const auto& t : mine.terminals)
    if (t.starts_with("surface:")) {
      EXPECT_TRUE(tarn_test::running(std::atoi(t.substr(t.find(' ') + 1).c_str()))) << t;
    }
}

// A second daemon, of another state directory, on the tmux server a
// running daemon drives: it does not start, says whose server it is and
// what to do, and runs no command there; beside it, on a tmux server of its
// own, it runs.
TEST(OneDaemonPerTmuxServer, ASecondDaemonOnItFailsAndTouchesNothingOfTheFirst) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const Mine mine = make_mine(s);
  const fs::path scratch = s.dir() / "scratch";

  const Outcome r = s.start_in_env(server_args(scratch, s.tmux_socket())).finish();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "tarn: tmux server \"" + s.tmux_socket() + "\" is driven by the tarn server of state directory " +
                       real_path(s.state_dir()) + " (pid " + std::to_string(s.pid()) +
                       "); a second tarn server needs a tmux server of its own: give it another --tmux-socket\n");
  expect_untouched(s, mine);
  EXPECT_EQ(clients(s), mine.clients);
  EXPECT_FALSE(fs::exists(scratch / "state.json"));

  // Beside it, as the README says: its own state directory, control socket
  // (there), tmux server and port.
  const std::string own = s.tmux_socket() + "-scratch";
  auto beside = s.start_in_env(server_args(scratch, own));
  const std::vector<std::string> at{"--socket", (scratch / "tarn.sock").string()};
  std::vector<std::string> ping = at;
  ping.push_back("ping");
  ASSERT_TRUE(tarn_test::eventually([&] { return s.tarn(ping).status == 0; }, 30s)) << beside.out();
  std::vector<std::string> made = at;
  made.insert(made.end(), {"new-workspace", "--name", "scratch"});
  EXPECT_EQ(s.tarn(made).status, 0);
  EXPECT_EQ(titles(s, at), std::vector<std::string>{"scratch"});
  expect_untouched(s, mine);
  ::kill(std::atoi(tarn::e2e::slurp(scratch / "tarn.lock").c_str()), SIGTERM);
  EXPECT_EQ(beside.finish().status, 0);
  s.run_in_env({"/usr/bin/env", "tmux", "-L", own, "kill-server"});
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = tarn::e2e::slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // ") S 1234 ...": the state, then the parent.
    if (std::atoi(stat.c_str() + std::min(close + 4, stat.size())) == pid) out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

// Two threads that keep one core busy, and the daemons started meanwhile
// from this thread on that core beside them: a child a daemon forks there
// may wait a while before it first runs, holding what it inherited, while
// the rest of the machine goes on.
class BusyCore {
 public:
  BusyCore() {
    ::sched_getaffinity(0, sizeof all_, &all_);
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
      if (CPU_ISSET(c, &all_)) {
        CPU_ZERO(&one_);
        CPU_SET(c, &one_);
        break;
      }
    for (auto& t : spinners_)
      t = std::jthread([this](std::stop_token stop) {
        ::sched_setaffinity(0, sizeof one_, &one_);
        while (!stop.stop_requested()) {
        }
      });
  }
  // Runs `start` with this thread on the busy core.
  template <typename F>
  void on_it(F&& start) {
    ::sched_setaffinity(0, sizeof one_, &one_);
    start();
    ::sched_setaffinity(0, sizeof all_, &all_);
  }

 private:
  cpu_set_t all_{}, one_{};
  std::jthread spinners_[2];
};

// A daemon killed with kill -9 anywhere in its start leaves no claim that
// keeps its own next start out; and its terminals, whose daemon is not
// running then, are still not for a daemon of another state directory. It
// is killed after a delay, and as its k-th child appears (each tmux it runs
// in its start), on a busy core while the daemon of the other state
// directory starts on the others.
TEST(OneDaemonPerTmuxServer, ADaemonKilledAnywhereInItsStartKeepsItsTerminalsAndNothingElse) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const Mine mine = make_mine(s);
  const fs::path scratch = s.dir() / "scratch";
  const std::string refusal = "tarn: tmux server \"" + s.tmux_socket() + "\" holds the terminals of state directory " +
                              real_path(s.state_dir()) + ", whose tarn server is not running: start that one";
  struct Point {
    std::chrono::milliseconds delay;
    std::size_t children;
  };
  std::vector<Point> points;
  for (const auto delay : {0ms, 1ms, 3ms, 10ms, 30ms, 60ms, 100ms, 200ms, 400ms}) points.push_back({delay, 0});
  for (std::size_t k = 1; k <= 8; ++k) points.push_back({0ms, k});
  for (const auto& point : points) {
    SCOPED_TRACE("killed " + std::to_string(point.delay.count()) + " ms into its start, at its child " +
                 std::to_string(point.children));
    {
      // Busy only from the start to the kill: the other tests running
      // beside this one keep the core the rest of the time.
      BusyCore busy;
      busy.on_it([&] { ASSERT_TRUE(s.restart_with({"--no-browser"}, false)); });
      std::this_thread::sleep_for(point.delay);
      std::set<pid_t> seen;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (seen.size() < point.children && std::chrono::steady_clock::now() < deadline &&
             tarn_test::running(s.pid()))
        for (const pid_t c : children_of(s.pid())) seen.insert(c);
      s.kill9();
    }
    const Outcome other = s.start_in_env(server_args(scratch, s.tmux_socket())).finish();
    EXPECT_EQ(other.status, 1) << other.out;
    EXPECT_TRUE(other.err.starts_with(refusal)) << other.err;
    ASSERT_TRUE(s.restart()) << s.log();
    expect_untouched(s, mine);
  }
}

// The surfaces of the daemon's tree that are terminals, and those tmux's
// tagged windows name.
std::set<std::string> tree_terminals(const Server& s, const std::vector<std::string>& socket = {}) {
  std::vector<std::string> args = socket;
  args.insert(args.end(), {"--json", "tree"});
  const Json tree = Json::parse(s.tarn(args).out, nullptr, false);
  std::set<std::string> out;
  if (tree.is_object())
    for (const auto& ws : tree["workspaces"])
      for (const auto& pane : ws["panes"])
        for (const auto& sf : pane["surfaces"])
          if (sf.value("kind", "") == "terminal") out.insert(sf.value("id", ""));
  return out;
}
std::set<std::string> tagged(const Server& s) {
  std::set<std::string> out;
  for (const auto& t : terminals(s, s.tmux_socket()))
    if (t.starts_with("surface:")) out.insert(t.substr(0, t.find(' ')));
  return out;
}

// The tmux server dies while the daemon starts: each tmux the start runs
// may meet a server on its way out (the claim's look, the session's making,
// the first control client's attach). The start goes on as a running daemon
// does, and its terminals come back. It dies after a delay, and as the
// daemon's k-th child appears (each a tmux the start runs).
TEST(OneDaemonPerTmuxServer, ATmuxServerDyingDuringTheStartIsSurvived) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "one"}).status, 0);
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "two"}).status, 0);
  const std::set<std::string> mine = tree_terminals(s);
  ASSERT_EQ(mine.size(), 2u);
  struct Point {
    std::chrono::milliseconds delay;
    std::size_t children;
  };
  std::vector<Point> points;
  for (const auto delay : {0ms, 10ms, 30ms, 60ms, 100ms, 200ms, 300ms, 500ms}) points.push_back({delay, 0});
  for (std::size_t k = 1; k <= 8; ++k) points.push_back({0ms, k});
  for (const auto& point : points) {
    SCOPED_TRACE("tmux killed " + std::to_string(point.delay.count()) + " ms into the start, at its child " +
                 std::to_string(point.children));
    ASSERT_TRUE(s.restart_with({"--no-browser"}, false));
    std::this_thread::sleep_for(point.delay);
    std::set<pid_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen.size() < point.children && std::chrono::steady_clock::now() < deadline && tarn_test::running(s.pid()))
      for (const pid_t c : children_of(s.pid())) seen.insert(c);
    s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "kill-server"});
    ASSERT_TRUE(tarn_test::eventually(
        [&] { return contains(s.log(), "zezov ready") || !tarn_test::running(s.pid()); }, 60s))
        << s.log();
    ASSERT_TRUE(tarn_test::running(s.pid())) << s.log();
    EXPECT_TRUE(tarn_test::eventually([&] { return tree_terminals(s) == mine && tagged(s) == mine; }, 60s))
        << s.log();
    EXPECT_EQ(clients(s).size(), 1u);
  }
}

// A daemon that runs keeps its tmux server, though its claim file is gone
// (a cleaner of /tmp, a user) and it holds no terminal at the moment: the
// server names it, and a daemon of another state directory does not start
// there. Stopped, it leaves the server to whichever starts next.
TEST(OneDaemonPerTmuxServer, ARunningDaemonWhoseClaimFileIsGoneKeepsItsServer) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  for (const auto& t : terminals(s, s.tmux_socket())) ASSERT_FALSE(t.starts_with("surface:")) << t;
  const fs::path claim =
      fs::canonical(s.dir() / "tmux") / ("tmux-" + std::to_string(::getuid())) / (".tarn-claim-" + s.tmux_socket());
  ASSERT_TRUE(fs::remove(claim));
  const fs::path scratch = s.dir() / "scratch";
  const Outcome other = s.start_in_env(server_args(scratch, s.tmux_socket())).finish();
  EXPECT_EQ(other.status, 1) << other.out;
  EXPECT_EQ(other.err, "tarn: tmux server \"" + s.tmux_socket() +
                           "\" is driven by the tarn server of state directory " + real_path(s.state_dir()) +
                           " (pid " + std::to_string(s.pid()) +
                           "); a second tarn server needs a tmux server of its own: give it another --tmux-socket\n");
  auto recorded = [&](const std::string& option) {
    return s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "show-options", "-sv", option}).out;
  };
  EXPECT_EQ(recorded("@tarn_state_dir"), real_path(s.state_dir()) + "\n");
  EXPECT_EQ(s.tarn({"ping"}).status, 0);
  EXPECT_FALSE(fs::exists(scratch / "state.json"));

  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(recorded("@tarn_daemon"), "");
  auto next = s.start_in_env(server_args(scratch, s.tmux_socket()));
  EXPECT_TRUE(tarn_test::eventually(
      [&] { return s.tarn({"--socket", (scratch / "tarn.sock").string(), "ping"}).status == 0; }, 30s))
      << next.out();
  EXPECT_EQ(recorded("@tarn_state_dir"), real_path(scratch) + "\n");
  ::kill(std::atoi(tarn::e2e::slurp(scratch / "tarn.lock").c_str()), SIGTERM);
  EXPECT_EQ(next.finish().status, 0);
}

// A running daemon whose claim file is gone (a cleaner of /tmp, a user) and
// whose tmux server then dies, while a daemon of another state directory
// starts on the same tmux socket some moments later: never do both drive
// the server that comes back. Whichever claims it first has it. A start
// refused says so and exits; a running daemon refused says so in its log
// and to its clients, touches nothing there (closing a workspace of its own
// closes none of the other's terminals), and takes its server back once it
// is free again.
TEST(OneDaemonPerTmuxServer, ARunningDaemonTakesItsClaimAgainBeforeItMakesItsServerAgain) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "one"}).status, 0);
  ASSERT_EQ(s.tarn({"new-workspace", "--name", "two"}).status, 0);
  const fs::path claim =
      fs::canonical(s.dir() / "tmux") / ("tmux-" + std::to_string(::getuid())) / (".tarn-claim-" + s.tmux_socket());
  const fs::path other = s.dir() / "other";
  const std::vector<std::string> at_other{"--socket", (other / "tarn.sock").string()};
  const std::string not_ours = "tmux server \"" + s.tmux_socket() + "\" is not this tarn server's any more";
  auto one_client = [&] { return clients(s).size() == 1; };
  // The daemon has all its terminals on the server, which is its own.
  auto whole = [&] {
    const auto mine = tree_terminals(s);
    return mine.size() == 2 && tagged(s) == mine && one_client() &&
           s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "show-options", "-sv", "@tarn_state_dir"})
                   .out == real_path(s.state_dir()) + "\n";
  };
  int refused = 0, lost = 0;
  for (const auto delay : {0ms, 0ms, 20ms, 100ms, 300ms, 800ms}) {
    SCOPED_TRACE("the other started " + std::to_string(delay.count()) + " ms after the tmux server was killed");
    ASSERT_TRUE(tarn_test::eventually(whole, 60s)) << s.log();
    const std::size_t logged = s.log().size();
    auto said = [&] { return s.log().substr(logged); };
    ASSERT_TRUE(fs::remove(claim));
    s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "kill-server"});
    std::this_thread::sleep_for(delay);
    auto started = s.start_in_env(server_args(other, s.tmux_socket()));
    std::vector<std::string> ping = at_other;
    ping.push_back("ping");
    bool runs = false;
    ASSERT_TRUE(tarn_test::eventually(
        [&] {
          runs = s.tarn(ping).status == 0;
          return runs || contains(started.err(), "tarn: ");
        },
        60s))
        << started.out() << s.log();
    if (!runs) {
      ++refused;
      const Outcome r = started.finish();
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(contains(r.err, "is driven by the tarn server of state directory " + real_path(s.state_dir())))
          << r.err;
      EXPECT_TRUE(tarn_test::eventually(whole, 60s)) << s.log();
      EXPECT_FALSE(contains(said(), not_ours)) << said();
      continue;
    }
    ++lost;
    // The other drives the server; this one says it does not.
    ASSERT_TRUE(tarn_test::eventually([&] { return contains(said(), not_ours); }, 60s)) << said();
    const std::string surface = *tree_terminals(s).begin();
    const Outcome sent = s.tarn({"send", "--surface", surface, "never typed"});
    EXPECT_EQ(sent.status, 1);
    EXPECT_TRUE(contains(sent.err, not_ours)) << sent.err;
    EXPECT_TRUE(contains(s.tarn({"list-notifications"}).out, not_ours));
    std::vector<std::string> made = at_other;
    made.insert(made.end(), {"new-workspace", "--name", "theirs", "--command", "sleep 1000"});
    ASSERT_EQ(s.tarn(made).status, 0);
    const std::set<std::string> theirs = tree_terminals(s, at_other);
    const auto their_panes = terminals(s, s.tmux_socket());
    EXPECT_EQ(tagged(s), theirs);
    // Closed here, and nothing of the other's with it.
    const Outcome closed = s.tarn({"close-workspace", "--workspace", "two"});
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_EQ(terminals(s, s.tmux_socket()), their_panes);
    EXPECT_TRUE(one_client());
    EXPECT_EQ(titles(s, at_other), std::vector<std::string>{"theirs"});
    // The other stops and its server goes: this one takes it back.
    ::kill(std::atoi(tarn::e2e::slurp(other / "tarn.lock").c_str()), SIGTERM);
    EXPECT_EQ(started.finish().status, 0);
    s.run_in_env({"/usr/bin/env", "tmux", "-L", s.tmux_socket(), "kill-server"});
    fs::remove_all(other);
    ASSERT_TRUE(tarn_test::eventually([&] { return tree_terminals(s).size() == 1 && tagged(s) == tree_terminals(s); },
                                      60s))
        << s.log();
    ASSERT_EQ(s.tarn({"new-workspace", "--name", "two"}).status, 0);
  }
  std::cout << "the other was refused " << refused << " times and drove the server " << lost << " times\n";
}

// A running daemon put off its tmux server takes it back while a daemon of
// another state directory starts on it, the claim file gone again: the two
// decide once, and never both drive the server (see take_back.hpp). The
// first goes on from at once to half a second after the second starts.
TEST(OneDaemonPerTmuxServer, ADaemonTakingItsServerBackAndOneStartingThereNeverBothDriveIt) {
  using namespace std::chrono_literals;
  tarn::e2e::take_back::sweep_a_start_across_a_take_back({0ms, 20ms, 50ms, 100ms, 250ms, 500ms});
}

// A daemon and one of another state directory started at once on a tmux
// server holding the first's terminals: the first runs, whichever claims the
// server first, and the other is refused naming the first's directory.
TEST(OneDaemonPerTmuxServer, OfTwoStartedAtOnceOnItTheOneWhoseTerminalsItHoldsRuns) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  const Mine mine = make_mine(s);
  EXPECT_EQ(s.stop(), 0);
  const fs::path scratch = s.dir() / "scratch";
  const fs::path socket = s.state_dir() / "tarn.sock";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto first = s.start_in_env(server_args(s.state_dir(), s.tmux_socket()));
    auto second = s.start_in_env(server_args(scratch, s.tmux_socket()));
    const Outcome refused = second.finish();
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(contains(refused.err, "state directory " + real_path(s.state_dir()))) << refused.err;
    ASSERT_TRUE(tarn_test::eventually([&] { return s.tarn({"ping"}).status == 0; }, 30s))
        << first.out() << first.err();
    EXPECT_EQ(titles(s), std::vector<std::string>{"mine"});
    EXPECT_EQ(terminals(s, s.tmux_socket()), mine.terminals);
    ::kill(std::atoi(tarn::e2e::slurp(s.state_dir() / "tarn.lock").c_str()), SIGTERM);
    EXPECT_EQ(first.finish().status, 0);
  }
  EXPECT_FALSE(fs::exists(scratch / "state.json"));
}

// Two daemons of two state directories started at once on one new tmux
// server: one drives it, the other fails naming the first's directory.
TEST(OneDaemonPerTmuxServer, OfTwoStartedAtOnceOneRuns) {
  Server s;
  ASSERT_TRUE(s.ready()) << s.log();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string shared = s.tmux_socket() + "-race" + std::to_string(round);
    const fs::path dirs[2] = {s.dir() / ("race" + std::to_string(round) + "a"),
                              s.dir() / ("race" + std::to_string(round) + "b")};
    auto first = s.start_in_env(server_args(dirs[0], shared));
    auto second = s.start_in_env(server_args(dirs[1], shared));
    auto answers = [&](const fs::path& dir) {
      return s.tarn({"--socket", (dir / "tarn.sock").string(), "ping"}).status == 0;
    };
    int winner = -1;
    ASSERT_TRUE(tarn_test::eventually(
        [&] {
          for (int i : {0, 1})
            if (answers(dirs[i])) winner = i;
          return winner >= 0;
        },
        30s));
    const fs::path& won = dirs[winner];
    const fs::path& lost = dirs[1 - winner];
    Outcome out[2];
    out[1 - winner] = (winner == 0 ? second : first).finish();
    EXPECT_EQ(out[1 - winner].status, 1) << out[1 - winner].out;
    EXPECT_TRUE(contains(out[1 - winner].err, "is driven by the tarn server of state directory " + real_path(won)))
        << out[1 - winner].err;
    EXPECT_FALSE(answers(lost));
    ::kill(std::atoi(tarn::e2e::slurp(won / "tarn.lock").c_str()), SIGTERM);
    out[winner] = (winner == 0 ? first : second).finish();
    EXPECT_EQ(out[winner].status, 0) << out[winner].out;
    s.run_in_env({"/usr/bin/env", "tmux", "-L", shared, "kill-server"});
  }
}

// A daemon run by a user who cannot look into every process (here into a
// process of root's, as `tmux -C attach | sudo tee log` has it): a control
// client the user started is not the daemon's to end, whoever reads it.
class AsAnotherUser {
 public:
  static constexpr uid_t kUid = 65534;

  AsAnotherUser() {
    std::string tmpl = (fs::temp_directory_path() / "tarn-e2e-user-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    tarn_test::end_at_exit(dir_);
    for (const char* sub : {"home", "tmux", "state"}) fs::create_directories(dir_ / sub);
    for (const auto& p : fs::recursive_directory_iterator(dir_)) (void)::chown(p.path().c_str(), kUid, kUid);
    (void)::chown(dir_.c_str(), kUid, kUid);
    env_ = {"HOME=" + (dir_ / "home").string(), "TMUX_TMPDIR=" + (dir_ / "tmux").string(),
            "TARN_STATE_DIR=" + (dir_ / "state").string(), "SHELL=/bin/sh", "TMPDIR=" + dir_.string(),
            std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  }
  ~AsAnotherUser() {
    stop_daemon();
    if (dir_.empty()) return;
    run({"tmux", "-L", socket_, "kill-server"});
    tarn_test::end_processes_with_env("TMUX_TMPDIR=" + (dir_ / "tmux").string());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }

  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUid),
                               "--regid=" + std::to_string(kUid), "--clear-groups", "--"});
    return argv;
  }
  pid_t start(std::vector<std::string> argv, const std::string& in, const std::string& out) const {
    return tarn::e2e::spawn(as_user(std::move(argv)), env_, in, out, out);
  }
  Outcome run(std::vector<std::string> argv) const {
    const std::string out = (dir_ / "run.out").string();
    Outcome r;
    r.status = tarn::e2e::wait_exit(start(std::move(argv), "/dev/null", out), 30s);
    r.out = tarn::e2e::slurp(out);
    return r;
  }

  bool start_daemon() {
    log_ = (dir_ / ("server" + std::to_string(starts_++) + ".log")).string();
    daemon_ = start({TARN_EXE, "server", "--no-browser", "--tmux-socket", socket_, "--ws-addr",
                     "127.0.0.1:" + std::to_string(tarn::e2e::free_port())},
                    "/dev/null", log_);
    return tarn_test::eventually([&] { return contains(tarn::e2e::slurp(log_), "zezov ready"); }, 60s);
  }
  int stop_daemon() {
    if (daemon_ <= 0) return -1;
    ::kill(daemon_, SIGTERM);
    return tarn::e2e::wait_exit(std::exchange(daemon_, -1), 30s);
  }
  std::string log() const { return tarn::e2e::slurp(log_); }

 private:
  fs::path dir_;
  std::string socket_ = "tarn-user-" + std::to_string(::getpid());
  std::vector<std::string> env_;
  std::string log_;
  int starts_ = 0;
  pid_t daemon_ = -1;
};

TEST(ControlClients, AUsersOwnClientSurvivesADaemonThatCannotSeeWhoReadsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  AsAnotherUser user;
  ASSERT_FALSE(user.dir().empty());
  const Outcome version = user.run({TARN_EXE, "--version"});
  if (version.status != 0) GTEST_SKIP() << "the built tarn cannot run as uid 65534 here: " << version.out;
  ASSERT_TRUE(user.start_daemon()) << user.log();

  // The user's own control client: its input held open by the test, its
  // output read by the test, a process of root's.
  const std::string in = (user.dir() / "client.in").string(), out = (user.dir() / "client.out").string();
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  const int writer = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
  const int reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_GE(reader, 0);
  const pid_t client = user.start({"tmux", "-L", user.socket(), "-C", "attach", "-t", "tarn"}, in, out);
  auto attached = [&] {
    return contains(user.run({"tmux", "-L", user.socket(), "list-clients", "-F", "#{client_pid}"}).out,
                    std::to_string(client) + "\n");
  };
  ASSERT_TRUE(tarn_test::eventually(attached));

  // Each start of the daemon looks for control clients to end.
  for (int restart = 0; restart < 2; ++restart) {
    EXPECT_EQ(user.stop_daemon(), 0) << user.log();
    ASSERT_TRUE(user.start_daemon()) << user.log();
    EXPECT_TRUE(tarn_test::running(client)) << user.log();
    EXPECT_TRUE(attached());
    EXPECT_FALSE(contains(user.log(), "ended a control client")) << user.log();
  }
  ::kill(client, SIGKILL);
  tarn::e2e::wait_exit(client, 10s);
  ::close(writer);
  ::close(reader);
}

}  // namespace
