// Input to a page, end to end: `tarn server` with a real headless Chromium
// and pages served from loopback that count what they get. Input is sent
// as agents send it, many commands at once to one page, and to pages that
// answer it with dialogs.

#include "browser_e2e.hpp"
#include "tarn_test/viewer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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
        posts.push_back(r.target);
      }
      return tarn_test::HttpReply{.body = "ok", .content_type = "text/plain"};
    });
    start_daemon();
  }

  json value_of(const std::string& surface, const std::string& expr) {
    auto r = tarn({"--json", "browser", surface, "eval", expr});
    EXPECT_EQ(r.status, 0) << expr << ": " << r.err;
    return r.status == 0 ? tarn::e2e::answer(r)["value"] : json();
  }
  // A browser pane showing `path`, once `selector` is in it.
  std::string new_page(const std::string& path, const std::string& selector) {
    auto made = tarn({"--json", "new-pane", "--type", "browser", "--url", http.url(path)});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string s = tarn::e2e::answer(made).value("surface", "");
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

  // What the document of `id` (a page of kTyped) held in its field as it
  // was left, once it said so.
  std::optional<int> held_as_left(const std::string& id) {
    std::optional<int> held;
    tarn_test::eventually([&] {
      std::lock_guard g(hits_mutex);
      const std::string said = "/hit?left-" + id + "=";
      for (const auto& p : posts)
        if (p.starts_with(said)) {
          held = std::stoi(p.substr(said.size()));
          return true;
        }
      return false;
    });
    return held;
  }

  std::mutex hits_mutex;
  std::map<std::string, int> hits;
  std::vector<std::string> posts;  // in the order they came
};

// A field to type into, which says what it held as its document is left;
// its id is the query's "id", and with "leave" it goes to /focus by itself
// that many milliseconds after it is parsed.
const char* const kTyped = R"html(<!doctype html><title>typed</title><input id=f autofocus><script>
const q = new URLSearchParams(location.search);
addEventListener('pagehide', () => navigator.sendBeacon('/hit?left-' + q.get('id') + '=' + f.value.length, 'x'));
if (q.get('leave')) setTimeout(() => { location.href = '/focus?' + q.get('id'); }, +q.get('leave'));
</script>)html";
// The next document: its own field holds the focus, so keys that came to
// it would land there.
const char* const kFocus = "<!doctype html><title>focus</title><input id=g autofocus><script>g.focus()</script>";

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
  const json list = tarn::e2e::answer(tabs)["tabs"];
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

TEST_F(BrowserPageInput, NavigationsAndTabChangesAskedWhileTextIsTypedComeAfterIt) {
  http.page("/typed", kTyped);
  http.page("/focus", kFocus);
  constexpr int kLength = 300;
  const std::string text(kLength, 'x');
  // Each is asked for once the text has begun to land (one character), and
  // again once it is half way: it goes after the text, which lands whole
  // where it was sent, and nothing of it in what the step brings.
  enum class Left { by_page, stays };  // how the typed document says what it held
  struct Move {
    const char* name;
    std::vector<std::string> step;
    Left typed_doc;
  };
  const std::vector<Move> moves = {
      {"goto", {"goto", http.url("/focus?goto")}, Left::by_page},
      {"reload", {"reload"}, Left::by_page},
      {"back", {"back"}, Left::by_page},
      {"tab new", {"tab", "new", http.url("/focus?new")}, Left::stays},
      {"tab switch", {"tab", "switch", "1"}, Left::stays},
      {"tab close", {"tab", "close"}, Left::by_page},
  };
  const int begun[] = {1, kLength / 2};
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < moves.size(); ++i) pages.push_back(new_page("/focus?start", "#g"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < moves.size(); ++i)
    threads.emplace_back([&, i] {
      const Move& m = moves[i];
      const std::string& s = pages[i];
      for (int at : begun) {
        SCOPED_TRACE(std::string(m.name) + " once " + std::to_string(at) + " characters landed");
        const std::string id = std::to_string(i) + "-" + std::to_string(at);
        const std::string name = m.name;
        if (name == "back") must(s, {"goto", http.url("/focus?back")});
        if (name == "tab close") {
          // Typed into a popup shown in place of the page it came from.
          must(s, {"goto", http.url("/focus?under")});
          must(s, {"eval", "window.open('/typed?id=" + id + "'); 1"});
          must(s, {"tab", "switch", "1"});
        } else {
          must(s, {"goto", http.url("/typed?id=" + id)});
          if (name == "tab switch") must(s, {"eval", "window.open('/focus?popup'); 1"});
        }
        must(s, {"wait", "--selector", "#f", "--timeout-ms", "30000"});
        auto typing = start_browser(s, {"type", "#f", text});
        // A busy machine may type it all before it is seen half way: the
        // step then comes after it all the same.
        const std::string landed = "f.value.length >= " + std::to_string(at);
        EXPECT_TRUE(tarn_test::eventually(
            [&] { return value_of(s, landed) == true || !typing.out().empty() || !typing.err().empty(); }, 60s));
        auto moved = browser(s, m.step);
        auto typed = typing.finish();
        EXPECT_EQ(typed.status, 0) << typed.err;
        EXPECT_EQ(moved.status, 0) << moved.err;
        // What the step brought holds none of the text.
        EXPECT_EQ(value_of(s, name == "reload" ? "f.value" : "g.value"), "");
        if (m.typed_doc == Left::by_page) {
          EXPECT_EQ(held_as_left(id), kLength);
        } else {
          must(s, {"tab", "switch", "0"});
          EXPECT_EQ(value_of(s, "f.value.length"), kLength);
          must(s, {"tab", "close", "1"});
        }
      }
    });
  for (auto& t : threads) t.join();
}

TEST_F(BrowserPageInput, TextWhoseDocumentGoesUnderItStopsAndSaysWhatWentWhere) {
  http.page("/typed", kTyped);
  http.page("/focus", kFocus);
  const std::string text(600, 'x');
  // The page leaves (a script of its own, which takes no turn) or its tab
  // closes itself while the text is typed: the rest of it is not sent, and
  // the type says how much went to which document, nothing of it landing
  // in what the surface shows next.
  enum class Goes { script, timer, tab_closes };
  struct Case {
    const char* name;
    Goes goes;
    int at;  // characters landed when it goes (script and tab)
  };
  const Case cases[] = {
      {"its script leaves after the first character", Goes::script, 1},
      {"its script leaves half way", Goes::script, 250},
      {"a timer of its own leaves", Goes::timer, 0},
      {"its tab closes itself after the first character", Goes::tab_closes, 1},
      {"its tab closes itself half way", Goes::tab_closes, 250},
  };
  const std::regex went_on(
      "tarn: ([0-9]+) of 600 characters went to (\\S+); (?:the page went on to (\\S+)|the surface went on to "
      "another tab \\((\\S+)\\)) before the rest, which was not sent(?:; (\\S+) got ([0-9]+) of its keys)? "
      "\\(Busy\\)\n");
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < std::size(cases); ++i) pages.push_back(new_page("/focus?start", "#g"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    threads.emplace_back([&, i] {
      const Case& c = cases[i];
      const std::string& s = pages[i];
      SCOPED_TRACE(c.name);
      const std::string id = std::to_string(i);
      std::string typed_at = http.url("/typed?id=" + id);
      std::string next = http.url("/focus?" + id);
      if (c.goes == Goes::tab_closes) {
        next = http.url("/focus?under");
        must(s, {"goto", next});
        must(s, {"eval", "window.open('/typed?id=" + id + "'); 1"});
        must(s, {"tab", "switch", "1"});
      } else {
        if (c.goes == Goes::timer) typed_at += "&leave=1500";
        must(s, {"goto", typed_at});
      }
      must(s, {"wait", "--selector", "#f", "--timeout-ms", "30000"});
      auto typing = start_browser(s, {"type", "#f", text});
      if (c.goes != Goes::timer) {
        const std::string landed = "f.value.length >= " + std::to_string(c.at);
        EXPECT_TRUE(tarn_test::eventually(
            [&] { return value_of(s, landed) == true || !typing.out().empty() || !typing.err().empty(); }, 60s));
        must(s, {"eval", c.goes == Goes::script ? "location.href = '/focus?" + id + "'; 1" : std::string("close(); 1")});
      }
      auto typed = typing.finish();
      // What the surface shows next, and what the typed document held as it
      // was left.
      must(s, {"wait", "--selector", "#g", "--timeout-ms", "30000"});
      const json in_next = value_of(s, "g.value.length");
      const std::optional<int> held = held_as_left(id);
      ASSERT_TRUE(held.has_value()) << "the typed document never said what it held";
      std::smatch m;
      if (std::regex_match(typed.err, m, went_on)) {
        const int went = std::stoi(m[1]);
        EXPECT_EQ(m[2], typed_at);
        EXPECT_EQ(c.goes == Goes::tab_closes ? m[4] : m[3], next) << typed.err;
        const int got = m[6].matched ? std::stoi(m[6]) : 0;
        EXPECT_EQ(in_next, got) << typed.err;
        // Each character said to have gone reached the typed document, but
        // the one on its way as the document went, which went nowhere (or,
        // as its tab closed, may have got there).
        EXPECT_LE(std::abs(went - got - *held), 1) << typed.err << " and the typed document held " << *held;
        EXPECT_GE(went, c.at) << typed.err;
      } else if (typed.status == 0) {
        // All typed before the page left (a busy machine typed it all
        // before it was seen to begin).
        EXPECT_EQ(*held, 600);
        EXPECT_EQ(in_next, 0);
      } else if (c.goes == Goes::timer) {
        // The page had left before the text was begun.
        EXPECT_TRUE(typed.err == "tarn: no element for `#f` (NotFound)\n" ||
                    typed.err.starts_with("tarn: the page went on from " + typed_at + " to " + next +
                                          " before the text was sent; nothing of it was sent"))
            << typed.err;
        EXPECT_EQ(*held, 0);
        EXPECT_EQ(in_next, 0);
      } else {
        ADD_FAILURE() << "status " << typed.status << ": " << typed.out << typed.err;
      }
    });
  for (auto& t : threads) t.join();
}

TEST_F(BrowserPageInput, AClickRightAfterTheDocumentChangesActsOnTheDocumentItFoundItsElementIn) {
  // The button is at another place in the second document, where a trap
  // stands at the first one's place: a press meant for the first document
  // that landed on the second hits the trap.
  const std::string at_left = "position:fixed;left:20px;top:20px;width:120px;height:60px";
  http.page("/one", "<!doctype html><title>one</title><button id=b style='" + at_left +
                        "' onclick=\"navigator.sendBeacon('/hit?one', 'x')\">b</button>"
                        "<script>const leave = +location.search.slice(1); if (leave) setTimeout(() => "
                        "location.href = '/two', leave);</script>");
  http.page("/two", "<!doctype html><title>two</title><button id=trap style='" + at_left +
                        "' onclick=\"navigator.sendBeacon('/hit?trap', 'x')\">trap</button>"
                        "<button id=b style='position:fixed;left:300px;top:300px;width:120px;height:60px' "
                        "onclick=\"navigator.sendBeacon('/hit?two', 'x')\">b</button>");
  const std::string s = new_page("/one", "#b");
  int clicked = 0;
  // The second document comes by a goto sent just before the click, or by
  // the first document's own timer, at offsets swept across the click.
  for (int ms = 0; ms <= 150; ms += 10)
    for (const bool by_goto : {true, false}) {
      SCOPED_TRACE((by_goto ? "goto " : "the page's timer ") + std::to_string(ms) + " ms before the click");
      must(s, {"goto", http.url(by_goto ? "/one" : "/one?" + std::to_string(ms + 1))});
      std::optional<Server::Background> going;
      if (by_goto) {
        going.emplace(start_browser(s, {"goto", http.url("/two")}));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
      auto click = browser(s, {"click", "#b"});
      if (going) {
        EXPECT_EQ(going->finish().status, 0);
      }
      if (click.status == 0) ++clicked;
      // Every click that answered OK was one click of a `#b`, and none was a
      // click of the trap; one that failed said the page changed.
      EXPECT_TRUE(tarn_test::eventually([&] { return hits_of("/hit?one") + hits_of("/hit?two") == clicked; }, 10s))
          << click.err;
      if (click.status != 0) {
        EXPECT_TRUE(click.err.find("the page went on") != std::string::npos) << click.err;
      }
      // The page has left by itself before the next goto, which it would
      // cut off (net::ERR_ABORTED).
      if (!by_goto) must(s, {"wait", "--selector", "#trap", "--timeout-ms", "30000"});
    }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hits_of("/hit?trap"), 0);
  EXPECT_EQ(hits_of("/hit?one") + hits_of("/hit?two"), clicked);
  EXPECT_GT(clicked, 0);
}

TEST_F(BrowserPageInput, AgentsCallingAtOnceWithAGotoAmongThemGetTrueAnswers) {
  // Nine calls at once on nine connections, as agents working one page send
  // them: text, clicks and a key, reads, and a goto to a page whose field
  // takes the focus and whose trap stands where the first page's button
  // was.
  const std::string at_left = "position:fixed;left:20px;top:20px;width:120px;height:60px";
  http.page("/typed", std::string(kTyped).replace(std::string(kTyped).find("<script>"), 0,
                                                  "<button id=b style='" + at_left +
                                                      "' onclick=\"navigator.sendBeacon('/hit?first', 'x')\">b</button>"));
  http.page("/next", "<!doctype html><title>next</title><input id=g autofocus><button id=trap style='" + at_left +
                         "' onclick=\"navigator.sendBeacon('/hit?trap', 'x')\">trap</button><button id=b "
                         "style='position:fixed;left:300px;top:300px;width:120px;height:60px' "
                         "onclick=\"navigator.sendBeacon('/hit?next', 'x')\">b</button><script>g.focus()</script>");
  const std::string s = new_page("/next", "#g");
  const std::string text(40, 'p');
  int clicked = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = "r" + std::to_string(round);
    must(s, {"goto", http.url("/typed?id=" + id)});
    const auto answers = at_once(s, {{"type", "#f", text},
                                     {"click", "#b"},
                                     {"goto", http.url("/next")},
                                     {"click", "#b"},
                                     {"press", "Tab"},
                                     {"get", "title"},
                                     {"snapshot"},
                                     {"eval", "document.title"},
                                     {"url"}});
    const Outcome& typed = answers[0];
    EXPECT_EQ(answers[2].status, 0) << answers[2].err;
    for (std::size_t i = 4; i < answers.size(); ++i) EXPECT_EQ(answers[i].status, 0) << i << ": " << answers[i].err;
    // Each page has its `#b`: each click clicks one.
    for (std::size_t i : {1u, 3u}) {
      EXPECT_EQ(answers[i].status, 0) << answers[i].err;
      if (answers[i].status == 0) ++clicked;
    }
    // The text landed whole in the first page, or (asked after the goto)
    // found no field there; none of it in the next page's.
    const std::optional<int> held = held_as_left(id);
    if (typed.status == 0) {
      EXPECT_EQ(held, 40);
    } else {
      EXPECT_EQ(typed.err, "tarn: no element for `#f` (NotFound)\n");
      EXPECT_EQ(held, 0);
    }
    EXPECT_EQ(value_of(s, "g.value"), "");
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hits_of("/hit?trap"), 0);
  EXPECT_EQ(hits_of("/hit?first") + hits_of("/hit?next"), clicked);
}

}  // namespace
