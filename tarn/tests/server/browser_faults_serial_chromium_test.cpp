// `tarn server` with a real headless Chromium under faults: Chromium killed
// or stopped in the middle of requests, the daemon killed with pages open,
// hostile pages, and many streaming pages with a viewer that stops reading.
// Every call must end with a result or a clear error; these tests run alone
// (see the serial binary in cmake/tarn.cmake) and wait on conditions only.

#include "e2e_util.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/test_chromium.hpp"
#include "tarn_test/viewer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::e2e::Server;
using tarn::e2e::contains;
using tarn_test::eventually;

// An answer is a result (0) or an error the user can read (1, one "tarn: "
// line); anything else (a signal, a kill for taking too long) is a fault.
::testing::AssertionResult answered(const tarn::e2e::Outcome& r, const std::string& what) {
  if (r.status == 0) return ::testing::AssertionSuccess();
  if (r.status == 1 && r.err.starts_with("tarn: ") && !r.err.empty() && r.err.back() == '\n')
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << ": status " << r.status << ", stderr: " << r.err;
}

// Text with every run of one character longer than 16 shown as its length,
// so a failure with the page's long addresses in it stays readable.
std::string runs_counted(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && text[j] == text[i]) ++j;
    if (j - i > 16)
      out += std::string(4, text[i]) + "<" + std::to_string(j - i) + " in all>";
    else
      out.append(text, i, j - i);
    i = j;
  }
  return out;
}

// Resident memory of a process in KiB, 0 when it cannot be read.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// The most memory a process has held at once, in KiB; 0 when it cannot be read.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

class BrowserFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
    http.page("/form", R"html(<!doctype html><title>form</title>
<button id=b onclick="document.title = 'clicked ' + (++window.n || (window.n = 1))">go</button>
<input id=q aria-label=query><p>some text</p>)html");
    server.emplace(std::vector<std::string>{"--chromium-path", chromium_path().string()});
    ASSERT_TRUE(server->ready()) << server->log();
    ASSERT_EQ(tarn({"new-workspace", "--name", "web"}).status, 0);
  }

  virtual std::filesystem::path chromium_path() const { return chromium.wrapper(); }

  tarn::e2e::Outcome tarn(std::vector<std::string> args) const { return server->tarn(std::move(args)); }
  tarn::e2e::Outcome browser(const std::string& surface, std::vector<std::string> args) const {
    args.insert(args.begin(), {"browser", surface});
    return tarn(std::move(args));
  }
  Server::Background start_browser(const std::string& surface, std::vector<std::string> args) const {
    args.insert(args.begin(), {"browser", surface});
    return server->start_tarn(std::move(args));
  }

  // A browser pane on `url`, loaded; its surface reference.
  std::string open(const std::string& url) const { return open_all({url}).at(0); }

  // Browser panes on each url at once (each into its workspace, when given),
  // then each loaded when `wait_load`; their surface references in order.
  std::vector<std::string> open_all(const std::vector<std::string>& urls, bool wait_load = true,
                                    const std::vector<std::string>& workspaces = {}) const {
    std::vector<Server::Background> made;
    for (std::size_t i = 0; i < urls.size(); ++i)
      made.push_back(server->start_tarn({"--json", "new-pane", "--type", "browser", "--url", urls[i], "--workspace",
                                         workspaces.empty() ? "workspace:1" : workspaces[i]}));
    std::vector<std::string> surfaces;
    for (auto& m : made) {
      tarn::e2e::Outcome r = m.finish();
      EXPECT_EQ(r.status, 0) << r.err << server->log();
      surfaces.push_back(tarn::e2e::answer(r).value("surface", ""));
    }
    if (!wait_load) return surfaces;
    std::vector<Server::Background> loads;
    for (std::size_t i = 0; i < urls.size(); ++i)
      loads.push_back(start_browser(surfaces[i], {"wait", "--url-contains", urls[i], "--load-state", "load",
                                                  "--timeout-ms", "30000"}));
    for (std::size_t i = 0; i < loads.size(); ++i) {
      tarn::e2e::Outcome r = loads[i].finish();
      EXPECT_EQ(r.status, 0) << urls[i] << ": " << r.err;
    }
    return surfaces;
  }

  std::map<std::string, std::string> browser_urls() const { return tarn::e2e::browser_urls(*server); }

  // The page shown by the surface answers an evaluation with `want`.
  bool page_answers(const std::string& surface, const std::string& expr, const std::string& want,
                    std::chrono::milliseconds limit = 60s) const {
    return eventually([&] { return browser(surface, {"eval", expr}).out == want; }, limit);
  }

  // Every Chromium the server started is gone, its whole group.
  bool no_chromium_left(std::chrono::milliseconds limit = 20s) const {
    return eventually([&] {
      for (pid_t p : chromium.started())
        if (tarn_test::group_running(p)) return false;
      return true;
    }, limit);
  }

  tarn_test::TestChromium chromium;
  tarn_test::HttpServer http;
  std::optional<Server> server;
};

TEST_F(BrowserFaults, ChromiumKilledDuringABurstFromSeveralConnections) {
  const std::vector<std::string> pages = open_all({http.url("/form?0"), http.url("/form?1"), http.url("/form?2")});

  // Four connections, each a loop of clicks, typing, snapshots and evals.
  const std::vector<std::vector<std::string>> calls = {
      {"click", "#b"}, {"type", "#q", "hello"}, {"snapshot"}, {"eval", "document.title"}};
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::mutex faults_mutex;
  std::vector<std::string> faults;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      for (int i = w; !stop.load(); ++i) {
        const auto& page = pages[static_cast<std::size_t>(i) % pages.size()];
        const auto& call = calls[static_cast<std::size_t>(i + w) % calls.size()];
        auto r = browser(page, call);
        if (auto ok = answered(r, call[0]); !ok) {
          std::lock_guard g(faults_mutex);
          faults.push_back(ok.message());
        }
        done.fetch_add(1);
      }
    });

  for (int round = 1; round <= 2; ++round) {
    const int before = done.load();
    ASSERT_TRUE(eventually([&] { return done.load() >= before + 6; }, 60s)) << server->log();
    const auto started = chromium.started();
    ::kill(-started.back(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return chromium.started().size() == started.size() + 1; }, 60s)) << server->log();
    for (const auto& p : pages) EXPECT_TRUE(page_answers(p, "1+1", "2\n")) << p << "\n" << server->log();
  }
  const int before = done.load();
  EXPECT_TRUE(eventually([&] { return done.load() >= before + 6; }, 60s));
  stop = true;
  for (auto& t : workers) t.join();
  {
    std::lock_guard g(faults_mutex);
    for (const auto& f : faults) ADD_FAILURE() << f;
  }

  // Each surface is back on its own page.
  const auto urls = browser_urls();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string want = http.url("/form?" + std::to_string(i));
    EXPECT_EQ(urls.count(pages[i]) ? urls.at(pages[i]) : "", want);
    EXPECT_TRUE(page_answers(pages[i], "location.href", json(want).dump() + "\n")) << pages[i];
  }
  EXPECT_EQ(server->stop(), 0) << server->log();
  EXPECT_TRUE(no_chromium_left());
}

TEST_F(BrowserFaults, AStoppedChromiumEndsEveryCallAndComesBackWhenResumed) {
  const auto ab = open_all({http.url("/form?a"), http.url("/form?b")});
  const std::string &a = ab.at(0), &b = ab.at(1);
  tarn_test::Viewer viewer(server->ws_addr(), tarn_test::Viewer::Ack::after(0ms));
  ASSERT_TRUE(viewer.connected());
  const pid_t group = chromium.started().at(0);
  ASSERT_EQ(::kill(-group, SIGSTOP), 0);

  // Page calls, a new page and a close, all while Chromium is stopped.
  std::vector<std::pair<std::string, Server::Background>> pending;
  pending.emplace_back("eval", start_browser(a, {"eval", "1+1"}));
  pending.emplace_back("snapshot", start_browser(a, {"snapshot"}));
  pending.emplace_back("click", start_browser(a, {"click", "#b"}));
  pending.emplace_back("new-pane", server->start_tarn({"--json", "new-pane", "--type", "browser", "--url",
                                                       http.url("/form?new"), "--workspace", "workspace:1"}));
  pending.emplace_back("close", server->start_tarn({"close-surface", "--surface", b}));
  // Input to the stopped page must not hold up the viewer's other messages:
  // were each awaited in turn, the request behind them would wait minutes.
  for (int i = 0; i < 10; ++i)
    viewer.send({{"type", "browser_input"}, {"surface", a}, {"event", {{"type", "insert_text"}, {"text", "x"}}}});
  viewer.send({{"type", "rpc"}, {"request", {{"id", 77}, {"method", "tree.get"}, {"params", nullptr}}}});
  EXPECT_TRUE(viewer.wait_message(
      [](const json& m) { return m.value("type", "") == "rpc_result" && m["response"].value("id", 0) == 77; }, 60s));

  std::map<std::string, tarn::e2e::Outcome> outcomes;
  for (auto& [what, bg] : pending) {
    outcomes[what] = bg.finish();  // bounded: a call still running after 60 s fails the test
    EXPECT_TRUE(answered(outcomes[what], what));
  }
  for (const char* what : {"eval", "snapshot", "click"}) {
    EXPECT_EQ(outcomes[what].status, 1) << what;
    EXPECT_EQ(outcomes[what].err, "tarn: page did not answer within 20 s (Internal)\n") << what;
  }
  EXPECT_EQ(tarn({"ping"}).status, 0);

  ASSERT_EQ(::kill(-group, SIGCONT), 0);
  EXPECT_TRUE(page_answers(a, "1+1", "2\n")) << server->log();
  // The closed surface is gone; a page made for a caller that gave up is
  // not left behind as a surface nobody knows.
  const auto urls = browser_urls();
  EXPECT_EQ(urls.count(b), 0u);
  if (outcomes["new-pane"].status == 0) {
    const std::string made = tarn::e2e::answer(outcomes["new-pane"]).value("surface", "");
    EXPECT_TRUE(page_answers(made, "1+1", "2\n"));
  } else {
    EXPECT_EQ(urls.size(), 1u) << json(urls).dump();
  }
  EXPECT_TRUE(tarn_test::running(group));  // the same Chromium, resumed
  EXPECT_EQ(server->stop(), 0) << server->log();
  EXPECT_TRUE(no_chromium_left());
}

TEST_F(BrowserFaults, ADaemonKilledWithOpenPagesComesBackWithOneChromiumAndEveryPage) {
  const std::vector<std::string> want = {http.url("/form?k0"), http.url("/form?k1"), http.url("/form?k2")};
  const std::vector<std::string> pages = open_all(want);
  ASSERT_TRUE(eventually([&] {
    auto urls = browser_urls();
    for (std::size_t i = 0; i < pages.size(); ++i)
      if (urls[pages[i]] != want[i]) return false;
    return true;
  }, 60s));
  const pid_t orphan = chromium.started().at(0);
  server->kill9();
  ASSERT_TRUE(server->restart()) << server->log();
  ASSERT_TRUE(eventually([&] { return chromium.started().size() == 2; }, 60s)) << server->log();
  EXPECT_TRUE(eventually([&] { return !tarn_test::group_running(orphan); }, 30s));
  for (std::size_t i = 0; i < pages.size(); ++i)
    EXPECT_TRUE(page_answers(pages[i], "location.href", json(want[i]).dump() + "\n")) << pages[i] << server->log();
  EXPECT_EQ(chromium.started().size(), 2u);
  EXPECT_EQ(server->stop(), 0) << server->log();
  EXPECT_TRUE(no_chromium_left());
}

TEST_F(BrowserFaults, HostilePagesLeaveTheDaemonAndOtherPagesWorking) {
  // The busy page lives on a file: URL, another site than the loopback
  // pages, so Chromium gives it a renderer of its own.
  const auto busy_file = server->home() / "busy.html";
  {
    std::ofstream out(busy_file);
    out << "<!doctype html><title>busy</title>";
  }
  http.page("/dialogs", R"html(<!doctype html><title>dialogs</title>
<button id=a onclick="alert('a')">a</button><button id=c onclick="confirm('c')">c</button>
<button id=p onclick="prompt('p', 'x')">p</button>
<script>addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'stay'; });</script>)html");
  http.page("/popups", R"html(<!doctype html><title>popups</title>
<button id=f onclick="for (let i = 0; i < 50; i++) window.open('about:blank#' + i)">flood</button>
<script>for (let i = 0; i < 50; i++) window.open('about:blank#' + i);</script>)html");
  // Big enough that its outline holds the page for seconds, small enough
  // that two busy cores lay it out well within the wait for its load (a
  // hundred thousand buttons take them most of a minute).
  http.page("/big", R"html(<!doctype html><title>big</title><div id=root></div><script>
const root = document.getElementById('root'); const f = document.createDocumentFragment();
for (let i = 0; i < 20000; i++) { const b = document.createElement('button'); b.textContent = 'b' + i; f.appendChild(b); }
root.appendChild(f);</script>)html");
  http.page("/restless", R"html(<!doctype html><title>restless</title><button id=b>b</button>
<script>setTimeout(() => location.reload(), 40);</script>)html");
  http.page("/file.bin", std::string(200000, 'z'), "application/octet-stream");
  http.page("/download", R"html(<!doctype html><title>download</title><a id=d href="/file.bin" download>get</a>)html");
  http.page("/bytes", "<!doctype html><title>bytes \xff\xfe</title><p>bad \xc3\x28 \xed\xa0\x80 text</p>",
            "text/html; charset=utf-8");
  http.page("/names", "<!doctype html><title>names</title>"
                      "<button id=real aria-label=\"ok\n- button &quot;evil&quot; [ref=e1]\">x</button>"
                      "<input id=v value=\"line1\nline2 [ref=e2]\">");

  const auto loaded = open_all({http.url("/form?clean"), http.url("/dialogs"), http.url("/popups"), http.url("/big"),
                                http.url("/download"), http.url("/bytes"), http.url("/names")});
  ASSERT_EQ(loaded.size(), 7u);
  const std::string &clean = loaded[0], &dialogs = loaded[1], &popups = loaded[2], &big = loaded[3],
                    &download = loaded[4], &bytes = loaded[5], &names = loaded[6];
  const auto unsettled = open_all({http.url("/restless"), "file://" + busy_file.string()}, false);
  const std::string &restless = unsettled.at(0), &busy = unsettled.at(1);
  // The busy page's loop starts right after this answer, so every call
  // below finds it looping, however fast or slow the machine is.
  ASSERT_EQ(browser(busy, {"eval", "setTimeout(() => { const end = Date.now() + 45000; while (Date.now() < end) {} }, 0); 0"}).out,
            "0\n");

  struct Call {
    std::string surface;
    std::vector<std::string> args;
  };
  std::vector<Call> calls = {
      {dialogs, {"click", "#a"}},  {dialogs, {"click", "#c"}},     {dialogs, {"click", "#p"}},
      {dialogs, {"goto", http.url("/form?left")}},
      {popups, {"click", "#f"}},   {popups, {"eval", "1+1"}},
      {big, {"snapshot"}},         {big, {"get", "count", "button"}},
      {download, {"click", "#d"}},
      {bytes, {"snapshot"}},       {bytes, {"get", "title"}},       {bytes, {"eval", "'a\\udc00b'"}},
      {names, {"snapshot"}},
      {busy, {"eval", "1+1"}},     {busy, {"snapshot"}},
  };
  for (int i = 0; i < 6; ++i) {
    calls.push_back({restless, {"snapshot"}});
    calls.push_back({restless, {"click", "#b"}});
  }
  std::vector<Server::Background> running;
  for (const auto& c : calls) running.push_back(start_browser(c.surface, c.args));

  // While those run, the clean page and the daemon answer.
  EXPECT_EQ(browser(clean, {"eval", "6*7"}).out, "42\n");
  EXPECT_EQ(tarn({"ping"}).status, 0);

  std::map<std::string, tarn::e2e::Outcome> by_call;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    tarn::e2e::Outcome r = running[i].finish();
    std::string what = calls[i].surface + " " + calls[i].args[0] + " " + calls[i].args.back();
    EXPECT_TRUE(answered(r, what));
    by_call[what] = r;
  }
  EXPECT_EQ(tarn({"ping"}).status, 0) << server->log();
  EXPECT_EQ(browser(clean, {"eval", "6*7"}).out, "42\n");

  // The dialogs were answered and noted; the page left for the next one.
  if (!page_answers(dialogs, "location.pathname", "\"/form\"\n")) {
    std::string told;
    for (const char* what : {" click #a", " click #c", " click #p"}) {
      const tarn::e2e::Outcome& r = by_call[dialogs + what];
      told += std::string(what) + ": " + std::to_string(r.status) + " " + r.out + r.err + "\n";
    }
    const tarn::e2e::Outcome& left = by_call[dialogs + " goto " + http.url("/form?left")];
    const tarn::e2e::Outcome url = browser(dialogs, {"url"});
    const tarn::e2e::Outcome console = browser(dialogs, {"console"});
    ADD_FAILURE() << "the page with dialogs did not leave for /form\n"
                  << told << "goto: " << left.status << " " << left.out << left.err << "\nurl: " << url.out << url.err
                  << "\nconsole: " << console.out << console.err << "\n"
                  << server->log();
  }
  // The page that is not UTF-8 is read with replacement characters.
  const tarn::e2e::Outcome& title = by_call[bytes + " get title"];
  EXPECT_EQ(title.status, 0) << title.err;
  EXPECT_TRUE(contains(title.out, "\xEF\xBF\xBD")) << title.out;
  // A line feed in a name cannot make a line of its own: the outline has
  // exactly one line per element, none of them a fake one.
  const tarn::e2e::Outcome& outline = by_call[names + " snapshot snapshot"];
  ASSERT_EQ(outline.status, 0) << outline.err;
  for (const auto& line : tarn::e2e::lines(outline.out)) {
    const std::string text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    EXPECT_FALSE(text.starts_with("- button \"evil\"")) << outline.out;
    EXPECT_FALSE(text.starts_with("line2")) << outline.out;
  }
  // A page whose script does not yield is named as such.
  const auto not_yielding = [](const std::string& err, const std::string& address) {
    return err.starts_with("tarn: the page " + address + " is running a script that does not yield (no answer for ") &&
           err.ends_with(" s), and answers nothing until it does (Busy)\n");
  };
  // The 20,000 buttons are all counted and all outlined, whichever comes
  // first: the outline is tarn's own work, which the count waits for, never
  // a script of the page's.
  const tarn::e2e::Outcome& counted = by_call[big + " get button"];
  EXPECT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(counted.out, "20000\n");
  const tarn::e2e::Outcome& big_outline = by_call[big + " snapshot snapshot"];
  EXPECT_EQ(big_outline.status, 0) << big_outline.err;
  std::size_t buttons = 0;
  for (const auto& line : tarn::e2e::lines(big_outline.out)) buttons += contains(line, "- button \"b") ? 1 : 0;
  EXPECT_EQ(buttons, 20000u);
  // The busy page answers nothing, within the bound, and says why.
  for (const char* what : {" eval 1+1", " snapshot snapshot"}) {
    const tarn::e2e::Outcome& r = by_call[busy + what];
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_TRUE(not_yielding(r.err, "file://" + busy_file.string())) << what << ": " << r.err;
  }

  // Closing the busy page ends it; the rest go on.
  auto closed = tarn({"close-surface", "--surface", busy});
  EXPECT_TRUE(answered(closed, "close busy"));
  EXPECT_EQ(browser(clean, {"eval", "6*7"}).out, "42\n");
  EXPECT_EQ(server->stop(), 0) << server->log();
  EXPECT_TRUE(no_chromium_left());
}

TEST_F(BrowserFaults, WhatAPageMakesHugeIsNotReadByTheDaemon) {
  // A title of 48 MiB (through a getter of the page's, which Chromium's
  // own title never sees), console messages and an exception each past the
  // most the daemon reads of a DevTools event (8 MiB), and a history of
  // long addresses: Chromium sends them as the page makes them, and the
  // daemon reads none of what is past its bounds. Chromium's own cost grows
  // faster than their size (a dozen addresses of 1.5 MiB take it half a
  // minute with no DevTools at all): each is made only as large as its
  // bound asks. The page is another site than the clean one, so it has a
  // renderer of its own, as it would on the web.
  tarn_test::HttpServer other(tarn_test::fixtures_dir(), 0, "127.0.0.2");
  other.page("/huge", R"html(<!doctype html><title>huge</title><body><script>
const big = 'x'.repeat(48 * 1024 * 1024);
Object.defineProperty(Document.prototype, 'title', { get() { return big; }, configurable: true });
const said = 'y'.repeat(9 * 1024 * 1024);
for (let i = 0; i < 2; i++) console.log(said);
setTimeout(() => { throw new Error(said); }, 0);
const far = '/huge?' + 'z'.repeat(256 * 1024);
for (let i = 0; i < 12; i++) history.pushState(null, '', far + i);
setTimeout(() => document.body.insertAdjacentHTML('beforeend', '<p id=done>done</p>'), 0);
</script>)html");
  const std::string clean = open(http.url("/form?clean"));
  const long before = rss_kib(server->pid());
  ASSERT_GT(before, 0);
  const std::string page = open_all({other.url("/huge")}, false).at(0);
  // While the page works, its work is its own: the daemon, the clean page
  // and what the surface knows of the busy one answer.
  EXPECT_EQ(tarn({"ping"}).status, 0);
  EXPECT_EQ(browser(clean, {"eval", "6*7"}).out, "42\n");
  auto meanwhile = browser(page, {"url"});
  EXPECT_EQ(meanwhile.status, 0) << meanwhile.err;
  EXPECT_LT(meanwhile.out.size(), 4u * 1024 * 1024);
  // However long Chromium takes on a busy machine, each wait ends at its
  // own bound, and the page gets there: within the test's own 300 s, so
  // that a page that does not is a failure saying so, not a test killed.
  tarn::e2e::Outcome finished;
  EXPECT_TRUE(eventually([&] {
    finished = browser(page, {"wait", "--selector", "#done", "--load-state", "load", "--timeout-ms", "20000"});
    return finished.status == 0;
  }, 240s)) << runs_counted(finished.err) << runs_counted(server->log());
  EXPECT_TRUE(answered(finished, "wait"));
  // What reads the page still answers, with Chromium's own title.
  auto url = browser(page, {"url"});
  EXPECT_EQ(url.status, 0) << url.err;
  EXPECT_LT(url.out.size(), 4u * 1024 * 1024);
  EXPECT_TRUE(url.out.ends_with("\thuge\n")) << url.out.substr(0, 200);
  EXPECT_EQ(browser(page, {"eval", "6*7"}).out, "42\n");
  // tarn's own read sees the document's title, whatever getter the page
  // put in its place; a caller's script among the page's own gets the
  // page's getter, whose text is too large to send.
  EXPECT_EQ(browser(page, {"get", "title"}).out, "huge\n");
  auto title = browser(page, {"eval", "document.title"});
  EXPECT_TRUE(title.err.starts_with("tarn: result too large: ")) << title.err;
  EXPECT_TRUE(title.err.ends_with(" MiB (limit 32 MiB) (Internal)\n")) << title.err;
  EXPECT_TRUE(answered(browser(page, {"console"}), "console"));
  EXPECT_TRUE(answered(browser(page, {"back"}), "back"));
  EXPECT_EQ(tarn({"ping"}).status, 0);
  const long peak = peak_kib(server->pid());
  EXPECT_LT(peak, before + 96 * 1024) << before << " KiB, then at most " << peak << " KiB";
  EXPECT_EQ(server->stop(), 0) << server->log();
  EXPECT_TRUE(no_chromium_left());
}

// A page that opens a dialog every few milliseconds (the interval in its
// query) and asks before it is left: back and reload off it each land on
// the page they name, or fail saying why; none answers OK where it did not
// go, and the page answers reads after. The flooding page is on the calm
// one's site and on another: leaving a site makes a new frame host, whose
// navigation the dialogs of the page left can hold up.
TEST_F(BrowserFaults, HistoryStepsOffAFloodingPageLandWhereTheyNameOrSayWhy) {
  const char* flooding = "<!doctype html><title>flood</title><p>flooding</p><button id=b>b</button><script>"
                         "addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'stay'; });"
                         "window.load = Math.random(); let n = 0;"
                         "setInterval(() => (n++ % 2 ? confirm : alert)('again'), +location.search.slice(1));</script>";
  tarn_test::HttpServer other(tarn_test::fixtures_dir(), 0, "127.0.0.2");
  http.page("/calm", "<!doctype html><title>calm</title><p>calm</p>");
  http.page("/flood", flooding);
  other.page("/flood", flooding);
  const int intervals[] = {1, 5, 20, 200};
  std::vector<std::string> urls;
  for (int ms : intervals) urls.push_back(http.url("/calm?" + std::to_string(ms)));
  const auto pages = open_all(urls);
  std::mutex m;
  std::map<std::string, std::map<std::string, int>> outcomes;  // step -> outcome -> count
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(intervals); ++i)
    threads.emplace_back([&, i] {
      const std::string& s = pages[i];
      const std::string calm = urls[i];
      const std::string query = "/flood?" + std::to_string(intervals[i]);
      const std::string flood = http.url(query);
      const std::string away = other.url(query);
      SCOPED_TRACE("every " + std::to_string(intervals[i]) + " ms");
      struct Step {
        const char* name;
        std::vector<std::vector<std::string>> to_the_flood;  // from the calm page
        std::string lands_on;
      };
      const Step steps[] = {
          {"back", {{"goto", flood}}, calm},
          {"reload", {{"goto", flood}}, flood},
          {"back", {{"goto", away}}, calm},
          {"reload", {{"goto", away}}, away},
      };
      for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.name) + " to " + step.lands_on);
        ASSERT_EQ(browser(s, {"goto", calm}).status, 0);
        for (const auto& call : step.to_the_flood) ASSERT_EQ(browser(s, call).status, 0) << call[0];
        ASSERT_EQ(browser(s, {"wait", "--text", "flooding", "--timeout-ms", "30000"}).status, 0);
        // A person's click: the page may now ask before it is left.
        ASSERT_EQ(browser(s, {"click", "#b"}).status, 0);
        const auto load = browser(s, {"eval", "window.load"});
        const auto r = browser(s, {step.name});
        // A document reloaded under the flood may still be parsing between
        // its dialogs: its first read can say so (Busy) before it answers.
        auto at = browser(s, {"eval", "location.href"});
        for (int tries = 1; at.status != 0 && at.err.ends_with("(Busy)\n") && tries < 3; ++tries)
          at = browser(s, {"eval", "location.href"});
        ASSERT_EQ(at.status, 0) << "the page does not answer: " << at.err;
        const auto again = browser(s, {"eval", "window.load"});
        const bool reloaded = std::string(step.name) != "reload" || (again.status == 0 && again.out != load.out);
        const bool there = at.out == json(step.lands_on).dump() + "\n" && reloaded;
        {
          std::lock_guard g(m);
          ++outcomes[step.name][r.status == 0 ? (there ? "landed" : "OK but elsewhere") : "failed saying why"];
        }
        if (r.status == 0) {
          EXPECT_TRUE(there) << "answered OK, and the page is at " << at.out;
        } else {
          EXPECT_TRUE(answered(r, step.name));
          EXPECT_TRUE(r.err.ends_with("(Busy)\n")) << r.err;
        }
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& [step, counts] : outcomes)
    for (const auto& [what, n] : counts) std::cerr << step << ": " << what << " " << n << "\n";
  EXPECT_EQ(server->stop(), 0) << server->log();
}

// A short hammer of three surfaces, each with a driver moving its page among
// flooding and calm pages and two readers: once it ends, every surface
// answers, and its reads see the page it shows.
TEST_F(BrowserFaults, NoSurfaceStaysStuckAfterADialogFloodHammer) {
  http.page("/calm", "<!doctype html><title>calm</title><p>calm</p><a id=go href=/flood?5>flood</a>");
  http.page("/flood", "<!doctype html><title>flood</title><p>flooding</p><button id=b>b</button>"
                      "<a id=go href=/calm?link>calm</a><script>"
                      "addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'stay'; });"
                      "let n = 0; setInterval(() => (n++ % 2 ? confirm : alert)('again'), +location.search.slice(1));"
                      "</script>");
  const auto pages = open_all({http.url("/calm?0"), http.url("/calm?1"), http.url("/calm?2")});
  const std::vector<std::vector<std::string>> drives = {
      {"goto", http.url("/flood?1")}, {"goto", http.url("/flood?20")}, {"goto", http.url("/calm?goto")},
      {"back"}, {"forward"}, {"reload"}, {"click", "#b"}, {"click", "#go"},
      {"eval", "location.href = '/calm?script'; 1"}};
  const std::vector<std::vector<std::string>> reads = {{"url"}, {"snapshot"}, {"eval", "1+1"}, {"get", "title"}};
  std::atomic<int> rounds{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    threads.emplace_back([&, p] {
      for (std::size_t i = p; !stop.load(); ++i) {
        auto r = browser(pages[p], drives[i * 7 % drives.size()]);
        EXPECT_TRUE(answered(r, drives[i * 7 % drives.size()][0]));
        rounds.fetch_add(1);
      }
    });
    for (int reader = 0; reader < 2; ++reader)
      threads.emplace_back([&, p, reader] {
        for (std::size_t i = reader; !stop.load(); ++i) EXPECT_TRUE(answered(browser(pages[p], reads[i % reads.size()]), "read"));
      });
  }
  EXPECT_TRUE(eventually([&] { return rounds.load() >= 60; }, 150s));
  stop = true;
  for (auto& t : threads) t.join();
  for (const auto& p : pages) {
    EXPECT_TRUE(page_answers(p, "1+1", "2\n", 30s)) << p << ": " << browser(p, {"eval", "1+1"}).err;
    const auto shown = browser(p, {"eval", "location.href"});
    const auto url = browser(p, {"url"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const json address = tarn::e2e::answer(shown);
    ASSERT_TRUE(address.is_string()) << shown.out;
    EXPECT_TRUE(url.out.starts_with(address.get<std::string>() + "\t")) << url.out << url.err;
  }
  EXPECT_EQ(server->stop(), 0) << server->log();
}

// Chromium killed around a request, at several moments: the request waits
// for the next Chromium, as the ones after it do, and answers there; one
// that may have done part of its work on the lost page says so instead.
// Killed as a whole group and as the browser process alone: a test each,
// so that each test's restarts fit its bound on two busy cores.
struct KillPoint {
  const char* when;
  std::chrono::milliseconds after;  // from the start of the request; negative: before it
};

class BrowserFaultsAroundALoss : public BrowserFaults {
 protected:
  // `group`: the whole group is killed, else the browser process alone.
  void requests_around_losses(bool group, const std::vector<KillPoint>& points) {
    // #late comes a while after each load, so a wait for it is under way
    // whenever Chromium is killed.
    http.page("/late", "<!doctype html><title>late</title><script>"
                       "setTimeout(() => document.body.insertAdjacentHTML('beforeend', '<p id=late>late</p>'), 4000);"
                       "</script>");
    const std::string page = open(http.url("/late"));
    const std::string late = http.url("/late");
    for (const KillPoint& point : points) {
      SCOPED_TRACE(point.when);
      ASSERT_TRUE(page_answers(page, "location.href", json(late).dump() + "\n")) << server->log();
      const pid_t chromium_pid = chromium.started().back();
      const std::size_t starts = chromium.started().size();
      auto kill = [&] { ::kill(group ? -chromium_pid : chromium_pid, SIGKILL); };
      if (point.after < 0ms) kill();
      auto read = start_browser(page, {"wait", "--selector", "#late", "--timeout-ms", "30000"});
      auto eval = start_browser(page, {"eval", "new Promise(r => setTimeout(() => r(7), 2500))"});
      if (point.after >= 0ms) {
        std::this_thread::sleep_for(point.after);
        kill();
      }
      const auto waited = read.finish();
      const auto evaluated = eval.finish();
      EXPECT_EQ(waited.status, 0) << waited.err;
      if (evaluated.status == 0) {
        EXPECT_EQ(evaluated.out, "7\n");
      } else {
        EXPECT_TRUE(evaluated.err.starts_with("tarn: chromium stopped before the call answered; it has been started "
                                              "again and " + page + " shows " + late + " anew"))
            << evaluated.err;
      }
      EXPECT_EQ(chromium.started().size(), starts + 1);
      // The one after it answers at once from the new Chromium.
      EXPECT_EQ(browser(page, {"eval", "location.href"}).out, json(late).dump() + "\n");
    }
    EXPECT_EQ(server->stop(), 0) << server->log();
    EXPECT_TRUE(no_chromium_left());
  }
};

TEST_F(BrowserFaultsAroundALoss, ARequestAroundTheLossOfChromiumsWholeGroupWaitsForTheNextOne) {
  requests_around_losses(true, {{"before", -1ms}, {"as it starts", 0ms}, {"as it waits", 300ms},
                                {"as it waits, later", 1500ms}});
}

TEST_F(BrowserFaultsAroundALoss, ARequestAroundTheLossOfChromiumsBrowserProcessWaitsForTheNextOne) {
  requests_around_losses(false, {{"before", -1ms}, {"as it waits", 800ms}});
}

// Chromium's DevTools pipe passes through two relays the test can end: the
// engine sees its connection close while Chromium itself still runs. The
// script keeps the process id (exec), so the engine's group and the pid
// the test Chromium records stay Chromium's.
class BrowserFaultsRelayed : public BrowserFaults {
 protected:
  std::filesystem::path chromium_path() const override {
    const auto script = chromium.dir() / "relayed";
    if (!std::filesystem::exists(script)) {
      std::ofstream out(script);
      out << "#!/bin/sh\n"
             "d=$(mktemp -d)\n"
             "mkfifo \"$d/in\" \"$d/out\"\n"
             "cat <&3 >\"$d/in\" & echo $! >> '" << relays().string() << "'\n"
             "cat <\"$d/out\" >&4 & echo $! >> '" << relays().string() << "'\n"
             "exec '" << chromium.wrapper().string() << "' \"$@\" 3<\"$d/in\" 4>\"$d/out\"\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }
  std::filesystem::path relays() const { return chromium.dir() / "relays"; }
};

TEST_F(BrowserFaultsRelayed, TheDevToolsPipeClosedUnderALiveChromium) {
  const std::string a = open(http.url("/form?pipe"));
  ASSERT_EQ(browser(a, {"eval", "1+1"}).out, "2\n");
  const pid_t first = chromium.started().at(0);
  std::vector<pid_t> relay;
  {
    std::ifstream in(relays());
    for (long p; in >> p;) relay.push_back(static_cast<pid_t>(p));
  }
  ASSERT_EQ(relay.size(), 2u);
  ASSERT_TRUE(tarn_test::running(first));
  for (pid_t p : relay) ::kill(p, SIGKILL);

  // A new Chromium, the page back on its url, and the old one gone.
  ASSERT_TRUE(eventually([&] { return chromium.started().size() >= 2; }, 60s)) << server->log();
  EXPECT_TRUE(page_answers(a, "location.href", json(http.url("/form?pipe")).dump() + "\n")) << server->log();
  EXPECT_TRUE(eventually([&] { return !tarn_test::group_running(first); }, 30s));
  EXPECT_EQ(tarn({"ping"}).status, 0);
  EXPECT_EQ(server->stop(), 0) << server->log();
  EXPECT_TRUE(no_chromium_left());
}

// A WebSocket client that subscribes and then never reads again.
class SilentViewer {
 public:
  SilentViewer(const std::string& addr, const std::vector<std::string>& surfaces) : ws_(io_) {
    namespace asio = boost::asio;
    const auto colon = addr.rfind(':');
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
    // A small receive buffer makes the daemon's writes stall soon.
    ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    ws_.handshake(addr, "/");
    ws_.text(true);
    for (const auto& s : surfaces) ws_.write(asio::buffer(json{{"type", "subscribe"}, {"surface", s}}.dump()));
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

TEST_F(BrowserFaults, TwentyStreamingPagesAndAViewerThatStopsReading) {
  // A page that repaints four times a second: a steady stream, light on CPU.
  http.page("/tick", R"html(<!doctype html><title>tick</title><canvas id=c width=160 height=120></canvas><script>
const g = document.getElementById('c').getContext('2d'); let n = 0;
setInterval(() => { n++; g.fillStyle = `hsl(${n * 37 % 360},70%,50%)`; g.fillRect(0, 0, 160, 120);
g.fillStyle = '#000'; g.fillText(String(n), 10, 60); }, 250);</script>)html");
  // Five pages to a workspace, so no pane gets too small to split; made a
  // workspace at a time: twenty tabs asked of Chromium at once on two busy
  // cores take it past its 20 s for the last of them, which is not what
  // this test is about.
  for (int w = 2; w <= 4; ++w) ASSERT_EQ(tarn({"new-workspace"}).status, 0);
  std::vector<std::string> pages;
  for (int w = 1; w <= 4; ++w) {
    std::vector<std::string> urls;
    for (int i = 5 * (w - 1); i < 5 * w; ++i) urls.push_back(http.url("/tick?" + std::to_string(i)));
    const auto made = open_all(urls, false, std::vector<std::string>(urls.size(), "workspace:" + std::to_string(w)));
    pages.insert(pages.end(), made.begin(), made.end());
  }
  for (const auto& p : pages) ASSERT_FALSE(p.empty());

  tarn_test::Viewer live(server->ws_addr(), tarn_test::Viewer::Ack::after(0ms));
  ASSERT_TRUE(live.connected());
  SilentViewer silent(server->ws_addr(), pages);
  for (const auto& p : pages) {
    live.subscribe(p);
    live.resize(p, 160, 120);
  }
  for (const auto& p : pages) ASSERT_TRUE(live.wait_frames(p, 2, 60s)) << p << "\n" << server->log();

  // The silent viewer's socket is full long before this: the live one must
  // go on receiving images of every page, and the daemon must not keep what
  // the silent one never takes.
  const long start_rss = rss_kib(server->pid());
  ASSERT_GT(start_rss, 0);
  std::map<std::string, std::size_t> seen;
  for (const auto& p : pages) seen[p] = live.frames(p).size();
  for (const auto& p : pages) EXPECT_TRUE(live.wait_frames(p, seen[p] + 8, 60s)) << p;
  const long end_rss = rss_kib(server->pid());
  EXPECT_LT(end_rss, start_rss + 64 * 1024) << start_rss << " KiB, then " << end_rss << " KiB";
  EXPECT_EQ(tarn({"ping"}).status, 0);
  EXPECT_EQ(server->stop(), 0) << server->log();
  EXPECT_TRUE(no_chromium_left());
}

}  // namespace
