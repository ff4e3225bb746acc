// Moving a page and reading it, against the least the same Chromium needs
// for it, in one run:
//   - a snapshot right after goto: browser.goto then browser.snapshot over
//     the control socket, against Page.navigate, the new document's
//     DOMContentLoaded and the snapshot evaluation sent straight to a page
//     of the same Chromium;
//   - goto alone on that large page: browser.goto, against Page.navigate
//     and the new document's DOMContentLoaded (a goto answers once its
//     document is parsed: a wait for the load would hide what comes after);
//   - goto then a wait for the load: browser.goto then browser.wait
//     --load-state load, against Page.navigate and the new document's load
//     event;
//   - the command line's snapshot of a page of 2,808 elements (`tarn
//     browser S snapshot`, a process of its own, printing the outline)
//     against the same request over the socket.
// The daemon runs in this process with the Chromium engine, the pages come
// from a loopback server. Rounds alternate between the two sides so load
// changes fall on both alike. Prints medians and their ratios.

#include "bench_util.hpp"
#include "browser_daemon.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_browser/engine.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/browser/backend.hpp"
#include "tarn_core/daemon/daemon.hpp"
#include "tarn_proto/browser_js.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using tarn_bench::run_wait;
using tarn_bench::median;
using tarn_bench::ControlClient;

using namespace tarn_core;
namespace js = tarn_proto::browser_js;
namespace cdp = tarn_browser::cdp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;     // the first is a warm-up and not counted
constexpr int kPerRound = 8;   // operations of each kind per side and round
constexpr int kElements = 2808;

std::filesystem::path g_dir;

std::string tmux_socket() { return "tarn-bench-nav-" + std::to_string(getpid()); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "navigation_bench: %s\n", what.c_str());
  run_wait({"tmux", "-L", tmux_socket(), "kill-server"});
  std::exit(1);
}

// A page target of the reference's own, its events on a channel of ours.
struct RawPage {
  cdp::CdpConnection conn;
  std::string session;
  async::Receiver<cdp::CdpEvent> events;
};

}  // namespace

int main() {
  g_dir = std::filesystem::temp_directory_path() / ("tarn-nav-bench-" + std::to_string(getpid()));
  tarn_bench::make_home(g_dir);

  tarn_test::HttpServer http;
  http.page("/big", tarn_bench::big_page(kElements));
  http.page("/small", "<!doctype html><title>small</title><p>small page</p>");

  async::Runtime rt(4);
  const auto bd = tarn_bench::start_browser_daemon(rt, g_dir, tmux_socket(), die);
  const auto& config = bd.config;
  const tarn_browser::ChromiumEngine manager = *bd.backend;

  ControlClient control(config.socket_path(), die);
  control.call("workspace.new", {{"name", "bench"}});
  const std::string surface = control.call("pane.split", {{"type", "browser"}, {"url", http.url("/small")}})["surface"];

  // The reference's page.
  auto conn = *manager.connection();
  auto raw_call = [&](const std::string& method, json params, std::optional<std::string> session) {
    auto r = rt.block_on(conn.call(method, std::move(params), std::move(session)));
    if (!r) die(method + ": " + r.error().display());
    return *r;
  };
  const std::string target = raw_call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}, {})["targetId"];
  const std::string session = raw_call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, {})["sessionId"];
  auto [events_tx, events_rx] = async::unbounded_channel<cdp::CdpEvent>();
  conn.register_session(session, events_tx);
  RawPage raw{conn, session, std::move(events_rx)};
  raw_call("Page.enable", json::object(), session);
  raw_call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, session);
  // Navigates and waits for the lifecycle event `name` of the new document.
  auto raw_navigate = [&](const std::string& url, const char* name) {
    const json nav = raw_call("Page.navigate", {{"url", url}}, session);
    const std::string loader = nav.value("loaderId", "");
    for (;;) {
      auto ev = rt.block_on(async::timeout(std::chrono::seconds(30), raw.events.recv()));
      if (!ev || !*ev) die("no " + std::string(name) + " for " + url);
      const auto& e = **ev;
      if (e.method == "Page.lifecycleEvent" && e.params.value("name", "") == name &&
          e.params.value("loaderId", "") == loader)
        return;
    }
  };
  auto raw_snapshot = [&] {
    return raw_call("Runtime.evaluate",
                    {{"expression", js::snapshot_expr(false)}, {"returnByValue", true}, {"awaitPromise", true}},
                    session);
  };

  const std::string socket = config.socket_path().string();
  int serial = 0;
  auto fresh = [&](const char* path) { return http.url(path) + "?n=" + std::to_string(++serial); };

  struct Op {
    const char* row;
    const char* reference;
    std::function<void()> tarn, ref;
    std::function<void()> before;  // untimed, before each operation of either side
    std::vector<double> tarn_us, ref_us;
  };
  std::vector<Op> ops;
  ops.push_back({"snapshot right after goto (page of 2,808 elements)",
                 "Page.navigate, DOMContentLoaded, snapshot evaluation, sent directly",
                 [&] {
                   control.call("browser.goto", {{"surface", surface}, {"url", fresh("/big")}});
                   control.call("browser.snapshot", {{"surface", surface}});
                 },
                 [&] {
                   raw_navigate(fresh("/big"), "DOMContentLoaded");
                   (void)raw_snapshot();
                 },
                 nullptr});
  ops.push_back({"goto alone (page of 2,808 elements)",
                 "Page.navigate and the new document's DOMContentLoaded, directly",
                 [&] { control.call("browser.goto", {{"surface", surface}, {"url", fresh("/big")}}); },
                 [&] { raw_navigate(fresh("/big"), "DOMContentLoaded"); }, nullptr});
  ops.push_back({"goto then wait for the load event",
                 "Page.navigate and the new document's load event, directly",
                 [&] {
                   control.call("browser.goto", {{"surface", surface}, {"url", fresh("/small")}});
                   control.call("browser.wait", {{"surface", surface}, {"load_state", "load"}, {"timeout_ms", 30000}});
                 },
                 [&] { raw_navigate(fresh("/small"), "load"); }, nullptr});
  ops.push_back({"snapshot of 2,808 elements from the command line",
                 "the same request over the socket",
                 [&] {
                   if (run_wait({TARN_EXE, "--socket", socket, "browser", surface, "snapshot"}, true) != 0)
                     die("tarn browser snapshot failed");
                 },
                 [&] { control.call("browser.snapshot", {{"surface", surface}}); },
                 [&] {
                   // Both read the same, loaded page.
                   static bool loaded = false;
                   if (loaded) return;
                   control.call("browser.goto", {{"surface", surface}, {"url", http.url("/big")}});
                   control.call("browser.wait", {{"surface", surface}, {"load_state", "load"}, {"timeout_ms", 30000}});
                   loaded = true;
                 }});

  for (int round = 0; round < kRounds; ++round) {
    for (auto& op : ops) {
      for (bool ours : {round % 2 == 0, round % 2 != 0}) {
        for (int i = 0; i < kPerRound; ++i) {
          if (op.before) op.before();
          const auto t0 = Clock::now();
          (ours ? op.tarn : op.ref)();
          const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
          if (round > 0) (ours ? op.tarn_us : op.ref_us).push_back(us);
        }
      }
    }
  }

  for (const auto& op : ops) {
    const double t = median(op.tarn_us), r = median(op.ref_us);
    std::printf("%-52s %8.1f ms vs %8.1f ms (%.2fx, %+.1f ms)\n", op.row, t / 1000, r / 1000, t / r, (t - r) / 1000);
    std::printf("row|%s, median|%.1f ms|%.1f ms (%s)|%.2fx (%+.1f ms)\n", op.row, t / 1000, r / 1000, op.reference,
                t / r, (t - r) / 1000);
  }

  rt.block_on(manager.shutdown());
  run_wait({"tmux", "-L", tmux_socket(), "kill-server"});
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  std::fflush(stdout);
  std::_Exit(0);  // the daemon's tasks are not torn down one by one
}
