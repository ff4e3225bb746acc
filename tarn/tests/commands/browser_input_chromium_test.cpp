// Input to a page, end to end: `tarn server` with a real headless Chromium
// and pages served from loopback that count what they get, some answering
// it with dialogs.

#include "e2e_util.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/test_chromium.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::e2e::Outcome;
using tarn::e2e::Server;

// A button at a fixed place, clear of anything the page may add.
const char* const kButton = "<button id=b style='position:fixed;left:20px;top:20px;width:120px;height:60px'>b</button>";

class BrowserInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
    http.page("/dialog", "<!doctype html><title>dialog</title><script>alert('hello')</script><p>said hello");
    http.route("/hit", [this](const tarn_test::HttpRequest& r) {
      if (r.method == "POST") {
        std::lock_guard g(hits_mutex);
        ++hits[r.target];
      }
      return tarn_test::HttpReply{.body = "ok", .content_type = "text/plain"};
    });
    server.emplace(std::vector<std::string>{"--chromium-path", chromium.wrapper().string()});
    ASSERT_TRUE(server->ready()) << server->log();
    ASSERT_EQ(tarn({"new-workspace", "--name", "web"}).status, 0);
  }

  Outcome tarn(std::vector<std::string> args) { return server->tarn(std::move(args)); }
  Outcome browser(const std::string& surface, std::vector<std::string> args) {
    args.insert(args.begin(), {"browser", surface});
    return tarn(std::move(args));
  }
  Server::Background start_browser(const std::string& surface, std::vector<std::string> args) {
    args.insert(args.begin(), {"browser", surface});
    return server->start_tarn(std::move(args));
  }
  // A command that must succeed; its standard output.
  std::string must(const std::string& surface, std::vector<std::string> args) {
    auto r = browser(surface, args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err << server->log();
    return r.out;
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
  int hits_of(const std::string& target) {
    std::lock_guard g(hits_mutex);
    return hits[target];
  }

  tarn_test::TestChromium chromium;
  tarn_test::HttpServer http;
  std::optional<Server> server;
  std::mutex hits_mutex;
  std::map<std::string, int> hits;
};

TEST_F(BrowserInput, AClickWhosePressThePageCancelsAndAnswersWithADialogActsOnce) {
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

}  // namespace
