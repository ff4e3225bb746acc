// The life of browser pages under `tarn server` with a real headless
// Chromium: pages closed as soon as they open, renderers killed, Chromium
// killed under watched pages, popups, and the daemon restarted while its
// pages come back. Whether a page still runs is seen from the page itself:
// each one calls the test's server on a timer, naming itself.

#include "e2e_util.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/test_chromium.hpp"
#include "tarn_test/viewer.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::e2e::Outcome;
using tarn::e2e::Server;
using tarn::e2e::contains;
using tarn_test::eventually;

// Calls /ping?{name}~{a token of this load} 100 ms after its last call was
// answered. One call at a time: calls fired on a timer whatever became of
// the last pile up behind Chromium's few connections to the test's server
// on a busy machine, and the pages that come next wait behind them.
constexpr const char* kBeat = R"html(<!doctype html><title>beat</title><script>
const me = location.search.slice(1) + '~' + Math.random().toString(36).slice(2);
(function beat() { fetch('/ping?' + me).catch(() => {}).finally(() => setTimeout(beat, 100)); })();
</script><p>beating</p>)html";

// Long enough for a page that runs to call several times, even throttled.
constexpr auto kQuiet = 2500ms;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PageLife : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
    http.page("/beat", kBeat);
    http.page("/ping", "");
    server.emplace(std::vector<std::string>{"--chromium-path", chromium.wrapper().string()});
    ASSERT_TRUE(server->ready()) << server->log();
    ASSERT_EQ(tarn({"new-workspace", "--name", "web"}).status, 0);
  }

  Outcome tarn(std::vector<std::string> args) const { return server->tarn(std::move(args)); }
  Outcome browser(const std::string& surface, std::vector<std::string> args) const {
    args.insert(args.begin(), {"browser", surface});
    return tarn(std::move(args));
  }

  // A browser pane on a beating page named `name`; its surface.
  std::string open(const std::string& name) const {
    Outcome r = tarn({"--json", "browser", "open", http.url("/beat?" + name)});
    EXPECT_EQ(r.status, 0) << r.err;
    return tarn::e2e::answer(r).value("surface", "");
  }

  // name -> the load tokens it called with since `from`.
  std::map<std::string, std::set<std::string>> beats(std::size_t from) const {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& t : http.targets(from)) {
      if (!t.starts_with("/ping?")) continue;
      const auto q = t.substr(6);
      const auto tilde = q.find('~');
      if (tilde != std::string::npos) out[q.substr(0, tilde)].insert(q.substr(tilde + 1));
    }
    return out;
  }

  // The pages that called during a quiet spell from now.
  std::map<std::string, std::set<std::string>> beating_now() const {
    const std::size_t from = http.received();
    std::this_thread::sleep_for(kQuiet);
    return beats(from);
  }

  bool beats_again(const std::string& name, std::size_t from, const std::set<std::string>& old_tokens,
                   std::chrono::milliseconds limit = 60s) const {
    return eventually([&] {
      auto b = beats(from);
      auto it = b.find(name);
      if (it == b.end()) return false;
      for (const auto& token : it->second)
        if (!old_tokens.contains(token)) return true;
      return false;
    }, limit);
  }

  std::map<std::string, std::string> browser_urls() const { return tarn::e2e::browser_urls(*server); }

  // The renderer processes of the newest Chromium.
  std::vector<pid_t> renderers() const {
    std::vector<pid_t> out;
    const pid_t group = chromium.started().back();
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0 || ::getpgid(pid) != group) continue;
      std::string cmd = read_file(e.path() / "cmdline");
      if (contains(cmd, "--type=renderer")) out.push_back(pid);
    }
    return out;
  }

  void pages_closed_as_they_open(bool loaded, int rounds);

  tarn_test::TestChromium chromium;
  tarn_test::HttpServer http;
  std::optional<Server> server;
};

// Four agents at once, each opening pages one after another and closing
// each at once: once it has loaded, or (`loaded` false) as soon as it is
// made, while it loads. None of them runs afterwards; the page left open is
// seen running. Pages are what two busy cores spend the time of these
// tests on: the hundred of them are shared out between the two.
void PageLife::pages_closed_as_they_open(bool loaded, int rounds) {
  std::vector<std::thread> agents;
  for (int a = 0; a < 4; ++a)
    agents.emplace_back([&, a] {
      for (int i = 0; i < rounds; ++i) {
        const std::string name = "c" + std::to_string(a) + "-" + std::to_string(i);
        const std::string surface =
            loaded ? open(name)
                   : tarn::e2e::answer(tarn({"--json", "new-pane", "--type", "browser", "--url",
                                             http.url("/beat?" + name), "--workspace", "workspace:1"}))
                         .value("surface", "");
        if (surface.empty()) continue;
        Outcome closed = tarn({"close-surface", "--surface", surface});
        EXPECT_EQ(closed.status, 0) << closed.err;
      }
    });
  for (auto& t : agents) t.join();
  const std::string kept = open("kept");
  ASSERT_TRUE(eventually([&] { return beats(0).contains("kept"); }, 30s));
  auto running = beating_now();
  // The page left open shows that a running page is seen; no other runs.
  EXPECT_TRUE(running.contains("kept"));
  running.erase("kept");
  std::string names;
  for (const auto& [name, tokens] : running) names += name + " ";
  EXPECT_TRUE(running.empty()) << "still running: " << names;
  EXPECT_EQ(browser_urls().size(), 1u);
}

TEST_F(PageLife, PagesClosedAsTheyOpenLeaveNothingRunning) { pages_closed_as_they_open(true, 13); }

TEST_F(PageLife, PagesClosedWhileTheyLoadLeaveNothingRunning) { pages_closed_as_they_open(false, 12); }

TEST_F(PageLife, AKilledRendererLeavesItsSurfaceAndItsPageComesBack) {
  const std::string a = open("a"), b = open("b");
  ASSERT_TRUE(eventually([&] { auto s = beats(0); return s.contains("a") && s.contains("b"); }, 30s));
  const auto before = beats(0);
  const std::size_t mark = http.received();
  const auto victims = renderers();
  ASSERT_FALSE(victims.empty());
  for (pid_t p : victims) ::kill(p, SIGKILL);

  EXPECT_TRUE(beats_again("a", mark, before.at("a"))) << server->log();
  EXPECT_TRUE(beats_again("b", mark, before.at("b"))) << server->log();
  const auto urls = browser_urls();
  EXPECT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls.count(a) ? urls.at(a) : "", http.url("/beat?a"));
  EXPECT_TRUE(contains(server->log(), "browser page crashed")) << server->log();
  // The surface's console keeps the crash, and its page answers again.
  Outcome console = tarn({"--json", "browser", a, "console"});
  EXPECT_TRUE(contains(console.out, "\"crash\"")) << console.out << server->log();
  EXPECT_TRUE(eventually([&] { return browser(a, {"eval", "1+1"}).out == "2\n"; }, 30s));
}

TEST_F(PageLife, AfterChromiumIsKilledEveryViewerSeesItsPageAgainUnasked) {
  std::vector<std::string> surfaces;
  for (int i = 0; i < 5; ++i) surfaces.push_back(open("p" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return beats(0).size() == 5; }, 30s));
  tarn_test::Viewer viewer(server->ws_addr(), tarn_test::Viewer::Ack::after(0ms));
  ASSERT_TRUE(viewer.connected());
  for (const auto& s : surfaces) {
    viewer.subscribe(s);
    viewer.resize(s, 640, 400);
  }
  for (const auto& s : surfaces) ASSERT_TRUE(viewer.wait_frames(s, 1, 30s)) << s;

  // Each page's server answers slowly from now on: the pages are still
  // coming back when the requests below arrive.
  http.page("/beat", kBeat, tarn_test::Pace{.hold = 1500ms});
  const auto killed_at = std::chrono::steady_clock::now();
  ::kill(-chromium.started().back(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return chromium.started().size() == 2; }, 60s)) << server->log();
  // A request meanwhile waits for its page instead of failing.
  Outcome asked = browser(surfaces[2], {"eval", "1+1"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, "2\n");

  // Every viewer gets images again, at the size it asked for, without
  // asking again.
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : surfaces) {
      bool fresh = false;
      for (const auto& f : viewer.frames(s)) fresh |= f.at > killed_at && f.width == 640 && f.height == 400;
      if (!fresh) return false;
    }
    return true;
  }, 60s)) << server->log();
}

TEST_F(PageLife, ASurfaceClosedWhileTheDaemonReopensItsPagesStaysClosed) {
  std::vector<std::string> surfaces;
  for (int i = 0; i < 4; ++i) surfaces.push_back(open("r" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return beats(0).size() == 4; }, 30s));
  ASSERT_EQ(server->stop(), 0) << server->log();
  // The pages load slowly when they come back.
  http.page("/beat", kBeat, tarn_test::Pace{.hold = 3000ms});
  ASSERT_TRUE(server->restart()) << server->log();
  Outcome closed = tarn({"close-surface", "--surface", surfaces[0]});
  ASSERT_EQ(closed.status, 0) << closed.err;
  // A request to another page waits for it rather than find no surface.
  Outcome asked = browser(surfaces[1], {"eval", "1+1"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, "2\n");

  const std::size_t mark = http.received();
  ASSERT_TRUE(eventually([&] { auto b = beats(mark); return b.contains("r1") && b.contains("r2") && b.contains("r3"); },
                         60s));
  auto running = beating_now();
  EXPECT_FALSE(running.contains("r0"));
  EXPECT_EQ(browser_urls().size(), 3u);
}

TEST_F(PageLife, ANewAddressIsSavedWithoutAnyOtherChange) {
  const std::string s = open("first");
  ASSERT_TRUE(eventually([&] { return beats(0).contains("first"); }, 30s));
  const auto state = server->state_dir() / "state.json";
  ASSERT_TRUE(eventually([&] { return contains(read_file(state), "/beat?first"); }, 30s));
  ASSERT_EQ(browser(s, {"goto", http.url("/beat?second")}).status, 0);
  EXPECT_TRUE(eventually([&] { return contains(read_file(state), "/beat?second"); }, 10s)) << read_file(state);
}

TEST_F(PageLife, PopupsAreTabsOfTheirSurfaceAndNoneRunsUnowned) {
  http.page("/opener", R"html(<!doctype html><title>opener</title>
<a id=link target=_blank href="/beat?link">a link to a new window</a>
<script>
let n = 0;
document.getElementById('link').addEventListener('click', (e) => { e.target.href = '/beat?pop' + (n++); });
(function beat() { fetch('/ping?opener~x').catch(() => {}).finally(() => setTimeout(beat, 100)); })();
</script>)html");
  Outcome r = tarn({"--json", "browser", "open", http.url("/opener")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string s = tarn::e2e::answer(r).value("surface", "");
  ASSERT_TRUE(eventually([&] { return beats(0).contains("opener"); }, 30s));
  // Chromium lets a page open one window per user action: half by clicks
  // on a link to a new window, half by scripts the agent runs.
  for (int i = 0; i < 25; ++i) {
    Outcome clicked = browser(s, {"click", "#link"});
    ASSERT_EQ(clicked.status, 0) << clicked.err;
    Outcome opened = browser(s, {"eval", "window.open('/beat?pop' + (n++)) !== null"});
    ASSERT_EQ(opened.status, 0) << opened.err;
  }

  // Every popup is either a tab of the surface or closed at once.
  const auto tab_list = [&] {
    const json list = json::parse(tarn({"--json", "browser", s, "tab", "list"}).out, nullptr, false);
    return list.is_object() ? list["tabs"] : json::array();
  };
  std::size_t tabs = 0;
  ASSERT_TRUE(eventually([&] {
    tabs = tab_list().size();
    const json console = json::parse(tarn({"--json", "browser", s, "console"}).out, nullptr, false);
    std::size_t noted = 0;
    if (console.is_object())
      for (const auto& e : console["entries"]) noted += e.value("type", "") == "popup";
    return noted == 50;
  }, 60s)) << tabs << " tabs; " << tarn({"--json", "browser", s, "console"}).out << server->log();
  // On a busy machine a popup's page can still be on its way when it is
  // noted: each tab comes to run the page it shows...
  const std::size_t from = http.received();
  json shown;
  std::set<std::string> names;
  const bool all_run = eventually([&] {
    shown = tab_list();
    names.clear();
    const auto ran = beats(from);
    bool all = true;
    for (const auto& tab : shown) {
      const std::string url = tab.value("url", "");
      const auto q = url.find("/beat?");
      if (q == std::string::npos) {
        all = all && contains(url, "/opener");
        continue;
      }
      names.insert(url.substr(q + 6));
      all = all && ran.contains(url.substr(q + 6));
    }
    return all;
  }, 60s);
  // ...and none runs but a tab's. (Chromium throttles the timers of pages
  // not shown, and on a busy machine a tab's page can go quiet for the whole
  // spell: that every tab runs is the wait above, not this spell.)
  auto running = beating_now();
  running.erase("opener");
  EXPECT_TRUE(all_run) << shown.dump();
  for (const auto& [name, tokens] : running) EXPECT_TRUE(names.contains(name)) << name << " runs with no tab";
  tabs = shown.size();
  EXPECT_EQ(names.size() + 1, tabs) << shown.dump();
  EXPECT_GT(tabs, 1u);
  EXPECT_LT(tabs, 51u);
  // A popup tab can be closed like any tab.
  EXPECT_EQ(browser(s, {"tab", "close", "1"}).status, 0);
}

}  // namespace
