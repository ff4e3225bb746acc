#pragma once
// A running daemon taking its tmux server back while a daemon of another
// state directory starts on it. Run by the end-to-end tests and by the
// sanitizer build's fault tests, whose slower daemons meet at other points
// of the sweep.

#include "e2e_util.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::e2e::take_back {

namespace fs = std::filesystem;

// What the tmux server holds, seen from outside: its control clients, the
// surface tag of each of its windows and the state directory recorded as
// its driver's.
struct Held {
  std::size_t clients = 0;
  std::multiset<std::string> tagged;
  std::string recorded;
};

inline Held held(const Server& s) {
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "tmux", "-L", s.tmux_socket()});
    return lines(s.run_in_env(std::move(args)).out);
  };
  Held h;
  h.clients = tmux({"list-clients", "-F", "#{client_pid}"}).size();
  for (const auto& tag : tmux({"list-windows", "-a", "-F", "#{@tarn_surface}"}))
    if (!tag.empty()) h.tagged.insert(tag);
  const auto recorded = tmux({"show-options", "-sv", "@tarn_state_dir"});
  if (!recorded.empty()) h.recorded = recorded.front();
  return h;
}

inline std::string describe(const Held& h) {
  std::string out = std::to_string(h.clients) + " client(s), recorded '" + h.recorded + "', tags:";
  for (const auto& t : h.tagged) out += " " + t;
  return out;
}

// The terminals of a daemon's tree (the one at `socket`, else the fixture's).
inline std::multiset<std::string> tree_terminals(const Server& s, const std::vector<std::string>& socket = {}) {
  std::vector<std::string> args = socket;
  args.insert(args.end(), {"--json", "tree"});
  const nlohmann::json tree = nlohmann::json::parse(s.tarn(args).out, nullptr, false);
  std::multiset<std::string> out;
  if (tree.is_object())
    for (const auto& ws : tree["workspaces"])
      for (const auto& pane : ws["panes"])
        for (const auto& sf : pane["surfaces"])
          if (sf.value("kind", "") == "terminal") out.insert(sf.value("id", ""));
  return out;
}

// Waits until a daemon refused its server has just begun another round of
// tries at its claim: it tries every 20 ms for three seconds after each
// pause (reclaim_server), opening the claim file each time, so an open after
// a quiet spell starts some three seconds of tries. False when none is seen.
inline bool tries_begin(const fs::path& claim) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  bool begun = false;
  if (::inotify_add_watch(fd, claim.c_str(), IN_OPEN) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto last = std::chrono::steady_clock::now();
    while (!begun && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      if (::read(fd, buf, sizeof buf) <= 0) continue;
      const auto now = std::chrono::steady_clock::now();
      begun = now - last >= 150ms;
      last = now;
    }
  }
  ::close(fd);
  return begun;
}

// Daemon a (the fixture, three terminals) is put off its tmux server as a
// running daemon may be: its claim file removed, the server killed and a
// daemon of another state directory, b, started at once, which takes the
// server. Then, at each delay, a takes its server back while b starts
// again: b stops as a's tries at its claim begin, and the server it drove
// is killed as b shuts down; a takes the claim b lets go of, and is held
// still (SIGSTOP) right there; the claim file is removed, b starts again,
// and a goes on that long after. Exactly one of them drives the server
// that comes back, with its own terminals alone; the other stays off it.
// When b is the one, its user closing b's workspace closes nothing of a's.
inline void sweep_a_start_across_a_take_back(const std::vector<std::chrono::milliseconds>& delays) {
  Server a;
  ASSERT_TRUE(a.ready()) << a.log();
  for (const char* name : {"one", "two", "three"})
    ASSERT_EQ(a.tarn({"new-workspace", "--name", name, "--command", "sleep 1000"}).status, 0);
  const auto mine = tree_terminals(a);
  ASSERT_EQ(mine.size(), 3u);
  const fs::path claim =
      fs::canonical(a.dir() / "tmux") / ("tmux-" + std::to_string(::getuid())) / (".tarn-claim-" + a.tmux_socket());
  const fs::path other = a.dir() / "other";
  fs::create_directories(other);
  const std::string a_dir = fs::canonical(a.state_dir()).string(), b_dir = fs::canonical(other).string();
  const std::vector<std::string> at_b{"--socket", (other / "tarn.sock").string()};
  auto at_b_do = [&](std::vector<std::string> args) {
    args.insert(args.begin(), at_b.begin(), at_b.end());
    return a.tarn(std::move(args));
  };

  std::optional<Server::Background> b;
  // Both daemons' logs, for a failure.
  auto logs = [&] { return "a's log:\n" + a.log() + (b ? "b's log:\n" + b->out() + b->err() : std::string()); };
  auto start = [&] {
    return a.start_in_env({TARN_EXE, "server", "--no-browser", "--state-dir", other.string(), "--tmux-socket",
                           a.tmux_socket(), "--ws-addr", "127.0.0.1:" + std::to_string(free_port())});
  };
  // b, started (or `started`); true once it answers, false once it has
  // ended (`refusal`: what it said).
  auto start_b = [&](std::string& refusal, std::optional<Server::Background> started = std::nullopt) {
    if (started)
      b.emplace(std::move(*started));
    else
      b.emplace(start());
    bool runs = false;
    EXPECT_TRUE(tarn_test::eventually(
        [&] {
          runs = at_b_do({"ping"}).status == 0;
          return runs || contains(b->err(), "tarn: ");
        },
        60s))
        << b->err();
    if (runs) return true;
    const Outcome out = b->finish();
    b.reset();
    EXPECT_EQ(out.status, 1) << out.err;
    refusal = out.err;
    return false;
  };
  // Stops b; `stopping` runs once b has stopped supervising its server.
  auto stop_b = [&](const std::function<void()>& stopping = {}) {
    ::kill(std::atoi(slurp(other / "tarn.lock").c_str()), SIGTERM);
    if (stopping) {
      EXPECT_TRUE(tarn_test::eventually([&] { return contains(b->out() + b->err(), "shutting down"); }, 60s)) << logs();
      stopping();
    }
    EXPECT_EQ(b->finish().status, 0);
    b.reset();
  };
  auto kill_tmux = [&] { a.run_in_env({"/usr/bin/env", "tmux", "-L", a.tmux_socket(), "kill-server"}); };

  // Exactly one daemon drives the server, and it holds that one's terminals
  // alone; a's tree keeps its terminals either way.
  Held seen;
  auto drives = [&](const std::string& dir, const std::multiset<std::string>& terminals) {
    seen = held(a);
    return seen.clients == 1 && seen.recorded == dir && seen.tagged == terminals && tree_terminals(a) == mine;
  };
  auto a_drives = [&] { return drives(a_dir, mine); };
  auto b_drives = [&] { return drives(b_dir, tree_terminals(a, at_b)); };

  // a is put off its server; b then holds a terminal of its own, whose
  // surface id is one of a's too (each tree numbers them from 1).
  auto put_off = [&] {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::error_code ec;
      fs::remove(claim, ec);
      kill_tmux();
      std::string refusal;
      if (!start_b(refusal)) {
        ASSERT_TRUE(tarn_test::eventually(a_drives, 60s)) << describe(seen) << "\n" << logs();
        continue;
      }
      if (tree_terminals(a, at_b).empty()) {
        ASSERT_EQ(at_b_do({"new-workspace", "--name", "theirs", "--command", "sleep 1000"}).status, 0);
      }
      ASSERT_TRUE(tarn_test::eventually(b_drives, 60s)) << describe(seen) << "\n" << logs();
      return;
    }
    FAIL() << "a took its server back before b five times running";
  };

  int a_kept = 0, b_kept = 0;
  const std::string a_claims = std::to_string(a.pid()) + "\n";
  for (const auto delay : delays) {
    SCOPED_TRACE("a went on " + std::to_string(delay.count()) + " ms after b started again");
    if (!b) put_off();
    ASSERT_TRUE(b) << logs();
    if (!tries_begin(claim)) std::cout << "a was not seen trying its claim again\n";
    stop_b(kill_tmux);
    const bool held_still = tarn_test::eventually([&] { return slurp(claim).starts_with(a_claims); }, 10s) && a.pause();
    if (!held_still) std::cout << "a was not seen taking the claim b let go of\n";
    std::error_code ec;
    fs::remove(claim, ec);
    auto started = start();
    std::this_thread::sleep_for(delay);
    if (held_still) a.resume();
    std::string refusal;
    if (start_b(refusal, std::move(started))) {
      ++b_kept;
      ASSERT_TRUE(tarn_test::eventually(b_drives, 60s)) << describe(seen) << "\n" << logs();
      // What b's user does reaches only b's terminals.
      const Outcome closed = at_b_do({"close-workspace", "--workspace", "theirs"});
      EXPECT_EQ(closed.status, 0) << closed.err;
      EXPECT_TRUE(tarn_test::eventually(b_drives, 60s)) << describe(seen) << "\n" << logs();
      EXPECT_EQ(tree_terminals(a), mine);
      ASSERT_EQ(at_b_do({"new-workspace", "--name", "theirs", "--command", "sleep 1000"}).status, 0);
      ASSERT_TRUE(tarn_test::eventually(b_drives, 60s)) << describe(seen) << "\n" << logs();
    } else {
      ++a_kept;
      EXPECT_TRUE(contains(refusal, "is driven by the tarn server of state directory " + a_dir)) << refusal;
      ASSERT_TRUE(tarn_test::eventually(a_drives, 60s)) << describe(seen) << "\n" << logs();
    }
  }
  if (b) stop_b();
  std::cout << "a kept its server " << a_kept << " times, b took it " << b_kept << " times\n";
}

}  // namespace tarn::e2e::take_back
