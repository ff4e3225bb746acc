// Pages that keep the browser from answering, end to end: `tarn server`
// with a real headless Chromium, a page whose own script never yields (once
// it has loaded, and while it is still being parsed), and a caller's promise
// that never settles. Each command answers what the surface knows, or says
// why the page cannot answer, within the bound a read has.

#include "e2e_util.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/test_chromium.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::e2e::Outcome;
using tarn::e2e::Server;

// The bound of a read, and what a machine far busier than the test was
// written for may add to it.
constexpr auto kBound = 10s;
constexpr auto kSlack = 6s;
// What the surface answers from its own record takes at most, on such a
// machine: a second or two, where waiting out a page's bound takes eight.
constexpr auto kQuick = 5s;

struct Timed {
  Outcome r;
  std::chrono::milliseconds took{};
};

class BrowserBusy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
    http.page("/a", "<!doctype html><title>A</title><p id=p>page A</p>");
    http.page("/b", "<!doctype html><title>B</title><p id=p>page B</p>");
    server.emplace(std::vector<std::string>{"--chromium-path", chromium.wrapper().string()});
    ASSERT_TRUE(server->ready()) << server->log();
    ASSERT_EQ(tarn({"new-workspace", "--name", "web"}).status, 0);
  }

  Outcome tarn(std::vector<std::string> args) { return server->tarn(std::move(args)); }
  Timed browser(const std::string& surface, std::vector<std::string> args) {
    args.insert(args.begin(), {"browser", surface});
    const auto start = std::chrono::steady_clock::now();
    Timed t{tarn(std::move(args))};
    t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return t;
  }
  std::string open(const std::string& url) {
    auto made = tarn({"--json", "new-pane", "--type", "browser", "--url", url});
    EXPECT_EQ(made.status, 0) << made.err << server->log();
    const std::string surface = tarn::e2e::answer(made).value("surface", "");
    auto loaded = browser(surface, {"wait", "--url-contains", url, "--load-state", "load", "--timeout-ms", "30000"});
    EXPECT_EQ(loaded.r.status, 0) << loaded.r.err;
    return surface;
  }
  // Starts a loop that never ends on the page shown, right after this
  // answer, however fast or slow the machine is.
  void spin(const std::string& surface) {
    auto started = browser(surface, {"eval", "setTimeout(() => { while (true) {} }, 0); 0"});
    ASSERT_EQ(started.r.out, "0\n") << started.r.err;
  }

  // The error of input sent to a page whose script then did not yield.
  static ::testing::AssertionResult not_yielding_input(const Outcome& r, const std::string& address) {
    const std::string head = "tarn: the page " + address + " is running a script that does not yield (no answer for ";
    if (r.status == 1 && r.err.starts_with(head) &&
        r.err.ends_with(" s); what was sent to it may still reach it once it does (Busy)\n"))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << r.status << ", out: " << r.out << ", err: " << r.err;
  }

  // The error a command that needs a page whose script does not yield ends with.
  static ::testing::AssertionResult not_yielding(const Outcome& r, const std::string& address) {
    const std::string head = "tarn: the page " + address + " is running a script that does not yield (no answer for ";
    if (r.status == 1 && r.out.empty() && r.err.starts_with(head) &&
        r.err.ends_with(" s), and answers nothing until it does (Busy)\n"))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << r.status << ", out: " << r.out << ", err: " << r.err;
  }

  tarn_test::TestChromium chromium;
  tarn_test::HttpServer http;
  std::optional<Server> server;
};

TEST_F(BrowserBusy, APageWhoseScriptDoesNotYieldIsNamedAndWhatTheSurfaceKnowsAnswers) {
  const std::string address = http.url("/a");
  const std::string s = open(address);
  spin(s);
  // What the surface knows answers without the page.
  const Timed url = browser(s, {"url"});
  EXPECT_EQ(url.r.status, 0) << url.r.err;
  EXPECT_EQ(url.r.out, address + "\tA\n");
  EXPECT_LT(url.took, kSlack);
  // The first read that needs the page gives up on it within the bound,
  // saying why; never an empty value.
  const Timed title = browser(s, {"get", "title"});
  EXPECT_TRUE(not_yielding(title.r, address));
  EXPECT_LT(title.took, kBound + kSlack);
  // Every one after it knows at once; no input is sent to queue up.
  const std::vector<std::vector<std::string>> calls = {
      {"get", "url"}, {"get", "text", "#p"}, {"snapshot"}, {"eval", "1+1"}, {"click", "#p"},
      {"screenshot", "--path", (server->dir() / "shot.png").string()}};
  for (const auto& args : calls) {
    const Timed t = browser(s, args);
    EXPECT_TRUE(not_yielding(t.r, address)) << args[0];
    EXPECT_LT(t.took, kSlack) << args[0];
  }
  const Timed again = browser(s, {"url"});
  EXPECT_EQ(again.r.out, address + "\tA\n");
  EXPECT_LT(again.took, kSlack);
  // A wait goes on to its own bound and names what held it up.
  const Timed waited = browser(s, {"wait", "--selector", "#none", "--timeout-ms", "1500"});
  EXPECT_EQ(waited.r.err, "tarn: wait timed out after 1500 ms waiting for " + address +
                              " to answer (a script there does not yield) (NotFound)\n");
  EXPECT_LT(waited.took, kSlack);
  // Other sites' pages are not held up (a renderer of their own), and
  // closing the page ends it.
  tarn_test::HttpServer elsewhere(tarn_test::fixtures_dir(), 0, "127.0.0.2");
  elsewhere.page("/b", "<!doctype html><title>B</title><p id=p>page B</p>");
  const std::string other = open(elsewhere.url("/b"));
  EXPECT_EQ(browser(other, {"eval", "6*7"}).r.out, "42\n");
  EXPECT_EQ(tarn({"close-surface", "--surface", s}).status, 0);
  EXPECT_EQ(browser(other, {"get", "title"}).r.out, "B\n");
}

TEST_F(BrowserBusy, APageThatDoesNotYieldWhileItIsParsedIsReadAsFarAsTheSurfaceKnows) {
  const std::string address = http.url("/parsing");
  http.page("/parsing", "<!doctype html><title>parsing</title><p>before</p><script>while (true) {}</script><p>after</p>");
  const std::string s = open(http.url("/a"));
  ASSERT_EQ(browser(s, {"goto", address}).r.status, 0);
  const Timed url = browser(s, {"url"});
  EXPECT_EQ(url.r.status, 0) << url.r.err;
  EXPECT_TRUE(url.r.out.starts_with(address + "\t")) << url.r.out;
  EXPECT_EQ(url.r.err, "tarn: the page was still loading; this is what it showed so far\n");
  EXPECT_LT(url.took, kSlack);
  const Timed text = browser(s, {"get", "text", "p"});
  EXPECT_TRUE(not_yielding(text.r, address));
  EXPECT_LT(text.took, kBound + kSlack);
}

// Chromium refuses the history and a reload while the page's next document
// cannot come (the page it replaces does not yield); the caller is told as
// goto tells it.
TEST_F(BrowserBusy, AHistoryStepOrReloadOffABusyPageSaysWhatGotoSays) {
  const std::string a = http.url("/a");
  const std::string b = http.url("/b");
  const std::string s = open(a);
  ASSERT_EQ(browser(s, {"goto", b}).r.status, 0);
  ASSERT_EQ(browser(s, {"wait", "--url-contains", "/b", "--load-state", "load"}).r.status, 0);
  spin(s);
  // Its document cannot replace the busy one.
  const Timed back = browser(s, {"back"});
  const std::string head = "tarn: " + a + " did not answer within ";
  const std::string tail = " s; the page is still loading it (Busy)\n";
  EXPECT_EQ(back.r.status, 1);
  EXPECT_EQ(back.r.err, head + "10" + tail);
  EXPECT_LT(back.took, kBound + kSlack);
  // Each may ask for its own navigation in place of the one under way
  // (where the next document takes over the busy one's frame host), and
  // names the one Chromium last said it started.
  for (const char* step : {"reload", "back", "forward"}) {
    const Timed t = browser(s, {step});
    EXPECT_EQ(t.r.status, 1) << step;
    const bool named = t.r.err.starts_with(head) || t.r.err.starts_with("tarn: " + b + " did not answer within ");
    EXPECT_TRUE(named && t.r.err.ends_with(tail)) << step << ": " << t.r.err;
    EXPECT_LT(t.took, kBound + kSlack) << step;
  }
}

// A goto to the busy page's own site is made in the renderer its script
// holds, and never lands while it spins: the goto says so, as a history
// step does, rather than answering OK for a page that did not move.
// Another site is made in a renderer of its own and frees the surface.
TEST_F(BrowserBusy, AGotoOffABusyPageSaysItDidNotLandAndAnotherSiteFreesIt) {
  tarn_test::HttpServer other_site(tarn_test::fixtures_dir(), 0, "127.0.0.2");
  other_site.page("/c", "<!doctype html><title>C</title><p id=p>page C</p>");
  const std::string b = http.url("/b");
  const std::string s = open(http.url("/a"));
  spin(s);
  const Timed held = browser(s, {"goto", b});
  EXPECT_EQ(held.r.status, 1) << held.r.out;
  EXPECT_EQ(held.r.err, "tarn: " + b + " did not answer within 10 s; the page is still loading it (Busy)\n");
  EXPECT_LT(held.took, kBound + kSlack);
  const Timed freed = browser(s, {"goto", other_site.url("/c")});
  EXPECT_EQ(freed.r.status, 0) << freed.r.err;
  EXPECT_EQ(browser(s, {"eval", "document.title"}).r.out, "\"C\"\n");
}

// tarn's own work in the page (an outline, a read, a caller's script run
// by its evaluator) holds the page's main thread as a script of the page's
// does, longer than a page's script is given on a large page or a busy
// machine; it is never taken for one. A caller's script that runs past
// that bound answers, a read sent meanwhile waits for it and answers, and
// a page whose own script then does not yield is still named within its
// bound.
TEST_F(BrowserBusy, TarnsOwnWorkInThePageIsNotTakenForAScriptOfThePages) {
  const std::string address = http.url("/a");
  const std::string s = open(address);
  auto own = server->start_tarn(
      {"browser", s, "eval", "const end = Date.now() + 12000; while (Date.now() < end) {} 'done'"});
  // Sent while it runs on any machine but one that takes over 11 s to start
  // it; after it, the title is the same.
  std::this_thread::sleep_for(1s);
  const Timed title = browser(s, {"get", "title"});
  EXPECT_EQ(title.r.status, 0) << title.r.err;
  EXPECT_EQ(title.r.out, "A\n");
  const Outcome done = own.finish();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "\"done\"\n");
  spin(s);
  const Timed held = browser(s, {"snapshot"});
  EXPECT_TRUE(not_yielding(held.r, address));
  EXPECT_LT(held.took, kBound + kSlack);
}

TEST_F(BrowserBusy, AnEvaluationWhosePromiseNeverSettlesSaysSo) {
  const std::string s = open(http.url("/a"));
  const Timed pending = browser(s, {"eval", "new Promise(() => {})"});
  EXPECT_EQ(pending.r.status, 1);
  EXPECT_EQ(pending.r.err, "tarn: the promise did not settle within 20 s (Internal)\n");
  // The page itself answered all along.
  EXPECT_EQ(browser(s, {"eval", "new Promise(r => setTimeout(() => r(7), 50))"}).r.out, "7\n");
}

// A page whose first key or press starts a script that does not yield, and
// says so to the server first.
const char* const kStuckByInput = R"html(<!doctype html><title>stuck</title><input id=f autofocus>
<button id=b style='position:fixed;left:20px;top:60px;width:120px;height:60px'>b</button><script>
const stick = () => { navigator.sendBeacon('/stuck?spins', 'x'); for (;;) {} };
f.addEventListener('keydown', stick);
b.addEventListener('mousedown', stick);
</script>)html";

// Input whose first key or press sets the page's script spinning holds the
// surface's input line until it is given up on (the page does not yield);
// a navigation asked for behind it counts that wait against its own bound,
// and the surface's address answers at once after it from what the
// surface knows.
TEST_F(BrowserBusy, ANavigationBehindInputThatStuckThePageTakesItsBoundOnce) {
  struct Step {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> move;
    std::vector<std::vector<std::string>> before;  // the page's history first
    const char* heading_to;                         // where the page is left going
  };
  const std::string text(600, 'x');
  const std::vector<Step> steps = {
      {"goto behind type", {"type", "#f", text}, {"goto", "/b"}, {}, "/b"},
      {"back behind type", {"type", "#f", text}, {"back"}, {{"goto", "/a"}, {"goto", "/stuck"}}, "/a"},
      {"forward behind click", {"click", "#b"}, {"forward"}, {{"goto", "/a"}, {"back"}}, "/a"},
      {"reload behind type", {"type", "#f", text}, {"reload"}, {}, "/stuck"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    // Another site than the case before: not the renderer it left spinning
    // as its page closed.
    tarn_test::HttpServer site(tarn_test::fixtures_dir(), 0, i % 2 == 0 ? "127.0.0.1" : "127.0.0.2");
    site.page("/stuck", kStuckByInput);
    site.page("/a", "<!doctype html><title>A</title><p id=p>page A</p>");
    site.page("/b", "<!doctype html><title>B</title><p id=p>page B</p>");
    const std::string s = open(site.url("/stuck"));
    for (auto args : step.before) {
      if (args.size() > 1) args[1] = site.url(args[1]);
      ASSERT_EQ(browser(s, args).r.status, 0) << args[0];
    }
    ASSERT_EQ(browser(s, {"wait", "--selector", "#f", "--load-state", "load", "--timeout-ms", "30000"}).r.status, 0);
    auto input = server->start_tarn([&] {
      std::vector<std::string> args{"browser", s};
      args.insert(args.end(), step.input.begin(), step.input.end());
      return args;
    }());
    // The input holds the line once the page spins.
    const std::size_t seen = site.received();
    ASSERT_TRUE(tarn_test::eventually(
        [&] {
          const auto targets = site.targets(seen);
          return std::ranges::find(targets, "/stuck?spins") != targets.end();
        },
        30s));
    std::vector<std::string> move = step.move;
    if (move.size() > 1) move[1] = site.url(move[1]);
    const Timed moved = browser(s, move);
    const Timed url = browser(s, {"url"});
    const Outcome held = input.finish();
    EXPECT_TRUE(not_yielding_input(held, site.url("/stuck")));
    // The address was given what the wait in the line left of its bound, or
    // the line held it up to that bound on a machine too busy to give the
    // input up sooner: 10 s either way, never 10 s after 10 s.
    const std::string waited_out =
        "tarn: " + site.url(step.heading_to) + " did not answer within 10 s; the page is still loading it (Busy)\n";
    const std::string held_up = "tarn: input sent to the page before this " + move[0] +
                                " has not got on for 10 s; nothing of this " + move[0] + " was sent (Busy)\n";
    EXPECT_EQ(moved.r.status, 1);
    EXPECT_TRUE(moved.r.err == waited_out || moved.r.err == held_up) << moved.r.err;
    EXPECT_LT(moved.took, kBound + kSlack);
    // The surface knows where it is going; nothing more is waited for.
    EXPECT_EQ(url.r.status, 0) << url.r.err;
    if (moved.r.err == waited_out) {
      EXPECT_TRUE(url.r.out.starts_with(site.url(step.heading_to) + "\t")) << url.r.out;
    }
    EXPECT_LT(url.took, kQuick);
    EXPECT_EQ(tarn({"close-surface", "--surface", s}).status, 0);
  }
}

}  // namespace
