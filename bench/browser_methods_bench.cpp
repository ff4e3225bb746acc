// Browser requests through the control socket against the same DevTools
// command sequences sent straight to the same Chromium page, in one run:
//   - click by element reference: browser.click against the geometry
//     evaluation and the three mouse events;
//   - snapshot: browser.snapshot against the snapshot evaluation;
//   - typing 50 characters: browser.type against the focus evaluation and
//     the 100 key events;
//   - eval of an expression, and of statements: browser.eval against one
//     Runtime.evaluate of the same script.
// The daemon runs in this process with the Chromium engine; the requests
// travel as JSON lines over one Unix-socket connection, the way `tarn rpc`
// sends them. The reference sends its commands on the engine's own DevTools
// connection (the only one Chromium has), on the surface's page session.
// Rounds alternate between the two so load changes fall on both alike.
// Prints the median of each; goal <= 1.25x.

#include "bench_util.hpp"
#include "browser_daemon.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_browser/engine.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/daemon/daemon.hpp"
#include "tarn_proto/browser_js.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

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
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;        // the first is a warm-up and not counted
constexpr int kPerRound = 20;     // operations of each kind per side and round
const std::string kText(50, 'x');

std::filesystem::path g_dir;

std::string tmux_socket() { return "tarn-bench-browser-" + std::to_string(getpid()); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "browser_methods_bench: %s\n", what.c_str());
  run_wait({"tmux", "-L", tmux_socket(), "kill-server"});
  std::exit(1);
}

}  // namespace

int main() {
  g_dir = std::filesystem::temp_directory_path() / ("tarn-browser-bench-" + std::to_string(getpid()));
  tarn_bench::make_home(g_dir);

  async::Runtime rt(4);
  const auto bd = tarn_bench::start_browser_daemon(rt, g_dir, tmux_socket(), die);
  const auto& config = bd.config;
  const tarn_browser::ChromiumEngine manager = *bd.backend;

  ControlClient control(config.socket_path(), die);
  control.call("workspace.new", {{"name", "bench"}});
  // An address holds no blanks, and its '#' starts a fragment.
  std::string page = std::string("data:text/html,") + tarn_bench::kMethodsPage;
  for (auto at = page.find_first_of(" #"); at != std::string::npos; at = page.find_first_of(" #", at))
    page.replace(at, 1, page[at] == ' ' ? "%20" : "%23");
  const std::string surface = control.call("pane.split", {{"type", "browser"}, {"url", page}})["surface"];
  control.call("browser.wait", {{"surface", surface}, {"selector", "a"}, {"load_state", "load"}, {"timeout_ms", 20000}});
  const json snap = control.call("browser.snapshot", {{"surface", surface}, {"interactive", true}});
  std::string ref;
  for (const auto& r : snap["refs"])
    if (r.value("name", "") == "Go") ref = r["ref"];
  if (ref.empty()) die("no reference for the button");

  auto shown = rt.block_on(manager.page_session(surface));
  if (!shown) die("no page session for " + surface);
  const std::string session = *shown;
  auto conn = *manager.connection();
  auto raw = [&](const std::string& method, json params) {
    auto r = rt.block_on(conn.call(method, std::move(params), session));
    if (!r) die(method + ": " + r.error().display());
    return *r;
  };
  auto evaluate = [&](std::string expression) {
    return raw("Runtime.evaluate", {{"expression", std::move(expression)}, {"returnByValue", true},
                                    {"awaitPromise", true}, {"userGesture", true}})["result"]["value"];
  };
  const std::string selector = js::target_selector(ref);

  struct Op {
    const char* row;
    std::function<void()> tarn, reference;
    std::vector<double> tarn_us, ref_us;
  };
  std::vector<Op> ops;
  ops.push_back({"browser request: click by element reference",
                 [&] { control.call("browser.click", {{"surface", surface}, {"target", ref}}); },
                 [&] {
                   json g = evaluate(js::geometry_expr(selector));
                   const double x = g["x"], y = g["y"];
                   auto mouse = [&](const char* type, const char* button, int clicks, int buttons) {
                     raw("Input.dispatchMouseEvent", {{"type", type}, {"x", x}, {"y", y}, {"button", button},
                                                      {"clickCount", clicks}, {"buttons", buttons}, {"modifiers", 0}});
                   };
                   mouse("mouseMoved", "none", 0, 0);
                   mouse("mousePressed", "left", 1, 1);
                   mouse("mouseReleased", "left", 1, 0);
                 }});
  ops.push_back({"browser request: snapshot",
                 [&] { control.call("browser.snapshot", {{"surface", surface}}); },
                 [&] { (void)evaluate(js::snapshot_expr(false)); }});
  // The caller's script is run, measured and sent by the page's evaluator:
  // one DevTools call, as the reference's.
  const std::string expression = "document.querySelectorAll('a').length";
  const std::string statements = "var links = document.querySelectorAll('a'); links.length";
  ops.push_back({"browser request: eval of an expression",
                 [&] { control.call("browser.eval", {{"surface", surface}, {"script", expression}}); },
                 [&] { (void)evaluate(expression); }});
  ops.push_back({"browser request: eval of statements",
                 [&] { control.call("browser.eval", {{"surface", surface}, {"script", statements}}); },
                 [&] { (void)evaluate(statements); }});
  ops.push_back({"browser request: type 50 characters",
                 [&] { control.call("browser.type", {{"surface", surface}, {"target", "#q"}, {"text", kText}}); },
                 [&] {
                   (void)evaluate(js::focus_expr("#q"));
                   for (char c : kText) {
                     const std::string t(1, c);
                     json key = {{"key", t}, {"code", "KeyX"}, {"windowsVirtualKeyCode", 88},
                                 {"nativeVirtualKeyCode", 88}, {"modifiers", 0}};
                     json down = key;
                     down["type"] = "keyDown";
                     down["text"] = t;
                     down["unmodifiedText"] = t;
                     raw("Input.dispatchKeyEvent", std::move(down));
                     key["type"] = "keyUp";
                     raw("Input.dispatchKeyEvent", std::move(key));
                   }
                 }});

  for (int round = 0; round < kRounds; ++round) {
    for (auto& op : ops) {
      for (bool ours : {round % 2 == 0, round % 2 != 0}) {
        for (int i = 0; i < kPerRound; ++i) {
          const auto t0 = Clock::now();
          (ours ? op.tarn : op.reference)();
          const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
          if (round > 0) (ours ? op.tarn_us : op.ref_us).push_back(us);
        }
        // Typing fills the field; keep it short so every round types alike.
        if (op.row == ops.back().row) control.call("browser.fill", {{"surface", surface}, {"target", "#q"}});
      }
    }
  }

  for (const auto& op : ops) {
    const double t = median(op.tarn_us), r = median(op.ref_us);
    std::printf("%-46s %8.0f us vs %8.0f us raw DevTools (%.2fx; goal <= 1.25x)\n", op.row, t, r, t / r);
    std::printf("row|%s, median|%.0f us|%.0f us (same DevTools commands, sent directly)|%.2fx\n", op.row, t, r, t / r);
  }

  rt.block_on(manager.shutdown());
  run_wait({"tmux", "-L", tmux_socket(), "kill-server"});
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  std::fflush(stdout);
  std::_Exit(0);  // the daemon's tasks are not torn down one by one
}
