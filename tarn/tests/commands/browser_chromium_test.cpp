// The browser subcommands end to end: `tarn server` with a real headless
// Chromium, fixture pages served from loopback, and the executable run the
// way a user types it.

#include "e2e_util.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/test_chromium.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::e2e::Server;

class BrowserCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
    server.emplace(std::vector<std::string>{"--chromium-path", chromium.wrapper().string()});
    ASSERT_TRUE(server->ready()) << server->log();
    ASSERT_EQ(tarn({"new-workspace", "--name", "web"}).status, 0);
  }

  tarn::e2e::Outcome tarn(std::vector<std::string> args) { return server->tarn(std::move(args)); }
  // `tarn browser SURFACE args...`
  tarn::e2e::Outcome browser(const std::string& surface, std::vector<std::string> args) {
    args.insert(args.begin(), {"browser", surface});
    return tarn(std::move(args));
  }
  std::string open(const std::string& url) {
    auto made = tarn({"--json", "new-pane", "--type", "browser", "--url", url});
    EXPECT_EQ(made.status, 0) << made.err << server->log();
    const std::string surface = tarn::e2e::answer(made).value("surface", "");
    if (url != "about:blank") {
      // Generous: a hostile page takes its time to load on a busy 2-core machine.
      auto loaded = browser(surface, {"wait", "--url-contains", url, "--load-state", "load", "--timeout-ms", "90000"});
      EXPECT_EQ(loaded.status, 0) << loaded.err << server->log();
    }
    return surface;
  }

  tarn_test::TestChromium chromium;
  tarn_test::HttpServer http;
  std::optional<Server> server;
};

TEST_F(BrowserCommands, EvalKeysZoomTabsWaitsAndScreenshots) {
  http.page("/page", "<!doctype html><title>page</title><input id=q><p>hello</p>");
  const std::string s = open(http.url("/page"));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, or the error line for status 1
  };
  const Case cases[] = {
      {{"eval", "1+1"}, 0, "2\n"},
      {{"eval", "new Promise(r => setTimeout(() => r(7), 50))"}, 0, "7\n"},
      {{"eval", "'a\\ud800b'"}, 0, "\"a\xEF\xBF\xBD" "b\"\n"},
      {{"press", "F5"}, 1, "tarn: unknown key `F5` (InvalidParams)\n"},
      {{"press", "Ctrl+Shift+Tab"}, 0, "OK\n"},
      {{"tab", "new"}, 0, "{\n  \"index\": 1\n}\n"},
      {{"tab", "5"}, 1, "tarn: tab index out of range (InvalidParams)\n"},
      {{"tab", "close"}, 0, "OK\n"},
      {{"tab", "close"}, 0, "OK\n"},
  };
  for (const auto& c : cases) {
    auto r = browser(s, c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_EQ(c.status == 0 ? r.out : r.err, c.out) << c.args.back();
  }
  auto list = browser(s, {"tab", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  json tabs = tarn::e2e::answer(list);
  ASSERT_EQ(tabs["tabs"].size(), 1u) << list.out;
  EXPECT_EQ(tabs["tabs"][0]["url"], "about:blank");

  // A page on its first history entry has nothing to go back to.
  const std::string blank = open("about:blank");
  auto back = browser(blank, {"back"});
  EXPECT_EQ(back.status, 1);
  EXPECT_EQ(back.err, "tarn: no such history entry (NotFound)\n");

  // Zoom through the request itself (the command line has no zoom word).
  const std::pair<std::string, std::string> zooms[] = {
      {R"({"surface":")" + s + R"(","step":1})", "1.1"},
      {R"({"surface":")" + s + R"(","zoom":10})", "3.0"},
  };
  for (const auto& [params, want] : zooms) {
    auto r = tarn({"rpc", "browser.zoom", params});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tarn::e2e::answer(r)["zoom"].dump(), want) << r.out;
  }
  auto zero = tarn({"rpc", "browser.zoom", R"({"surface":")" + s + R"(","zoom":0})"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "tarn: zoom must be a positive number (InvalidParams)\n");

  // A short wait for a selector that never appears: long enough for a look
  // at the page to be answered on a loaded machine (a wait none of whose
  // looks was answered says it waited for the page to answer).
  const auto start = std::chrono::steady_clock::now();
  auto waited = browser(s, {"wait", "--selector", "#never", "--timeout-ms", "1000"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(waited.status, 1);
  EXPECT_EQ(waited.err, "tarn: wait timed out after 1000 ms waiting for selector `#never` (NotFound)\n");
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 4s);  // far below the default limit

  // Screenshots: into a directory that does not exist, and onto a FIFO that
  // nobody reads (which must fail at once rather than block).
  const auto dir = server->home();
  const std::string missing = (dir / "no-such-dir" / "shot.png").string();
  auto shot = browser(s, {"screenshot", "--path", missing});
  EXPECT_EQ(shot.status, 1);
  EXPECT_EQ(shot.err, "tarn: write " + missing + ": No such file or directory (Internal)\n");
  const std::string fifo = (dir / "fifo.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  shot = browser(s, {"screenshot", "--path", fifo});
  EXPECT_EQ(shot.status, 1);
  EXPECT_EQ(shot.err, "tarn: write " + fifo + ": not a regular file (Internal)\n");
  const std::string file = (dir / "shot.png").string();
  shot = browser(s, {"screenshot", "--path", file});
  EXPECT_EQ(shot.status, 0) << shot.err;
  EXPECT_GT(std::filesystem::file_size(file), 100u);
}

// A page that an action opens is a tab by the time the action answers, and
// the answer says which: the next step can switch to it at once.
TEST_F(BrowserCommands, APageAnActionOpensIsATabWhenItAnswers) {
  http.page("/opener", R"html(<!doctype html><title>opener</title>
<button id="b" onclick="window.open('/popup?b')">open</button>
<a id="l" target="_blank" href="/popup?l">a link to a new window</a>
<button id="none" onclick="document.title = 'clicked'">nothing</button>)html");
  http.page("/popup", "<!doctype html><title>popup</title><p>popped</p>");
  const std::string s = open(http.url("/opener"));
  struct Case {
    std::vector<std::string> args;
    std::string opened;  // the popup's address
  };
  const Case cases[] = {
      {{"--json", "browser", s, "click", "#b"}, "/popup?b"},
      {{"--json", "browser", s, "click", "#l"}, "/popup?l"},
      {{"rpc", "browser.press", json{{"surface", s}, {"key", "Enter"}, {"target", "#l"}}.dump()}, "/popup?l"},
      {{"--json", "browser", s, "eval", "window.open('/popup?e') !== null"}, "/popup?e"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto acted = tarn(c.args);
      ASSERT_EQ(acted.status, 0) << c.opened << ": " << acted.err;
      EXPECT_EQ(tarn::e2e::answer(acted).value("opened_tab", json()), 1) << c.opened << ": " << acted.out;
      auto switched = browser(s, {"tab", "switch", "1"});
      EXPECT_EQ(switched.status, 0) << c.opened << ": " << switched.err;
      auto there = browser(s, {"wait", "--url-contains", c.opened, "--timeout-ms", "30000"});
      EXPECT_EQ(there.status, 0) << c.opened << ": " << there.err;
      ASSERT_EQ(browser(s, {"tab", "close", "1"}).status, 0);
      ASSERT_EQ(browser(s, {"tab", "switch", "0"}).status, 0);
    }
  }
  // Said in words too; an action that opens nothing says nothing of tabs.
  EXPECT_EQ(browser(s, {"click", "#b"}).out, "OK opened tab 1\n");
  EXPECT_EQ(browser(s, {"click", "#none"}).out, "OK\n");
  EXPECT_EQ(tarn({"--json", "browser", s, "click", "#none"}).out, "{}\n");
}

// A page an action opens whose address the browser downloads rather than
// shows is no tab: Chromium closes the window it opened for it. The action
// says so and names no tab, and the tabs are as they were.
TEST_F(BrowserCommands, APopupWhoseAddressIsADownloadIsNoTab) {
  http.route("/attached", [](const tarn_test::HttpRequest&) {
    return tarn_test::HttpReply{.headers = {{"Content-Disposition", "attachment; filename=\"a.txt\""}},
                                .body = "a file", .content_type = "text/plain"};
  });
  http.page("/bytes.bin", std::string(4096, 'z'), "application/octet-stream");
  http.page("/opener", R"html(<!doctype html><title>opener</title>
<a id=attached target=_blank href="/attached">attached</a>
<a id=bytes target=_blank href="/bytes.bin">bytes</a>)html");
  const std::string s = open(http.url("/opener"));
  struct Case {
    std::vector<std::string> args;
    std::string download;
  };
  const Case cases[] = {
      {{"--json", "browser", s, "click", "#attached"}, "/attached"},
      {{"--json", "browser", s, "click", "#bytes"}, "/bytes.bin"},
      {{"rpc", "browser.press", json{{"surface", s}, {"key", "Enter"}, {"target", "#attached"}}.dump()}, "/attached"},
      {{"--json", "browser", s, "eval", "window.open('/bytes.bin') !== null"}, "/bytes.bin"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
      auto acted = tarn(c.args);
      ASSERT_EQ(acted.status, 0) << acted.err;
      const json answer = tarn::e2e::answer(acted);
      EXPECT_FALSE(answer.contains("opened_tab")) << acted.out;
      EXPECT_EQ(answer.value("opened_download", json()), http.url(c.download)) << acted.out;
      // At once: no tab to switch to.
      auto switched = browser(s, {"tab", "switch", "1"});
      EXPECT_EQ(switched.err, "tarn: tab index out of range (InvalidParams)\n");
      auto list = browser(s, {"tab", "list"});
      ASSERT_EQ(list.status, 0) << list.err;
      EXPECT_EQ(tarn::e2e::answer(list)["tabs"].size(), 1u) << list.out;
    }
  }
  // Said in words too.
  EXPECT_EQ(browser(s, {"click", "#bytes"}).out,
            "OK opened no tab: " + http.url("/bytes.bin") + " is a download, not a page\n");
  EXPECT_EQ(browser(s, {"get", "title"}).out, "opener\n");
}

// A read right after switching to a tab whose page is still on its way
// waits for that page, as a read after goto does: one whose first byte comes
// late, and one whose body comes in pieces after its first byte.
TEST_F(BrowserCommands, AReadAfterSwitchingToAPopupWaitsForItsPage) {
  const std::string body =
      "<!doctype html><title>late</title><p>start</p>" + std::string(4096, ' ') + "<p id=final>final text</p>";
  struct Case {
    std::string path;
    tarn_test::Pace pace;
  };
  const Case cases[] = {
      {"/late", {.hold = 1500ms}},
      {"/pieces", {.hold = 300ms, .pieces = 5, .gap = 300ms}},
      {"/trickle", {.hold = 0ms, .pieces = 4, .gap = 500ms}},
  };
  http.page("/opener", "<!doctype html><title>opener</title>");
  for (const auto& c : cases) http.page(c.path, body, c.pace);
  const std::string s = open(http.url("/opener"));
  for (const auto& c : cases) {
    auto opened = tarn({"--json", "browser", s, "eval", "window.open('" + c.path + "'); 1"});
    ASSERT_EQ(opened.status, 0) << c.path << ": " << opened.err;
    EXPECT_EQ(tarn::e2e::answer(opened).value("opened_tab", json()), 1) << c.path << ": " << opened.out;
    ASSERT_EQ(browser(s, {"tab", "switch", "1"}).status, 0) << c.path;
    auto text = browser(s, {"get", "text", "#final"});
    EXPECT_EQ(text.status, 0) << c.path << ": " << text.err;
    EXPECT_EQ(text.out, "final text\n") << c.path << ": " << text.err;
    auto snapshot = browser(s, {"snapshot"});
    EXPECT_TRUE(tarn::e2e::contains(snapshot.out, "final text")) << c.path << ": " << snapshot.out << snapshot.err;
    ASSERT_EQ(browser(s, {"tab", "close", "1"}).status, 0) << c.path;
    ASSERT_EQ(browser(s, {"tab", "switch", "0"}).status, 0) << c.path;
  }
}

// A page that closes the window it has just opened leaves no tab behind:
// none is listed, none fills the surface's tabs, and the action's answer
// names a tab only when there is one. A close that Chromium lets pass (one
// that comes as the popup's first page commits) leaves a page, which is a
// tab like any other.
TEST_F(BrowserCommands, APopupItsPageClosesLeavesNoTab) {
  http.page("/opener", R"html(<!doctype html><title>opener</title>
<button id=now onclick="const w = window.open('/popup?now'); w.close()">now</button>
<button id=open onclick="window.open('/popup?kept')">open</button>)html");
  http.page("/popup", "<!doctype html><title>popup</title><p>popped</p>");
  const std::string s = open(http.url("/opener"));
  // More than the surface holds.
  for (int i = 0; i < 25; ++i) {
    auto clicked = browser(s, {"click", "#now"});
    ASSERT_EQ(clicked.status, 0) << i << ": " << clicked.err;
    EXPECT_EQ(clicked.out, "OK\n") << i;
  }
  auto list = browser(s, {"tab", "list"});
  EXPECT_EQ(tarn::e2e::answer(list)["tabs"].size(), 1u) << list.out;
  EXPECT_EQ(browser(s, {"click", "#open"}).out, "OK opened tab 1\n");
  ASSERT_EQ(browser(s, {"tab", "switch", "1"}).status, 0);
  EXPECT_EQ(browser(s, {"wait", "--url-contains", "/popup?kept", "--timeout-ms", "30000"}).status, 0);
  EXPECT_EQ(browser(s, {"get", "title"}).out, "popup\n");
  ASSERT_EQ(browser(s, {"tab", "close", "1"}).status, 0);
  ASSERT_EQ(browser(s, {"tab", "switch", "0"}).status, 0);

  // Closed as the action answers, and a little after: whatever is listed
  // then is a page that answers.
  const auto every_tab_answers = [&] {
    auto listed = browser(s, {"tab", "list"});
    if (listed.status != 0) return false;
    const std::size_t n = tarn::e2e::answer(listed)["tabs"].size();
    bool answers = true;
    for (std::size_t i = 1; i < n && answers; ++i) {
      answers = browser(s, {"tab", "switch", std::to_string(i)}).status == 0 &&
                browser(s, {"get", "title"}).status == 0;
    }
    (void)browser(s, {"tab", "switch", "0"});
    return answers;
  };
  for (int round = 0; round < 2; ++round) {
    for (const int ms : {0, 10, 50}) {
      const std::string script =
          "const w = window.open('/popup?" + std::to_string(ms) + "'); setTimeout(() => w.close(), " +
          std::to_string(ms) + "); 1";
      auto acted = tarn({"--json", "browser", s, "eval", script});
      ASSERT_EQ(acted.status, 0) << ms << ": " << acted.err;
      EXPECT_TRUE(tarn_test::eventually(every_tab_answers, 10s)) << ms << " ms";
      // A popup that lives on is closed here, unless its own close has come
      // meanwhile.
      ASSERT_TRUE(tarn_test::eventually([&] {
        auto listed = browser(s, {"tab", "list"});
        if (listed.status == 0 && tarn::e2e::answer(listed)["tabs"].size() == 1) return true;
        (void)browser(s, {"tab", "close", "1"});
        return false;
      }, 10s)) << ms << " ms";
    }
  }
}

// A popup whose server accepts the connection and never answers is a tab at
// once, still loading: it can be switched to and closed, and closing the
// surface ends every page it opened, whenever the close comes.
TEST_F(BrowserCommands, APopupOfAServerThatNeverAnswersIsATabAtOnce) {
  http.hang("/never");
  http.page("/opener", R"html(<!doctype html><title>opener</title>
<button id=b onclick="window.open('/never')">open</button>)html");
  const std::string s = open(http.url("/opener"));
  const auto start = std::chrono::steady_clock::now();
  auto clicked = browser(s, {"click", "#b"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(clicked.out, "OK opened tab 1\n") << clicked.err;
  // Within the popup's bound, far from a navigation's.
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(tarn_test::eventually([&] { return http.hanging() == 1; }, 10s));
  auto list = browser(s, {"tab", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  const json tabs = tarn::e2e::answer(list)["tabs"];
  ASSERT_EQ(tabs.size(), 2u) << list.out;
  EXPECT_EQ(tabs[1]["url"], http.url("/never")) << list.out;
  EXPECT_EQ(browser(s, {"tab", "switch", "1"}).status, 0);
  EXPECT_EQ(browser(s, {"tab", "switch", "0"}).status, 0);
  EXPECT_EQ(browser(s, {"tab", "close", "1"}).status, 0);
  EXPECT_TRUE(tarn_test::eventually([&] { return http.hanging() == 0; }, 15s)) << http.hanging();

  // The surface closed before the popup is a tab, as it becomes one, and
  // after.
  for (const auto delay : {0ms, 10ms, 50ms, 200ms, 1000ms}) {
    const std::string t = open(http.url("/opener"));
    auto click = server->start_tarn({"browser", t, "click", "#b"});
    std::this_thread::sleep_for(delay);
    EXPECT_EQ(tarn({"close-surface", "--surface", t}).status, 0) << delay.count();
    (void)click.finish();
    EXPECT_TRUE(tarn_test::eventually([&] { return http.hanging() == 0; }, 15s))
        << delay.count() << " ms: " << http.hanging() << " still open";
  }
}

// Text that cannot be an address makes no browser surface and moves none.
TEST_F(BrowserCommands, OnlyAnAddressMakesABrowser) {
  http.page("/page", "<!doctype html><title>page</title><p>hello</p>");
  const std::string s = open(http.url("/page"));
  const auto before = tarn::e2e::browser_urls(*server);
  auto tree = tarn::e2e::answer(tarn({"--json", "tree"}));
  const std::string blanks = "an address holds no blanks or control characters (a blank is written %20)";
  const std::string scheme = "type it whole, with its scheme, such as https://example.org/ or http://localhost:8080/";
  struct Case {
    std::vector<std::string> args;
    std::string url, why;
  };
  const Case cases[] = {
      {{"browser", "open", "my", "notes"}, "my notes", scheme},
      {{"browser", "open-split", "notes"}, "notes", scheme},
      {{"new-pane", "--type", "browser", "--url", "http://a.test/my notes"}, "http://a.test/my notes", blanks},
      {{"new-surface", "--type", "browser", "--url", "/tmp/page.html"}, "/tmp/page.html", scheme},
      {{"browser", s, "open", "my", "notes"}, "my notes", scheme},
      {{"browser", s, "goto", "http://a.test/my", "notes"}, "http://a.test/my notes", blanks},
      {{"browser", s, "goto", "notes"}, "notes", scheme},
  };
  for (const auto& c : cases) {
    auto r = tarn(c.args);
    EXPECT_EQ(r.status, 1) << c.url;
    EXPECT_EQ(r.err, "tarn: invalid URL `" + c.url + "`: " + c.why + " (InvalidParams)\n") << c.url;
  }
  EXPECT_EQ(tarn::e2e::browser_urls(*server), before);
  auto after = tarn::e2e::answer(tarn({"--json", "tree"}));
  EXPECT_EQ(after["workspaces"][0]["panes"].size(), tree["workspaces"][0]["panes"].size()) << after.dump();
  auto read = browser(s, {"url"});
  EXPECT_EQ(read.out, http.url("/page") + "\tpage\n");
}

// A terminal named in a browser command is said to be one.
TEST_F(BrowserCommands, ATerminalIsNoBrowser) {
  open("about:blank");
  auto clicked = browser("surface:1", {"click", "#go"});
  EXPECT_EQ(clicked.status, 1);
  EXPECT_EQ(clicked.err, "tarn: surface:1 is a terminal, not a browser surface (InvalidParams)\n");
  auto read = tarn({"browser", "--surface", "surface:1", "url"});
  EXPECT_EQ(read.err, "tarn: surface:1 is a terminal, not a browser surface (InvalidParams)\n");
}

TEST_F(BrowserCommands, AHostilePageCannotMakeItsLogsHuge) {
  // 40 console lines of 256 KiB, one of two-byte characters, and an
  // uncaught exception of 256 KiB: each four times the bound, and few enough
  // bytes in all that a busy machine's Chromium still loads the page within
  // a DevTools call's time.
  http.page("/loud",
            "<!doctype html><title>loud</title><script>"
            "const big = 'x'.repeat(1 << 18);"
            "for (let i = 0; i < 40; i++) console.log(big);"
            "console.log('\\u00e9'.repeat(1 << 17));"
            "setTimeout(() => { throw new Error('y'.repeat(1 << 18)); });"
            "</script>");
  const std::string s = open(http.url("/loud"));
  constexpr std::size_t kBound = 64 * 1024;
  const std::string marker = "\u2026[cut at 64 KiB]";
  json errors;
  ASSERT_TRUE(tarn_test::eventually([&] {
    auto r = tarn({"--json", "browser", s, "errors"});
    if (r.status != 0) return false;
    errors = tarn::e2e::answer(r)["entries"];
    return !errors.empty();
  }, 30s));
  auto r = tarn({"--json", "browser", s, "console"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json console = tarn::e2e::answer(r)["entries"];
  // The 41 lines and the exception (and whatever else Chromium notes, such
  // as a missing icon) are all there, the long ones cut.
  std::size_t cut = 0;
  for (const json& e : console) {
    const std::string& text = e["text"].get_ref<const std::string&>();
    EXPECT_LE(text.size(), kBound + marker.size());
    if (text.ends_with(marker)) ++cut;
  }
  EXPECT_EQ(cut, 42u) << console.size();
  for (const json& e : errors) EXPECT_LE(e["text"].get<std::string>().size(), kBound + marker.size());
  EXPECT_EQ(browser(s, {"eval", "1+1"}).out, "2\n");
}

TEST_F(BrowserCommands, AHugeEvaluationFailsOnlyItsOwnCall) {
  const std::string s = open("about:blank");
  auto huge = browser(s, {"eval", "'a'.repeat(100 * 2 ** 20)"});
  EXPECT_EQ(huge.status, 1);
  EXPECT_EQ(huge.out, "");
  EXPECT_EQ(huge.err, "tarn: result too large: at least 100.0 MiB (limit 32 MiB) (Internal)\n");
  // The page was never busy sending it: the next call answers, well within
  // a DevTools call's bound.
  EXPECT_EQ(browser(s, {"eval", "1+1"}).out, "2\n");
  // The engine's own page scripts are bounded the same way (hidden, so the
  // page does not lay the text out).
  auto html = browser(s, {"eval", "const d = document.createElement('div'); d.hidden = true; "
                                  "d.textContent = 'd'.repeat(40 * 2 ** 20); document.body.append(d); 0"});
  EXPECT_EQ(html.out, "0\n") << html.err;
  auto got = browser(s, {"get", "html"});
  EXPECT_EQ(got.err, "tarn: result too large: at least 40.0 MiB (limit 32 MiB) (Internal)\n");
  EXPECT_EQ(browser(s, {"get", "title"}).status, 0);
}

TEST_F(BrowserCommands, AnEvalThatNeverSettlesLeavesTheRestWorking) {
  const std::string stuck = open("about:blank");
  const std::string other = open("about:blank");
  auto pending = server->start_tarn({"browser", stuck, "eval", "new Promise(() => {})"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(browser(other, {"eval", "1+1"}).out, "2\n");
  EXPECT_EQ(browser(stuck, {"eval", "2+2"}).out, "4\n");
  EXPECT_EQ(tarn({"list-workspaces"}).status, 0);

  auto closed = tarn({"close-surface", "--surface", stuck});
  EXPECT_EQ(closed.status, 0) << closed.err;
  auto r = pending.finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarn: surface has no page (NotFound)\n");
  EXPECT_EQ(browser(other, {"eval", "3+3"}).out, "6\n");
}

}  // namespace
