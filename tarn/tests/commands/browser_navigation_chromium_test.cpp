// Reads after a navigation, end to end: `tarn server` with a real headless
// Chromium and pages served from loopback whose replies are held back and
// sent in pieces, so that a read made right after the command that moved
// the page always races the new document's arrival.

#include "browser_e2e.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::e2e::Outcome;
using tarn::e2e::Server;

constexpr int kRows = 2800;

// A page of kRows paragraphs; the last one says which page it ends.
std::string long_page(const std::string& name) {
  std::string html = "<!doctype html><title>" + name + "</title><h1>page " + name + "</h1>";
  for (int i = 0; i < kRows; ++i) html += "<p>row " + std::to_string(i) + "</p>";
  html += "<p id=end>end of " + name + "</p>";
  return html;
}

// What a read of the whole document gives: title, paragraphs, whether the
// marker left by the test on the old document is still there.
const char* const kProbe =
    "document.title + ':' + document.querySelectorAll('p').length + ':' + !!document.getElementById('old')";

class BrowserNavigation : public tarn::e2e::BrowserE2E {
 protected:
  void SetUp() override {
    const tarn_test::Pace slow{.hold = 300ms, .pieces = 8, .gap = 60ms};
    http.page("/a",
              "<!doctype html><title>A</title><p>page A</p><a id=go href=/b>to B</a>"
              "<form action=/b><input id=q name=q></form>");
    http.page("/b", long_page("B"), slow);
    start_daemon();
  }

  // Waits (polling, as a caller that distrusts the page would) until the
  // page holds the whole of `name`.
  void settle_on(const std::string& surface, const std::string& name) {
    auto r = browser(surface, {"wait", "--text", "end of " + name, "--load-state", "load", "--timeout-ms", "30000"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void settle_on_a(const std::string& surface) {
    auto r = browser(surface, {"wait", "--text", "page A", "--load-state", "load", "--timeout-ms", "30000"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Marks the document now shown, so a read of it later is told apart
  // from a read of a new document at the same address.
  void mark_old(const std::string& surface) {
    must(surface, {"eval", "document.body.insertAdjacentHTML('beforeend', '<i id=old></i>'), 1"});
  }
  std::string new_page(const std::string& url) {
    auto made = tarn({"--json", "new-pane", "--type", "browser", "--url", url});
    EXPECT_EQ(made.status, 0) << made.err;
    return tarn::e2e::answer(made).value("surface", "");
  }

};

TEST_F(BrowserNavigation, ReadsRightAfterAnyNavigationSeeTheWholeNewDocument) {
  const std::string whole_b = "\"B:" + std::to_string(kRows + 1) + ":false\"\n";
  struct Case {
    const char* kind;
    // Brings a surface to where the step starts; gives the surface.
    std::function<std::string()> prepare;
    // The command under test; the read follows at once.
    std::function<void(const std::string&)> step;
  };
  auto at_a = [&] {
    const std::string s = new_page(http.url("/a"));
    settle_on_a(s);
    return s;
  };
  const Case cases[] = {
      {"open", [] { return std::string(); },
       [&](const std::string&) {}},
      {"goto", at_a, [&](const std::string& s) { must(s, {"goto", http.url("/b")}); }},
      {"click on a link", at_a, [&](const std::string& s) { must(s, {"click", "#go"}); }},
      {"submit by Enter", at_a,
       [&](const std::string& s) {
         must(s, {"fill", "#q", "x"});
         must(s, {"press", "Enter"});
       }},
      {"back",
       [&] {
         const std::string s = new_page(http.url("/b"));
         settle_on(s, "B");
         must(s, {"goto", http.url("/a")});
         settle_on_a(s);
         return s;
       },
       [&](const std::string& s) { must(s, {"back"}); }},
      {"forward",
       [&] {
         const std::string s = at_a();
         must(s, {"goto", http.url("/b")});
         settle_on(s, "B");
         must(s, {"back"});
         settle_on_a(s);
         return s;
       },
       [&](const std::string& s) { must(s, {"forward"}); }},
      {"reload",
       [&] {
         const std::string s = new_page(http.url("/b"));
         settle_on(s, "B");
         mark_old(s);
         return s;
       },
       [&](const std::string& s) { must(s, {"reload"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string s = c.prepare();
    if (std::string(c.kind) == "open") {
      auto opened = tarn({"--json", "browser", "open", http.url("/b")});
      ASSERT_EQ(opened.status, 0) << opened.err;
      s = tarn::e2e::answer(opened).value("surface", "");
    } else {
      ASSERT_FALSE(s.empty());
      c.step(s);
    }
    EXPECT_EQ(must(s, {"eval", kProbe}), whole_b);
    // The outline too is of the new document, to its end.
    const std::string outline = must(s, {"snapshot"});
    EXPECT_NE(outline.find("end of B"), std::string::npos) << outline.substr(0, 300);
    EXPECT_EQ(outline.find("page A"), std::string::npos);
  }
}

TEST_F(BrowserNavigation, AFailedNavigationIsAnErrorNamingTheAddressAndTheReason) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(tarn::e2e::free_port()) + "/";
  const std::string port = std::to_string(http.port());
  // Two answers a browser downloads rather than shows.
  http.route("/attached", [](const tarn_test::HttpRequest&) {
    return tarn_test::HttpReply{.headers = {{"Content-Disposition", "attachment; filename=\"a.txt\""}},
                                .body = "a file", .content_type = "text/plain"};
  });
  http.page("/bytes.bin", std::string(4096, 'z'), "application/octet-stream");
  const std::string s = new_page(http.url("/a"));
  settle_on_a(s);
  const std::string stays = "; the page stays at " + http.url("/a") + " (NotFound)\n";
  struct Case {
    std::string url;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {closed, 1, "tarn: could not load " + closed + ": net::ERR_CONNECTION_REFUSED (NotFound)\n"},
      {"http://no-such-host.invalid/", 1,
       "tarn: could not load http://no-such-host.invalid/: net::ERR_NAME_NOT_RESOLVED (NotFound)\n"},
      // Typed without a scheme: http:// is added, as an address bar does
      // (the test's Chromium resolves no name but 127.0.0.1).
      {"localhost:" + port + "/a", 1,
       "tarn: could not load http://localhost:" + port + "/a: net::ERR_NAME_NOT_RESOLVED (NotFound)\n"},
      {"127.0.0.1:" + port + "/a", 0, ""},
      {http.url("/attached"), 1, "tarn: could not load " + http.url("/attached") + ": it is a download, not a page" + stays},
      {http.url("/bytes.bin"), 1,
       "tarn: could not load " + http.url("/bytes.bin") + ": it is a download, not a page" + stays},
      // Nothing that could be an address: refused, with the form to type.
      {"no address", 1,
       "tarn: invalid URL `no address`: type it whole, with its scheme, such as https://example.org/ or "
       "http://localhost:8080/ (InvalidParams)\n"},
  };
  for (const auto& c : cases) {
    auto r = browser(s, {"goto", c.url});
    EXPECT_EQ(r.status, c.status) << c.url << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.url;
  }
  EXPECT_EQ(must(s, {"eval", "location.href"}), "\"" + http.url("/a") + "\"\n");
  EXPECT_NE(tarn({"tree"}).out.find("<" + http.url("/a") + ">"), std::string::npos) << tarn({"tree"}).out;
  // A new tab too is made and named.
  auto tab = browser(s, {"tab", "new", closed});
  EXPECT_EQ(tab.status, 1);
  EXPECT_EQ(tab.err, "tarn: tab 1 opened, but could not load " + closed + ": net::ERR_CONNECTION_REFUSED (NotFound)\n");
  EXPECT_EQ(must(s, {"tab", "close"}), "OK\n");

  // A new page whose address fails is made all the same, and named.
  auto opened = tarn({"browser", "open", closed});
  EXPECT_EQ(opened.status, 1);
  const auto at = opened.err.find("surface:");
  ASSERT_NE(at, std::string::npos) << opened.err;
  const std::string made = opened.err.substr(at, opened.err.find(' ', at) - at);
  EXPECT_EQ(opened.err, "tarn: " + made + " opened, but could not load " + closed +
                            ": net::ERR_CONNECTION_REFUSED (NotFound)\n");
  EXPECT_EQ(must(made, {"goto", http.url("/a")}), "OK\n");
  EXPECT_EQ(must(made, {"eval", "document.title"}), "\"A\"\n");
}

TEST_F(BrowserNavigation, APageThatNeverFinishesIsReadAfterTheBoundAndTheCallerIsTold) {
  // Half the page comes; the rest never does.
  http.page("/endless", long_page("E"), tarn_test::Pace{.hold = 0ms, .pieces = 2, .gap = 600s});
  const std::string s = new_page(http.url("/a"));
  settle_on_a(s);
  must(s, {"goto", http.url("/endless")});
  auto r = browser(s, {"eval", "document.title"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"E\"\n");
  EXPECT_EQ(r.err, "tarn: the page was still loading; this is what it showed so far\n");
  // Asked for whole, the answer says so itself.
  auto j = tarn({"--json", "browser", s, "eval", "1"});
  EXPECT_EQ(tarn::e2e::answer(j), (json{{"value", 1}, {"still_loading", true}}));
}

TEST_F(BrowserNavigation, AServerThatNeverAnswersCostsEachCallItsBoundNotMore) {
  // The server takes the connection and never answers: Chromium holds
  // every evaluation on the page until the new document comes.
  http.route("/never", [](const tarn_test::HttpRequest&) { return tarn_test::HttpReply{.hold = std::chrono::hours(1)}; });
  http.page("/leave", "<!doctype html><title>Leave</title><p>page to leave</p><a id=go href=/never?link>away</a>"
                      "<form method=post action=/never?post><input name=q value=x><button id=send>send</button></form>");
  struct Way {
    const char* how;
    std::vector<std::string> step;
    int status;  // of the step itself
    std::string to;
  };
  const Way ways[] = {
      {"goto", {"goto", http.url("/never?goto")}, 1, "/never?goto"},
      {"a link", {"click", "#go"}, 0, "/never?link"},
      {"a POST", {"click", "#send"}, 0, "/never?post"},
      {"eval", {"eval", "location.href = '/never?eval'; 1"}, 0, "/never?eval"},
  };
  struct Timed {
    Outcome r;
    std::chrono::milliseconds took{};
  };
  auto timed = [&](const std::string& s, std::vector<std::string> args) {
    const auto start = std::chrono::steady_clock::now();
    Timed t{browser(s, std::move(args))};
    t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return t;
  };
  // The calls after each way of leaving, all at once on every page, so the
  // bound is waited out once.
  struct Call {
    std::vector<std::string> args;
    int status;
    bool read_as_is;  // answered from what the surface knows, said to be still loading
  };
  const std::vector<Call> calls = {
      {{"eval", "1"}, 1, false},          {{"get", "text", "p"}, 1, false},
      {{"snapshot"}, 1, false},           {{"click", "#go"}, 1, false},
      {{"url"}, 0, true},                 {{"get", "url"}, 0, true},
      {{"screenshot", "--path", (server->dir() / "shot.png").string()}, 0, true},
  };
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < std::size(ways); ++i) {
    pages.push_back(new_page(http.url("/leave?" + std::to_string(i))));
    auto r = browser(pages.back(), {"wait", "--text", "page to leave", "--load-state", "load", "--timeout-ms", "30000"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<Timed> stepped(std::size(ways));
  std::vector<std::vector<Timed>> read(std::size(ways), std::vector<Timed>(calls.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(ways); ++i)
    threads.emplace_back([&, i] {
      std::thread step([&] { stepped[i] = timed(pages[i], ways[i].step); });
      // Once the server has the request, the page is on its way.
      (void)tarn_test::eventually([&] {
        for (const auto& t : http.targets())
          if (t == ways[i].to) return true;
        return false;
      }, 30s);
      std::vector<std::thread> readers;
      for (std::size_t c = 0; c < calls.size(); ++c)
        readers.emplace_back([&, c] { read[i][c] = timed(pages[i], calls[c].args); });
      for (auto& t : readers) t.join();
      step.join();
    });
  for (auto& t : threads) t.join();

  const auto bound = 10s;
  const auto slack = 6s;  // a busy machine; the calls took 20, 30 and 50 s before
  for (std::size_t i = 0; i < std::size(ways); ++i) {
    SCOPED_TRACE(ways[i].how);
    const std::string address = http.url(ways[i].to);
    EXPECT_EQ(stepped[i].r.status, ways[i].status) << stepped[i].r.err;
    EXPECT_LT(stepped[i].took, bound + slack);
    if (ways[i].status != 0) {
      EXPECT_EQ(stepped[i].r.err, "tarn: " + address + " did not answer within 10 s; the page is still loading it (Busy)\n");
    }
    for (std::size_t c = 0; c < calls.size(); ++c) {
      const Timed& t = read[i][c];
      SCOPED_TRACE(calls[c].args[0] + " " + calls[c].args.back());
      EXPECT_EQ(t.r.status, calls[c].status) << t.r.out << t.r.err;
      EXPECT_LT(t.took, bound + slack);
      if (calls[c].read_as_is) {
        EXPECT_EQ(t.r.err, "tarn: the page was still loading; this is what it showed so far\n");
      } else {
        EXPECT_EQ(t.r.err, "tarn: the page is still loading " + address +
                               " after 10 s and cannot be read until it arrives (Busy)\n");
      }
    }
    // The address it is on its way to, wherever it was asked for.
    EXPECT_TRUE(read[i][4].r.out.starts_with(address + "\t")) << read[i][4].r.out;
    EXPECT_EQ(read[i][5].r.out, address + "\n");
  }
  // The bound counts from the navigation's start: once it has gone by, the
  // calls after it answer at once instead of each waiting it out again.
  for (std::size_t i = 0; i < std::size(ways); ++i) {
    SCOPED_TRACE(ways[i].how);
    const Timed url = timed(pages[i], {"url"});
    EXPECT_EQ(url.r.status, 0) << url.r.err;
    EXPECT_TRUE(url.r.out.starts_with(http.url(ways[i].to) + "\t")) << url.r.out;
    EXPECT_LT(url.took, bound / 2);
    const Timed text = timed(pages[i], {"get", "text", "p"});
    EXPECT_EQ(text.r.status, 1) << text.r.out;
    EXPECT_LT(text.took, bound / 2);
  }
  // A wait for the page gives up at its own limit, naming what it waits for.
  auto waited = browser(pages[0], {"wait", "--url-contains", "never", "--timeout-ms", "1000"});
  EXPECT_EQ(waited.status, 1);
  EXPECT_EQ(waited.err, "tarn: wait timed out after 1000 ms waiting for " + http.url("/never?goto") +
                            " to load (NotFound)\n");
  // Each page leaves for another address as usual (a navigation the page
  // asked for itself is given its bound first).
  std::vector<std::thread> leaving;
  for (const auto& s : pages)
    leaving.emplace_back([&, s] {
      must(s, {"goto", http.url("/a")});
      EXPECT_EQ(must(s, {"eval", "document.title"}), "\"A\"\n");
    });
  for (auto& t : leaving) t.join();
}

TEST_F(BrowserNavigation, ADialogFloodHoldsNeitherThePageNorAClickThatDidNotLeave) {
  // A page that opens a dialog every few milliseconds, the interval in its
  // query: Chromium drops input while one is open, and one opened as the
  // page is left cannot be answered and holds the navigation up.
  http.page("/flood", "<!doctype html><title>Flood</title><p>flooding</p><a id=go href=/left?link>away</a>"
                      "<form action=/left><input id=q name=q value=get></form>"
                      "<form method=post action=/left?post><button id=send>send</button></form>"
                      "<script>let n = 0; setInterval(() => (n++ % 2 ? confirm : alert)('again'),"
                      " +location.search.slice(1));</script>");
  http.route("/left", [](const tarn_test::HttpRequest&) {
    return tarn_test::HttpReply{.body = "<!doctype html><title>Left</title><p>left"};
  });
  struct Way {
    const char* how;
    std::vector<std::vector<std::string>> steps;
    bool may_stay;  // a form's POST held up cannot be sent again: it stays, and says so
  };
  const Way ways[] = {
      {"a link", {{"click", "#go"}}, false},
      {"a form sent by Enter", {{"click", "#q"}, {"press", "Enter"}}, false},
      {"a script", {{"eval", "location.href = '/left?script'; 1"}}, false},
      {"a form's POST", {{"click", "#send"}}, true},
  };
  constexpr int kTries = 2;
  const int intervals[] = {1, 5, 20};
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < std::size(intervals); ++i) pages.push_back(new_page(http.url("/a")));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(intervals); ++i)
    threads.emplace_back([&, i] {
      const std::string& s = pages[i];
      const std::string flood = http.url("/flood?" + std::to_string(intervals[i]));
      for (const auto& way : ways)
        // Leaving the page it stays on is slow: tried once.
        for (int t = 0; t < (way.may_stay ? 1 : kTries); ++t) {
          SCOPED_TRACE(std::string(way.how) + " every " + std::to_string(intervals[i]) + " ms, try " +
                       std::to_string(t));
          must(s, {"goto", flood});
          must(s, {"wait", "--text", "flooding", "--timeout-ms", "30000"});
          Outcome last;
          for (const auto& step : way.steps) {
            last = browser(s, step);
            if (last.status != 0) break;
          }
          // The page is not held: it answers, and where it is matches what
          // the step said.
          auto at = browser(s, {"eval", "location.pathname"});
          ASSERT_EQ(at.status, 0) << at.err;
          const bool left = at.out == "\"/left\"\n";
          if (last.status == 0) {
            EXPECT_TRUE(left) << "answered OK, and the page is at " << at.out;
          } else {
            EXPECT_TRUE(way.may_stay) << last.err;
            EXPECT_FALSE(left);
            EXPECT_TRUE(last.err.starts_with("tarn: a dialog the page opened as it was left held its way to " +
                                             http.url("/left?post") + " up; it stays at " + flood))
                << last.err;
          }
        }
    });
  for (auto& t : threads) t.join();
}

TEST_F(BrowserNavigation, AClickADialogFloodKeptFromThePageGoesAgainButThePageNeverGetsItTwice) {
  // A click that a dialog kept from the page goes again until the page got
  // it; whether it did, the page says where its scripts cannot reach. These
  // pages try to fake that or to take it away: they keep the counts of
  // presses they might be asked for at zero and let no listener in, or they
  // leave nothing to count with (a document.open(), a frame of their own).
  // Each counts the presses and the clicks its button gets, which the test
  // reads after every click.
  const std::string flood =
      "<button id=b style='position:fixed;left:20px;top:20px;width:120px;height:60px'>b</button>"
      "<script>window.downs = 0; window.clicks = 0; b.onmousedown = () => downs++; b.onclick = () => clicks++;"
      "let n = 0; setInterval(() => (n++ % 2 ? confirm : alert)('again'), 1);</script>";
  const std::string lying =
      "<script>const zero = Object.freeze({mousedown: 0, mouseup: 0, keydown: 0, keyup: 0});"
      "Object.defineProperty(window, Symbol.for('tarn.input'), {value: zero});"
      "Object.defineProperty(window, 'tarnInputSeen', {value: () => zero});"
      "EventTarget.prototype.addEventListener = function () {};</script>";
  http.page("/lying", "<!doctype html><title>Lying</title>" + lying + flood);
  http.page("/framed", "<!doctype html><title>Framed</title><iframe src=/a style='position:fixed;top:200px'></iframe>" +
                           flood);
  // Written by the page's script: its end tag is kept from ending that script.
  std::string written = json(flood).dump();
  written.replace(written.find("</script>"), 9, "<\\/script>");
  http.page("/rewritten", "<!doctype html><title>Rewritten</title><script>addEventListener('load', () => {"
                          "document.open(); document.write(" +
                              written + "); document.close(); });</script>");
  struct Case {
    const char* page;
    bool counts;  // the page cannot keep its document from saying what it got
  };
  const Case cases[] = {{"/lying", true}, {"/framed", false}, {"/rewritten", false}};
  constexpr int kClicks = 6;
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < std::size(cases); ++i) pages.push_back(new_page(http.url("/a")));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    threads.emplace_back([&, i] {
      const Case& c = cases[i];
      const std::string& s = pages[i];
      SCOPED_TRACE(c.page);
      must(s, {"goto", http.url(c.page)});
      must(s, {"wait", "--selector", "#b", "--timeout-ms", "30000"});
      json got = {0, 0};
      for (int k = 0; k < kClicks; ++k) {
        auto click = browser(s, {"click", "#b"});
        auto now = tarn({"--json", "browser", s, "eval", "[downs, clicks]"});
        ASSERT_EQ(now.status, 0) << now.err;
        const json seen = tarn::e2e::answer(now)["value"];
        ASSERT_TRUE(seen.is_array() && seen.size() == 2) << now.out;
        const int downs = seen[0].get<int>() - got[0].get<int>();
        const int clicks = seen[1].get<int>() - got[1].get<int>();
        EXPECT_LE(downs, 1) << "one press reached the page " << downs << " times";
        EXPECT_LE(clicks, 1) << "one click reached the page " << clicks << " times";
        // Said as it went: OK when the page got it, else that it did not.
        if (c.counts) {
          EXPECT_EQ(clicks, click.status == 0 ? 1 : 0) << click.err;
        }
        if (click.status != 0) {
          const std::string kept = "tarn: the page kept a dialog open, and takes no input while one is: ";
          EXPECT_EQ(click.err, downs == 0 ? kept + "the click did not reach it (Busy)\n"
                                          : kept + "the click's press reached it, its release did not (Busy)\n");
        }
        got = seen;
      }
    });
  for (auto& t : threads) t.join();
}

TEST_F(BrowserNavigation, WaitsForTheAddressAndTheLoadStateOfTheNewDocument) {
  const std::string s = new_page(http.url("/a"));
  settle_on_a(s);
  must(s, {"click", "#go"});
  EXPECT_EQ(must(s, {"wait", "--url-contains", "/b", "--timeout-ms", "30000"}), "OK\n");
  must(s, {"goto", http.url("/a")});
  settle_on_a(s);
  must(s, {"goto", http.url("/b")});
  EXPECT_EQ(must(s, {"wait", "--load-state", "load", "--timeout-ms", "30000"}), "OK\n");
  EXPECT_EQ(must(s, {"eval", "document.readyState + ':' + document.querySelectorAll('p').length"}),
            "\"complete:" + std::to_string(kRows + 1) + "\"\n");

  struct Case {
    std::string state;
    int status;
  };
  const Case states[] = {{"load", 0}, {"domcontentloaded", 0}, {"networkidle", 0}, {"netwrokidle", 1},
                         {"LOAD", 1}, {"complete", 1}, {"interactive", 1}, {"", 1}, {"load ", 1}};
  for (const auto& c : states) {
    auto r = browser(s, {"wait", "--load-state", c.state, "--timeout-ms", "30000"});
    EXPECT_EQ(r.status, c.status) << "`" << c.state << "`: " << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, "tarn: unknown load state `" + c.state +
                           "`: use load, domcontentloaded or networkidle (InvalidParams)\n");
    }
  }
}

// A sign-in form as sites have it: the POST is answered slowly with a
// cookie and a redirect home; a page behind the sign-in sends a visitor
// without the cookie back to the form.
void serve_sign_in(tarn_test::HttpServer& http) {
  using tarn_test::HttpReply;
  using tarn_test::HttpRequest;
  auto signed_in = [](const HttpRequest& r) { return r.cookie.find("sid=bob") != std::string::npos; };
  auto to = [](const char* where, std::string cookie = {}) {
    HttpReply reply{.status = 302, .headers = {{"Location", where}}};
    if (!cookie.empty()) reply.headers.emplace_back("Set-Cookie", std::move(cookie));
    return reply;
  };
  http.route("/login", [to](const HttpRequest& r) {
    if (r.method == "POST") {
      HttpReply reply = to("/home", "sid=bob; Path=/");
      reply.hold = 200ms;
      return reply;
    }
    return HttpReply{.body = "<!doctype html><title>Sign in</title><form method=post action=/login>"
                             "<input id=user name=user><input id=pw name=pw type=password>"
                             "<button id=go>Sign in</button></form>"};
  });
  http.route("/logout", [to](const HttpRequest&) { return to("/login", "sid=; Path=/; Max-Age=0"); });
  for (const char* page : {"/home", "/table"})
    http.route(page, [=](const HttpRequest& r) {
      if (!signed_in(r)) return to("/login");
      const std::string name = page == std::string("/home") ? "Home" : "Table";
      return HttpReply{.body = "<!doctype html><title>" + name + "</title><p>" + name + " of bob"};
    });
}

TEST_F(BrowserNavigation, ANavigationAnActionStartedIsNotCutOffByTheNextStep) {
  serve_sign_in(http);
  const std::string s = new_page(http.url("/logout"));
  struct Case {
    const char* next;
    std::vector<std::string> step;  // right after the click that sends the form
    std::string title;              // of the page then shown
  };
  const Case cases[] = {
      {"goto", {"goto", http.url("/table")}, "\"Table\"\n"},
      {"reload", {"reload"}, "\"Home\"\n"},
      {"a read", {"eval", "document.title"}, "\"Home\"\n"},
      {"another action", {"click", "p"}, "\"Home\"\n"},
  };
  constexpr int kTries = 3;
  for (const auto& c : cases) {
    for (int i = 0; i < kTries; ++i) {
      SCOPED_TRACE(std::string(c.next) + ", try " + std::to_string(i));
      must(s, {"goto", http.url("/logout")});
      EXPECT_EQ(must(s, {"eval", "document.title"}), "\"Sign in\"\n");
      must(s, {"fill", "#user", "bob"});
      must(s, {"fill", "#pw", "secret"});
      const std::size_t from = http.received();
      must(s, {"click", "#go"});
      must(s, c.step);
      EXPECT_EQ(must(s, {"eval", "document.title"}), c.title);
      // Signed in still: the redirect home was followed and its cookie kept.
      std::string seen;
      for (const auto& t : http.targets(from)) seen += t + " ";
      EXPECT_NE(seen.find("/home "), std::string::npos) << seen;
      must(s, {"goto", http.url("/table")});
      EXPECT_EQ(must(s, {"eval", "document.title"}), "\"Table\"\n");
    }
  }
}

TEST_F(BrowserNavigation, AGotoAnswersOnceItsDocumentIsParsedAndTheNextReadSeesItWhole) {
  // The page's last piece asks the server, and the parser waits for the
  // answer: once the server has that request, the page is parsed to its end.
  http.route("/parsed", [](const tarn_test::HttpRequest&) { return tarn_test::HttpReply{.body = "ok"}; });
  http.page("/tail",
            long_page("T") + "<script>var x = new XMLHttpRequest(); x.open('GET', '/parsed', false); x.send()</script>",
            tarn_test::Pace{.hold = 300ms, .pieces = 8, .gap = 60ms});
  const std::string whole_t = "\"T:" + std::to_string(kRows + 1) + ":false\"\n";
  const std::string s = new_page(http.url("/a"));
  settle_on_a(s);
  auto parsed_since = [&](std::size_t from) {
    for (const auto& t : http.targets(from))
      if (t == "/parsed") return true;
    return false;
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    const std::size_t from = http.received();
    must(s, {"goto", http.url("/tail")});
    EXPECT_TRUE(parsed_since(from)) << "goto answered before its document was parsed";
    EXPECT_EQ(must(s, {"eval", kProbe}), whole_t);
    must(s, {"goto", http.url("/a")});
    EXPECT_EQ(must(s, {"eval", "document.title"}), "\"A\"\n");
  }

  // A new page, and at once another address for it, as an agent sends
  // them: the read sees the page the goto landed on, whole, whatever the
  // first address's document does meanwhile.
  serve_sign_in(http);
  constexpr int kTries = 8;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("new page, try " + std::to_string(i));
    auto opened = tarn({"--json", "browser", "open", http.url("/login")});
    ASSERT_EQ(opened.status, 0) << opened.err;
    const std::string page = tarn::e2e::answer(opened).value("surface", "");
    must(page, {"goto", http.url("/logout")});
    EXPECT_EQ(must(page, {"eval", "document.title"}), "\"Sign in\"\n");
    EXPECT_NE(must(page, {"snapshot"}).find("Sign in"), std::string::npos);
    EXPECT_EQ(tarn({"close-surface", "--surface", page}).status, 0);
  }
}

TEST_F(BrowserNavigation, HistoryStepsMoveFromThePageLastAskedForWhileOtherPagesComeAndCrash) {
  // Another site: its page is made in a renderer of its own, so a step
  // sent right after the goto finds the page on its way.
  tarn_test::HttpServer other_site(tarn_test::fixtures_dir(), 0, "127.0.0.2");
  other_site.page("/c", "<!doctype html><title>C</title><p>page C");
  const std::string s = new_page(http.url("/a"));
  settle_on_a(s);
  // Other agents on the same daemon meanwhile: pages opened, crashed and
  // closed, and a terminal typed into.
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  others.emplace_back([&] {
    while (!done.load()) {
      const std::string other = new_page(http.url("/a"));
      if (other.empty()) continue;
      (void)browser(other, {"goto", "chrome://crash"});
      (void)browser(other, {"eval", "1"});
      (void)tarn({"close-surface", "--surface", other});
    }
  });
  others.emplace_back([&] {
    while (!done.load()) (void)tarn({"send", "--surface", "surface:1", "echo typed\n"});
  });
  const std::string at_a = http.url("/a") + "\tA\n", at_c = other_site.url("/c") + "\tC\n";
  constexpr int kRounds = 4;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    must(s, {"goto", http.url("/a")});
    EXPECT_EQ(must(s, {"url"}), at_a);
    // Each step right after the one before, as an agent sends them.
    must(s, {"goto", other_site.url("/c")});
    must(s, {"back"});
    EXPECT_EQ(must(s, {"url"}), at_a);
    must(s, {"forward"});
    EXPECT_EQ(must(s, {"url"}), at_c);
  }
  done = true;
  for (auto& t : others) t.join();
}

TEST_F(BrowserNavigation, AFailedNavigationKeepsTheAddressItTriedAndTriesItAgain) {
  const std::string refused = "tarn: the page did not load (net::ERR_CONNECTION_REFUSED); it shows the browser's error page\n";
  struct Case {
    const char* how;
    int status;
    // Once it failed, the address comes up: at once, so Chromium would load
    // it again within a second or two if it retried on its own, or only
    // before the daemon's restart.
    bool up_at_once;
    std::string port;
    std::string surface;  // where the address failed
    std::unique_ptr<tarn_test::HttpServer> up;
  };
  Case cases[] = {{"goto", 1, false}, {"click on a link", 0, true}, {"open", 1, false}};
  auto come_up = [](Case& c) {
    c.up = std::make_unique<tarn_test::HttpServer>(tarn_test::fixtures_dir(), std::stoi(c.port));
    c.up->page("/x", "<!doctype html><title>Up " + std::string(c.how) + "</title><p>up");
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.how);
    c.port = std::to_string(tarn::e2e::free_port());
    const std::string tried = "http://127.0.0.1:" + c.port + "/x";
    if (c.how == std::string("open")) {
      auto opened = tarn({"browser", "open", tried});
      EXPECT_EQ(opened.status, c.status) << opened.err;
      const auto at = opened.err.find("surface:");
      ASSERT_NE(at, std::string::npos) << opened.err;
      c.surface = opened.err.substr(at, opened.err.find(' ', at) - at);
    } else {
      http.page("/to-" + c.port, "<!doctype html><title>L</title><a id=go href=" + tried + ">away</a>");
      c.surface = new_page(http.url("/to-" + c.port));
      auto r = c.how == std::string("goto") ? browser(c.surface, {"goto", tried}) : browser(c.surface, {"click", "#go"});
      EXPECT_EQ(r.status, c.status) << r.err;
    }
    // What it shows is the error page; the address is the one tried.
    auto url = browser(c.surface, {"url"});
    if (c.up_at_once) come_up(c);
    EXPECT_EQ(url.status, 0);
    EXPECT_TRUE(url.out.starts_with(tried + "\t")) << url.out;
    EXPECT_EQ(url.err, refused);
    EXPECT_NE(must(c.surface, {"snapshot"}).find("ERR_CONNECTION_REFUSED"), std::string::npos);
    EXPECT_NE(tarn({"tree"}).out.find("<" + tried + ">"), std::string::npos) << tarn({"tree"}).out;
  }
  // Nothing loads the address again unasked; a reload does.
  Case& clicked = cases[1];
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(browser(clicked.surface, {"url"}).err, refused);
  must(clicked.surface, {"reload"});
  EXPECT_EQ(must(clicked.surface, {"eval", "document.title"}), "\"Up click on a link\"\n");
  // A restart of the daemon tries the others again.
  come_up(cases[0]);
  come_up(cases[2]);
  ASSERT_TRUE(server->restart()) << server->log();
  for (const Case* c : {&cases[0], &cases[2]}) {
    SCOPED_TRACE(c->how);
    EXPECT_EQ(must(c->surface, {"eval", "document.title"}), "\"Up " + std::string(c->how) + "\"\n");
    auto url = browser(c->surface, {"url"});
    EXPECT_EQ(url.out, "http://127.0.0.1:" + c->port + "/x\tUp " + c->how + "\n");
    EXPECT_EQ(url.err, "");
  }
}

TEST_F(BrowserNavigation, ReloadAndHistoryStepsOntoAnAddressThatFailsFailAsGotoDoes) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(tarn::e2e::free_port()) + "/x";
  const std::string refused = "tarn: could not load " + closed + ": net::ERR_CONNECTION_REFUSED (NotFound)\n";
  const std::string s = new_page(http.url("/a"));
  settle_on_a(s);
  EXPECT_EQ(browser(s, {"goto", closed}).err, refused);
  struct Step {
    const char* what;
    int status;
    std::string at;  // the address every read gives afterwards
  };
  const Step steps[] = {
      {"reload", 1, closed}, {"back", 0, http.url("/a")}, {"forward", 1, closed}, {"reload", 1, closed},
      {"back", 0, http.url("/a")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto r = browser(s, {step.what});
    EXPECT_EQ(r.status, step.status) << r.err;
    EXPECT_EQ(r.err, step.status == 0 ? "" : refused);
    EXPECT_EQ(must(s, {"get", "url"}), step.at + "\n");
    EXPECT_EQ(must(s, {"wait", "--url-contains", step.at, "--timeout-ms", "5000"}), "OK\n");
    EXPECT_TRUE(must(s, {"url"}).starts_with(step.at + "\t"));
  }
}

TEST_F(BrowserNavigation, AnHttpErrorStatusIsALoadWithOrWithoutAPage) {
  struct Case {
    unsigned status;
    std::string body;
    std::string title;
  };
  const Case cases[] = {
      {404, "", ""},
      {500, "", ""},
      {404, "<!doctype html><title>Missing</title><p>no such page", "Missing"},
      {503, "<!doctype html><title>Later</title><p>come back later", "Later"},
      {200, "<!doctype html><title>Fine</title><p>here", "Fine"},
  };
  const std::string s = new_page(http.url("/a"));
  for (const auto& c : cases) {
    const std::string path = "/answer-" + std::to_string(c.status) + (c.body.empty() ? "-empty" : "");
    SCOPED_TRACE(path);
    http.route(path, [c](const tarn_test::HttpRequest&) { return tarn_test::HttpReply{.status = c.status, .body = c.body}; });
    const std::string note =
        c.status == 200 ? "" : "tarn: the page answered with HTTP status " + std::to_string(c.status) + "\n";
    auto went = browser(s, {"goto", http.url(path)});
    EXPECT_EQ(went.status, 0) << went.err;
    EXPECT_EQ(went.out, "OK\n");
    auto url = browser(s, {"url"});
    EXPECT_TRUE(url.out.starts_with(http.url(path) + "\t" + c.title)) << url.out;
    EXPECT_EQ(url.err, note);
    auto again = browser(s, {"reload"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(tarn({"tree"}).out.find("<" + http.url(path) + ">"), std::string::npos);
    // A new page on it is made as for any other page.
    auto opened = tarn({"--json", "browser", "open", http.url(path)});
    EXPECT_EQ(opened.status, 0) << opened.err;
    if (opened.status == 0) {
      EXPECT_EQ(browser(tarn::e2e::answer(opened).value("surface", ""), {"url"}).err, note);
    }
  }
}

}  // namespace

// A page that sends itself on by script (a login that forwards, a
// "redirecting..." page) and an agent's goto off it race: the page's own
// navigation may start as the goto's is on its way, and Chromium then
// either lets it replace the goto's or drops it without a word once the
// goto's document comes. The goto answers where the page really is, within
// its bound, and the next read reads that document.
TEST_F(BrowserNavigation, AGotoOffAPageThatSendsItselfOnLandsWhereThePageIs) {
  http.page("/b", "<!doctype html><title>b</title><p>b");
  http.page("/c", "<!doctype html><title>c</title><p>c");
  // Another site is another renderer: its document may come while the page
  // left still runs its timer, and that page's own navigation may then
  // commit over it.
  tarn_test::HttpServer other(tarn_test::fixtures_dir(), 0, "127.0.0.2");
  other.page("/c", "<!doctype html><title>c</title><p>c");
  // Sends itself to /b after the timer its address names; held a moment,
  // so a goto asked for as it loads is asked while it is under way.
  http.route("/self", [](const tarn_test::HttpRequest& r) {
    const auto at = r.target.find("t=");
    const std::string ms = at == std::string::npos ? "0" : r.target.substr(at + 2, r.target.find('&', at) - at - 2);
    return tarn_test::HttpReply{
        .body = "<!doctype html><title>self</title><script>setTimeout(() => { location = '/b'; }, " + ms +
                ")</script><p>self",
        .hold = 50ms};
  });
  // Sends itself to /b once a script of its own has held it half a second:
  // a goto asked for meanwhile is answered by its server at once, and its
  // document comes once the script ends, just after the page's own
  // navigation started. Chromium drops that one.
  http.page("/spin",
            "<!doctype html><title>spin</title><script>setTimeout(() => { const end = Date.now() + 500;"
            " while (Date.now() < end); location = '/b'; }, 0)</script><p>spin");
  http.page("/busy", "<!doctype html><title>busy</title><script>for (let i = 0; i < 2000; ++i)"
                     " document.body.append(document.createElement('p'));</script>");
  const std::string s = new_page(http.url("/c"));
  const std::string b = http.url("/b");

  // The goto lands on its own document, or says truly that the page went
  // on to /b (which it then shows); a read right after, and one a moment
  // later, read what it said.
  const auto check = [&](const std::string& c, const std::string& what) {
    SCOPED_TRACE(what + ", to " + c);
    auto went = browser(s, {"goto", c});
    auto title = browser(s, {"get", "title"});
    ASSERT_EQ(title.status, 0) << title.err;
    const std::string shown = went.status == 0 ? "c\n" : "b\n";
    if (went.status != 0) {
      EXPECT_EQ(went.err, "tarn: the page went on to " + b + " before " + c + " came; it shows " + b + " (Busy)\n");
    }
    EXPECT_EQ(title.out, shown);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(must(s, {"get", "title"}), shown);
  };
  must(s, {"goto", http.url("/spin")});
  check(http.url("/c"), "while a script of the page's holds the page");
  EXPECT_EQ(must(s, {"get", "title"}), "c\n");

  // Other pages of the same Chromium at work meanwhile: the race opens
  // when Chromium is busy.
  std::atomic<bool> stop{false};
  const std::string busy = new_page(http.url("/busy"));
  std::thread working([&] {
    for (int n = 0; !stop.load(); ++n)
      (void)browser(busy, {"goto", http.url(n % 2 != 0 ? "/busy?n=" : "/self?t=0&n=") + std::to_string(n)});
  });
  // Same site once (Chromium drops the page's own there), the other site
  // twice (it may commit it there).
  const std::pair<std::string, int> rounds[] = {{http.url("/c"), 0}, {other.url("/c"), 0}, {other.url("/c"), 1}};
  for (const auto& [c, round] : rounds) {
    for (const int ms : {0, 20, 50, 100, 200}) {
      const std::string self = http.url("/self?t=" + std::to_string(ms) + "&r=" + std::to_string(round));
      must(s, {"goto", self});
      check(c, "after the goto to a page whose timer is " + std::to_string(ms) + " ms answered");
      // Asked for as the goto it follows is on its way.
      const std::size_t seen = http.requests();
      auto first = start_browser(s, {"goto", self + "&while"});
      const auto asked = [&] {
        return std::ranges::any_of(http.targets(seen), [](const std::string& t) { return t.ends_with("&while"); });
      };
      for (int i = 0; i < 500 && !asked(); ++i) std::this_thread::sleep_for(2ms);
      check(c, "while the goto to a page whose timer is " + std::to_string(ms) + " ms is on its way");
      EXPECT_EQ(first.finish().status, 0);
    }
  }
  stop = true;
  working.join();
}

// Pages that send themselves on at once, over and over, and one that
// reloads itself every 30 ms, beside another page of the same Chromium at
// work: a read answers from a whole document (the one at hand, or the next
// once it is parsed), or says the page is still loading; never the empty
// answer of a document not yet parsed, never Chromium's own words about a
// world it dropped under the read.
TEST_F(BrowserNavigation, ReadsOfAPageThatNeverStaysAnswerFromAWholeDocument) {
  for (const auto& [name, next] : {std::pair{"pa", "pb"}, std::pair{"pb", "pa"}})
    http.page(std::string("/") + name, std::string("<!doctype html><title>") + name +
                                           "</title><script>setTimeout(() => { location = '/" + next +
                                           "'; }, 0)</script><p>" + name);
  http.page("/r30", "<!doctype html><title>r30</title><script>setTimeout(() => location.reload(), 30)</script><p>r30");
  http.page("/c", "<!doctype html><title>c</title><p>c");
  http.page("/busy", "<!doctype html><title>busy</title><script>for (let i = 0; i < 2000; ++i)"
                     " document.body.append(document.createElement('p'));</script>");
  const std::string busy = new_page(http.url("/busy"));
  std::atomic<bool> stop{false};
  std::thread working([&] {
    for (int n = 0; !stop.load(); ++n) (void)browser(busy, {"goto", http.url("/busy?n=" + std::to_string(n))});
  });
  const std::string s = new_page(http.url("/c"));

  // The read's answer is one of a whole document's, or it is Busy saying
  // the page is still loading.
  const auto whole = [&](const std::vector<std::string>& read, const std::vector<std::string>& answers,
                         const std::string& what) {
    SCOPED_TRACE(what);
    auto r = browser(s, read);
    if (r.status == 0) {
      EXPECT_NE(std::ranges::find(answers, r.out), answers.end()) << r.out;
    } else {
      EXPECT_NE(r.err.find("still loading"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("(Busy)"), std::string::npos) << r.err;
    }
  };
  const struct {
    std::vector<std::string> read;
    std::vector<std::string> answers;
  } reads[] = {
      {{"get", "title"}, {"pa\n", "pb\n"}},
      {{"eval", "document.title"}, {"\"pa\"\n", "\"pb\"\n"}},
      {{"snapshot"}, {"- generic \"pa\" [ref=e1]\n", "- generic \"pb\" [ref=e1]\n"}},
  };
  (void)browser(s, {"goto", http.url("/pa")});
  for (int round = 0; round < 6; ++round)
    for (const auto& r : reads) whole(r.read, r.answers, "round " + std::to_string(round) + ": " + r.read[0]);
  // Off the loop (the page's own navigation may cut a goto off, and says
  // so), into it again, and read at once.
  const auto leave = [&] {
    for (int i = 0; i < 10; ++i)
      if (browser(s, {"goto", http.url("/c")}).status == 0) return true;
    return false;
  };
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(leave());
    (void)browser(s, {"goto", http.url("/pa?n=" + std::to_string(round))});
    whole({"get", "title"}, {"pa\n", "pb\n"}, "right after the goto, round " + std::to_string(round));
  }
  (void)browser(s, {"goto", http.url("/r30")});
  for (int round = 0; round < 6; ++round) whole({"get", "title"}, {"r30\n"}, "reloading, round " + std::to_string(round));

  // A goto off such a page lands on its own document, or says truly where
  // the page went instead (which it then shows); never that the address
  // failed, nor Chromium's own failure.
  for (const char* from : {"/pa", "/r30"}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string("off ") + from + ", round " + std::to_string(round));
      (void)browser(s, {"goto", http.url(std::string(from) + "?off=" + std::to_string(round))});
      const std::string c = http.url("/c?n=" + std::to_string(round));
      auto went = browser(s, {"goto", c});
      if (went.status == 0) {
        EXPECT_EQ(must(s, {"get", "title"}), "c\n");
        continue;
      }
      const std::string head = "tarn: the page went on to ";
      ASSERT_TRUE(went.err.starts_with(head)) << went.err;
      const std::string to = went.err.substr(head.size(), went.err.find(' ', head.size()) - head.size());
      EXPECT_EQ(went.err, head + to + " before " + c + " came; it shows " + to + " (Busy)\n");
    }
  }
  stop = true;
  working.join();
}

// A goto that Chromium cancels on its way brings no document: a reply
// without content leaves the page where it was, and reads go to it at once
// while its own loading goes on; one the page's own navigation cut off
// says where the page went.
TEST_F(BrowserNavigation, AGotoCancelledOnItsWayLeavesThePageItShowsReadable) {
  // The image holds the page's loading open past the goto that follows.
  http.page("/pic", "<!doctype html><title>pic</title><img src=/held.gif>");
  http.route("/held.gif", [](const tarn_test::HttpRequest&) { return tarn_test::HttpReply{.status = 204, .hold = 3s}; });
  http.route("/none", [](const tarn_test::HttpRequest&) { return tarn_test::HttpReply{.status = 204}; });
  http.page("/act", "<!doctype html><title>act</title>"
                    "<button id=go onclick=\"setTimeout(() => { location = '/b2'; }, 1000)\">go</button>");
  http.page("/b2", "<!doctype html><title>b2</title><p>b2");
  http.route("/late", [](const tarn_test::HttpRequest&) {
    return tarn_test::HttpReply{.body = "<!doctype html><title>late</title>", .hold = 3s};
  });
  const std::string s = new_page(http.url("/b2"));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string pic = http.url("/pic?r=" + std::to_string(round));
    must(s, {"goto", pic});
    auto none = browser(s, {"goto", http.url("/none")});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "tarn: could not load " + http.url("/none") + ": net::ERR_ABORTED (NotFound)\n");
    auto title = browser(s, {"get", "title"});
    EXPECT_EQ(title.status, 0) << title.err;
    EXPECT_EQ(title.out, "pic\n");
    auto url = browser(s, {"url"});
    EXPECT_EQ(url.out.substr(0, url.out.find('\t')), pic) << url.err;
  }

  // The page's timer, set off by a click, sends it on as the goto waits for
  // its server. On a machine so busy that the timer fired before the goto
  // was asked, the goto waited for the page's own and then went: that too
  // is right.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("cut off, round " + std::to_string(round));
    must(s, {"goto", http.url("/act")});
    must(s, {"click", "#go"});
    const std::size_t seen = http.requests();
    auto went = browser(s, {"goto", http.url("/late")});
    const auto asked = http.targets(seen);
    if (went.status == 0 && !asked.empty() && asked.front() == "/b2") {
      EXPECT_EQ(must(s, {"get", "title"}), "late\n");
      continue;
    }
    EXPECT_EQ(went.status, 1);
    EXPECT_EQ(went.err, "tarn: the page went on to " + http.url("/b2") + " before " + http.url("/late") +
                            " came; it shows " + http.url("/b2") + " (Busy)\n");
    EXPECT_EQ(must(s, {"get", "title"}), "b2\n");
  }
}
