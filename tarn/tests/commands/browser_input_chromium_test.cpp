// Input to a page, end to end: `tarn server` with a real headless Chromium
// and pages served from loopback that count what they get. Input is sent
// as agents send it, many commands at once to one page, and to pages that
// answer it with dialogs.

#include "browser_e2e.hpp"
#include "tarn_test/viewer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::e2e::Outcome;
using tarn::e2e::Server;

// A button at a fixed place, clear of anything the page may add.
const char* const kButton = "<button id=b style='position:fixed;left:20px;top:20px;width:120px;height:60px'>b</button>";

class BrowserPageInput : public tarn::e2e::BrowserE2E {
 protected:
  void SetUp() override {
    http.page("/dialog", "<!doctype html><title>dialog</title><script>alert('hello')</script><p>said hello");
    http.route("/hit", [this](const tarn_test::HttpRequest& r) {
      if (r.method == "POST") {
        std::lock_guard g(hits_mutex);
        ++hits[r.target];
      }
      return tarn_test::HttpReply{.body = "ok", .content_type = "text/plain"};
    });
    start_daemon();
  }

  json value_of(const std::string& surface, const std::string& expr) {
    auto r = tarn({"--json", "browser", surface, "eval", expr});
    EXPECT_EQ(r.status, 0) << expr << ": " << r.err;
    return r.status == 0 ? json::parse(r.out)["value"] : json();
  }
  // A browser pane showing `path`, once `selector` is in it.
  std::string new_page(const std::string& path, const std::string& selector) {
    auto made = tarn({"--json", "new-pane", "--type", "browser", "--url", http.url(path)});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string s = json::parse(made.out)["surface"];
    must(s, {"wait", "--selector", selector, "--timeout-ms", "30000"});
    return s;
  }
  // Each command started at once; their outcomes in the order given.
  std::vector<Outcome> at_once(const std::string& surface, const std::vector<std::vector<std::string>>& commands) {
    std::vector<Server::Background> running;
    for (const auto& c : commands) running.push_back(start_browser(surface, c));
    std::vector<Outcome> out;
    for (auto& r : running) out.push_back(r.finish());
    return out;
  }
  int hits_of(const std::string& target) {
    std::lock_guard g(hits_mutex);
    return hits[target];
  }

  std::mutex hits_mutex;
  std::map<std::string, int> hits;
};

TEST_F(BrowserPageInput, AClickWhosePressThePageCancelsAndAnswersWithADialogActsOnce) {
  // Each page cancels the button's pointerdown, which keeps mousedown and
  // mouseup from it, and acts on it: counts it, sends a POST, and opens a
  // dialog, or keeps opening dialogs all the while. The surface showed a
  // dialog before it came to the page.
  const std::string act = "window.acts = 0; b.addEventListener('pointerdown', (e) => { e.preventDefault(); "
                          "acts++; fetch('/hit?' + document.title, {method: 'POST', body: 'x'});";
  http.page("/alert", std::string("<!doctype html><title>alert</title>") + kButton + "<script>" + act +
                          " alert('pressed'); });</script>");
  http.page("/confirm", std::string("<!doctype html><title>confirm</title>") + kButton + "<script>" + act +
                            " confirm('sure?'); });</script>");
  http.page("/flood", std::string("<!doctype html><title>flood</title>") + kButton + "<script>" + act +
                          " }); let n = 0; setInterval(() => (n++ % 2 ? confirm : alert)('again'), 5);</script>");
  struct Case {
    const char* page;
    bool flood;  // dialogs keep opening: a click may be kept off, and says how far it got
  };
  const Case cases[] = {{"alert", false}, {"confirm", false}, {"flood", true}};
  constexpr int kClicks = 4;
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < std::size(cases); ++i) pages.push_back(new_page("/dialog", "p"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    threads.emplace_back([&, i] {
      const Case& c = cases[i];
      const std::string& s = pages[i];
      SCOPED_TRACE(c.page);
      must(s, {"goto", http.url(std::string("/") + c.page)});
      must(s, {"wait", "--selector", "#b", "--timeout-ms", "30000"});
      int acted = 0;
      for (int k = 0; k < kClicks; ++k) {
        auto click = browser(s, {"click", "#b"});
        const int now = value_of(s, "acts").get<int>();
        const int acts = now - acted;
        acted = now;
        if (click.status == 0) {
          EXPECT_EQ(acts, 1) << "one click made the page act " << acts << " times";
          continue;
        }
        EXPECT_TRUE(c.flood) << click.err;
        EXPECT_LE(acts, 1) << click.err;
        // Said as far as it got: nothing, or the press and not its release.
        const std::string kept = "tarn: the page kept a dialog open, and takes no input while one is: ";
        EXPECT_EQ(click.err, acts == 0 ? kept + "the click did not reach it (Busy)\n"
                                       : kept + "the click's press reached it, its release did not (Busy)\n");
      }
      if (!c.flood) {
        EXPECT_EQ(acted, kClicks);
      }
      // Every action the page counted, and no other, reached its server.
      EXPECT_TRUE(tarn_test::eventually([&] { return hits_of(std::string("/hit?") + c.page) == acted; }, 10s))
          << hits_of(std::string("/hit?") + c.page) << " POSTs for " << acted << " actions";
    });
  for (auto& t : threads) t.join();
}

TEST_F(BrowserPageInput, InputSentAtOnceToOnePageTakesTurnsAndEachReachesItOnce) {
  http.page("/counter", std::string("<!doctype html><title>counter</title>") + kButton +
                            "<script>window.n = 0; b.onclick = () => n++;</script>");
  http.page("/opener", std::string("<!doctype html><title>opener</title>") + kButton +
                           "<script>let k = 0; b.onclick = () => window.open('/counter?' + ++k);</script>");
  http.page("/fields", "<!doctype html><title>fields</title><input id=f1><input id=f2><input id=f3>");
  constexpr int kAtOnce = 10;
  const std::string counter = new_page("/counter", "#b");
  const std::string opener = new_page("/opener", "#b");
  const std::string fields = new_page("/fields", "#f3");
  const std::vector<std::vector<std::string>> clicks(kAtOnce, {"click", "#b"});

  // Ten clicks at once: ten clicks counted, each answered OK.
  for (const auto& r : at_once(counter, clicks)) EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value_of(counter, "n"), kAtOnce);

  // Ten clicks at once on a button opening a popup: ten popups, each click
  // naming its own, whose address says which click opened it.
  std::set<int> named;
  for (const auto& r : at_once(opener, clicks)) {
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("OK opened tab ([0-9]+)\n"))) << r.out;
    named.insert(std::stoi(m[1]));
  }
  EXPECT_EQ(named.size(), static_cast<std::size_t>(kAtOnce));
  auto tabs = tarn({"--json", "browser", opener, "tab", "list"});
  ASSERT_EQ(tabs.status, 0) << tabs.err;
  const json list = json::parse(tabs.out)["tabs"];
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kAtOnce) + 1) << list.dump();
  for (int i : named) {
    ASSERT_LT(static_cast<std::size_t>(i), list.size());
    EXPECT_EQ(list[static_cast<std::size_t>(i)]["url"], http.url("/counter?" + std::to_string(i))) << list.dump();
  }

  // Two texts typed at once into one field land one after the other, each
  // whole; typed into two fields, each lands whole in its own.
  const std::string a(30, 'a'), x(30, 'x');
  for (const auto& r : at_once(fields, {{"type", "#f1", a}, {"type", "#f1", x}})) EXPECT_EQ(r.status, 0) << r.err;
  const json one = value_of(fields, "f1.value");
  EXPECT_TRUE(one == a + x || one == x + a) << one;
  for (const auto& r : at_once(fields, {{"type", "#f2", a}, {"type", "#f3", x}, {"fill", "#f1", "filled"}}))
    EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value_of(fields, "[f1.value, f2.value, f3.value]"), json({"filled", a, x}));

  // A viewer's keys sent all the while a text is typed go before or after
  // it, never into it.
  ASSERT_EQ(browser(fields, {"fill", "#f1", ""}).status, 0);
  tarn_test::Viewer viewer(server->ws_addr(), tarn_test::Viewer::Ack::after(0ms));
  ASSERT_TRUE(viewer.connected());
  const std::string long_text(120, 'a');
  auto typing = start_browser(fields, {"type", "#f1", long_text});
  std::atomic<bool> typed{false};
  std::thread keys([&] {
    while (!typed.load()) {
      viewer.send({{"type", "browser_input"}, {"surface", fields}, {"event", {{"type", "insert_text"}, {"text", "b"}}}});
      std::this_thread::sleep_for(5ms);
    }
  });
  auto done = typing.finish();
  typed = true;
  keys.join();
  EXPECT_EQ(done.status, 0) << done.err;
  const json got = value_of(fields, "f1.value");
  ASSERT_TRUE(got.is_string());
  EXPECT_TRUE(std::regex_match(got.get<std::string>(), std::regex("b*a{120}b*"))) << got;
}

// An agent driving two pages at once: input to one page never shortens
// the wait of input queued behind a long text on the other.
TEST_F(BrowserPageInput, InputToAnotherPageDoesNotTurnAwayInputWaitingItsTurn) {
  http.page("/form", std::string("<!doctype html><title>form</title>") + kButton +
                         "<input id=f style='position:fixed;left:20px;top:120px'>"
                         "<script>window.n = 0; b.onclick = () => n++;</script>");
  const std::string a = new_page("/form", "#f");
  const std::string b = new_page("/form", "#f");
  const std::string text(300, 'a');
  auto typing = start_browser(a, {"type", "#f", text});
  // The click on the first page waits behind the text; the second page's
  // clicks go on meanwhile.
  ASSERT_TRUE(tarn_test::eventually([&] { return value_of(a, "f.value.length").get<int>() > 0; }, 30s));
  auto behind = start_browser(a, {"click", "#b"});
  constexpr int kOther = 6;
  for (const auto& r : at_once(b, std::vector<std::vector<std::string>>(kOther, {"click", "#b"})))
    EXPECT_EQ(r.status, 0) << r.err;
  auto clicked = behind.finish();
  EXPECT_EQ(clicked.status, 0) << clicked.err;
  auto typed = typing.finish();
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(value_of(a, "[n, f.value]"), json({1, text}));
  EXPECT_EQ(value_of(b, "n"), kOther);
}

}  // namespace
