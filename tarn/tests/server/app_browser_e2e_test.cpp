// `tarn server --app-browser` with test clients playing the desktop app:
// who may answer a call, an app that is missing or never answers, and what
// every browser request gets with no browser at all.

#include "e2e_util.hpp"
#include "tarn_test/app_client.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::e2e::Server;
using tarn_test::AppClient;

// What the page hands back for a script that gave `v`.
json page_value(const json& v) { return json{{"ok", true}, {"v", v}}.dump(); }

// A page surface of its own workspace; its reference.
std::string open_page(const Server& s) {
  auto opened = s.tarn({"--json", "browser", "open", "about:blank"});
  EXPECT_EQ(opened.status, 0) << opened.err << s.log();
  return opened.status == 0 ? json::parse(opened.out).value("surface", "") : "";
}

TEST(ServerAppBrowser, OnlyTheClientACallWentToMayAnswerIt) {
  Server s({"--app-browser"});
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string surface = open_page(s);
  // Any other local client, not an app: it tries to answer first.
  AppClient forger(s.ws_addr(), [](AppClient&, const json&) { return std::nullopt; }, "some-viewer");
  ASSERT_TRUE(forger.ready());
  AppClient app(s.ws_addr(), [&](AppClient&, const json& call) -> std::optional<json> {
    forger.send(AppClient::value(call, page_value("forged")));
    // The forger's messages are handled in order: this answer comes after its forgery.
    if (!forger.rpc("system.ping")) return std::nullopt;
    return AppClient::value(call, page_value("real"));
  });
  ASSERT_TRUE(app.ready());

  auto r = s.tarn({"browser", surface, "eval", "document.title"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"real\"\n");
  ASSERT_EQ(app.calls().size(), 1u);
  EXPECT_EQ(app.calls()[0]["surface"], surface);
  EXPECT_TRUE(forger.calls().empty());
}

TEST(ServerAppBrowser, WithoutAnAppStepsFailAndReportsStillLand) {
  Server s({"--app-browser"});
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string surface = open_page(s);
  auto r = s.tarn({"browser", surface, "eval", "1+1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarn: this browser runs in the tarn app, and no tarn app is connected (Unsupported)\n");

  // The app reports what its page shows; no engine is involved.
  const std::string params = json{{"surface", surface}, {"url", "https://x.test/"}, {"title", "X"}}.dump();
  auto reported = s.tarn({"rpc", "browser.report", params});
  EXPECT_EQ(reported.status, 0) << reported.err;
  auto tree = s.tarn({"rpc", "system.tree"});
  ASSERT_EQ(tree.status, 0);
  const auto sf = json::parse(tree.out)["workspaces"][0]["panes"][0]["surfaces"][0];
  EXPECT_EQ(sf["url"], "https://x.test/");
  EXPECT_EQ(sf["title"], "X");
  EXPECT_EQ(sf["in_app"], true);
}

// Waits out the full 20 s limit of a call to the app.
TEST(ServerAppBrowser, AnAppThatNeverAnswersTimesOut_Slow20s) {
  Server s({"--app-browser"});
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string surface = open_page(s);
  AppClient app(s.ws_addr(), [](AppClient&, const json&) { return std::nullopt; });
  ASSERT_TRUE(app.ready());
  const auto start = std::chrono::steady_clock::now();
  auto r = s.tarn({"browser", surface, "url"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarn: the tarn app did not answer (Internal)\n");
  EXPECT_EQ(app.calls().size(), 1u);
}

TEST(ServerAppBrowser, WithNoBrowserEveryBrowserRequestIsNotAvailable) {
  Server s({"--no-browser"});
  ASSERT_TRUE(s.ready()) << s.log();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"browser", "open", "about:blank"}, "browser backend not available for browser.open (Unsupported)"},
      {{"new-pane", "--type", "browser"}, "browser backend not available (Unsupported)"},
      {{"browser", "snapshot"}, "browser backend not available for browser.snapshot (Unsupported)"},
      {{"browser", "eval", "1"}, "browser backend not available for browser.eval (Unsupported)"},
      {{"browser", "surface:1", "url"}, "browser backend not available for browser.url (Unsupported)"},
      // Reports need no engine: a terminal is simply not a page.
      {{"rpc", "browser.report", R"({"surface":"surface:1"})"}, "not a browser surface (InvalidParams)"},
      {{"rpc", "browser.report", R"({"surface":"surface:9"})"}, "surface not found (NotFound)"},
  };
  ASSERT_EQ(s.tarn({"new-workspace"}).status, 0);
  for (const auto& c : cases) {
    auto r = s.tarn(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, "tarn: " + c.err + "\n") << c.args[1];
  }
}

}  // namespace
