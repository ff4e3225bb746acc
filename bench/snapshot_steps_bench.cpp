// A snapshot of a page of 2,000 elements through the browser methods over
// page steps (the road of pages inside the desktop app: the wrapped script,
// its JSON text, the daemon's reading of it) against a raw Runtime.evaluate
// of the same snapshot script on the same Chromium page, in one run. The
// steps go to the page over the DevTools connection, as the app-playing test
// client runs them. Rounds alternate between the two so load changes fall on
// both alike. Prints the medians and their ratio; goal <= 1.15x.

#include "bench_util.hpp"
#include "app_browser/devtools_steps.hpp"
#include "tarn_browser/engine.hpp"
#include "tarn_core/app_browser/methods.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_proto/browser_js.hpp"
#include "tarn_test/http_server.hpp"

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using tarn_bench::median;

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace js = tarn_proto::browser_js;

constexpr int kRounds = 7;     // the first is a warm-up and not counted
constexpr int kPerRound = 10;  // snapshots of each kind per side and round
constexpr int kCards = 250;    // 8 elements each

// 250 cards of 8 elements: heading, text, link, label, field, checkbox,
// button, and the card itself.
std::string page() {
  std::string body = "<!doctype html><title>two thousand</title><body>";
  for (int i = 0; i < kCards; ++i) {
    const std::string n = std::to_string(i);
    body += "<div class=card><h3>Card " + n + "</h3><p>Some words about card " + n + "</p><a href=\"#c" + n +
            "\">Open " + n + "</a><label for=f" + n + ">Field " + n + "</label><input id=f" + n + " value=\"v" + n +
            "\"><input type=checkbox" + (i % 2 ? " checked" : "") + "><button>Go " + n + "</button></div>";
  }
  return body + "</body>";
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "snapshot_steps_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  // A new directory of our own: a name another user planted cannot take Chromium's profile.
  std::string name = (std::filesystem::temp_directory_path() / "tarn-snapshot-bench-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) die("mkdtemp " + name);
  const std::filesystem::path dir = name;
  setenv("HOME", dir.c_str(), 1);

  tarn_core::async::Runtime rt(4);
  tarn_test::HttpServer http;
  http.page("/cards", page());

  auto config = tarn_browser::chromium::BrowserConfig::defaults();
  config.user_data_dir = dir / "chromium";
  auto launched = rt.block_on(tarn_browser::ChromiumEngine::launch(config));
  if (!launched) die("chromium: " + launched.error().full());
  const tarn_browser::ChromiumEngine manager = std::move(*launched);
  auto conn = *manager.connection();
  auto raw = [&](const std::string& method, json params, std::optional<std::string> session) {
    auto r = rt.block_on(conn.call(method, std::move(params), std::move(session)));
    if (!r) die(method + ": " + r.error().display());
    return *r;
  };
  const json target = raw("Target.createTarget", {{"url", "about:blank"}}, std::nullopt);
  const std::string session =
      raw("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, std::nullopt)["sessionId"];

  tarn_browser::testing::DevToolsSteps steps(conn, session);
  auto method = [&](const std::string& name, json params) {
    auto r = rt.block_on(tarn_core::app_browser::handle_rpc(steps, "surface:1", name, std::move(params)));
    if (!r) die(name + ": " + r.error().message);
    return *r;
  };
  method("browser.goto", {{"url", http.url("/cards")}});
  method("browser.wait", {{"selector", "button"}, {"load_state", "load"}, {"timeout_ms", 20000}});
  const json count = method("browser.eval", {{"script", "document.querySelectorAll('body *').length"}});
  if (count["value"] != 8 * kCards) die("the page has " + count["value"].dump() + " elements");

  const std::string script = js::snapshot_expr(false);
  std::size_t ours_refs = 0, ref_refs = 0;
  std::vector<double> ours_ms, ref_ms;
  for (int round = 0; round < kRounds; ++round) {
    for (bool ours : {round % 2 == 0, round % 2 != 0}) {
      for (int i = 0; i < kPerRound; ++i) {
        const auto t0 = Clock::now();
        if (ours) {
          ours_refs = method("browser.snapshot", json::object())["refs"].size();
        } else {
          const json r = raw("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}}, session);
          ref_refs = r["result"]["value"]["refs"].size();
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (round > 0) (ours ? ours_ms : ref_ms).push_back(ms);
      }
    }
  }
  if (ours_refs != ref_refs || ours_refs < static_cast<std::size_t>(7 * kCards))
    die("the two snapshots differ: " + std::to_string(ours_refs) + " and " + std::to_string(ref_refs) + " refs");

  const double t = median(ours_ms), r = median(ref_ms);
  std::printf("%-52s %8.1f ms vs %8.1f ms raw Runtime.evaluate (%.2fx; goal <= 1.15x)\n",
              "snapshot of 2,000 elements, browser methods over steps", t, r, t / r);
  // "row|what|tarn|reference|ratio" lines are gathered into one table by bench/run.
  std::printf("row|snapshot of 2,000 elements, browser methods over page steps, median|%.1f ms|%.1f ms (raw Runtime.evaluate of the same script)|%.2fx\n",
              t, r, t / r);

  rt.block_on(manager.shutdown());
  std::filesystem::remove_all(dir);
  return 0;
}
