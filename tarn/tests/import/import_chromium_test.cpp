// `tarn import-kelp` of a workspace whose browser tabs point where no page
// loads, against a daemon whose pages are a real headless Chromium's.

#include "e2e_util.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/test_chromium.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using tarn::e2e::Server;
using tarn::e2e::contains;

// Holds the Chromium that a test's daemon is started with. As a fixture member it outlives a
// Server declared in the test body, so the browser's files are still there while the daemon shuts
// down.
class ImportChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no daemon is started without a
    // browser.
    if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  }
  std::vector<std::string> args() const { return {"--chromium-path", chromium.wrapper().string()}; }
  tarn_test::TestChromium chromium;
};

// kelp's export of one workspace: a terminal, then a browser tab per address.
Json web_export(const std::vector<std::string>& urls) {
  Json panels = Json::array({{{"id", "t"}, {"type", "terminal"}}});
  std::vector<std::string> ids = {"t"};
  // Each address adds an id and a panel under the same name, b0 for the first. The layout refers
  // to panels by these ids, so both lists must grow together.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    ids.push_back("b" + std::to_string(i));
    panels.push_back({{"id", ids.back()}, {"type", "browser"}, {"browser", {{"urlString", urls[i]}}}});
  }
  Json ws = {{"workspaceId", "W1"},
             {"customTitle", "web"},
             {"layout", {{"type", "pane"}, {"pane", {{"panelIds", ids}}}}},
             {"panels", panels}};
  return {{"windows", Json::array({{{"tabManager", {{"workspaces", Json::array({ws})}}}}})}};
}

// Imports the same export twice, first reading the plain report and then the JSON one. Five
// addresses go in: two that cannot be reached, one missing page on a working server, one good page
// and one script.
TEST_F(ImportChromium, TabsThatCannotLoadAreImportedAndNamedAndAScriptTabIsLeftOut) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_TRUE(contains(s.log(), " info browser backend ready")) << s.log();
  tarn_test::HttpServer http;
  const std::string refused = "http://127.0.0.1:" + std::to_string(tarn::e2e::free_port()) + "/";
  // The .invalid domain is reserved and never resolves, so this fails by name lookup, unlike the
  // refused port above.
  const std::string unknown = "http://no-such-host.invalid/";
  const std::string missing = http.url("/no-such-page");
  const std::string fine = http.url("/title.html");
  const std::string path = (s.dir() / "web.json").string();
  std::ofstream(path) << web_export({refused, unknown, missing, fine, "javascript:alert(1)"}).dump();

  // Tabs that fail to load do not fail the import: the exit status stays 0.
  tarn::e2e::Outcome r = s.tarn({"import-kelp", "--from", path});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto out = tarn::e2e::lines(r.out);
  // The first line's 5 tabs are the terminal and four of the five addresses. The last line counts
  // workspaces, not tabs, hence "1 copied".
  ASSERT_EQ(out.size(), 4u) << r.out;
  // Counted without the tab left out.
  EXPECT_EQ(out[0], "copied   web  workspace:1 5 tab(s)");
  // Which tabs did not load, after the one left out; the page that loads is not named.
  EXPECT_TRUE(out[1].starts_with(
      "         left out a tab that runs a script instead of opening a page (javascript:alert(1)); "))
      << r.out;
  EXPECT_TRUE(contains(out[1], "could not load " + refused + ": net::ERR_CONNECTION_REFUSED")) << r.out;
  EXPECT_TRUE(contains(out[1], "could not load " + unknown + ": net::ERR_NAME_NOT_RESOLVED")) << r.out;
  EXPECT_FALSE(contains(out[1], fine)) << r.out;
  EXPECT_EQ(out[3], "0 moved, 1 copied, 0 skipped");

  // The workspace is there with its terminal and every page but the script.
  Json tree = tarn::e2e::answer(s.tarn({"--json", "tree"}));
  ASSERT_EQ(tree["workspaces"].size(), 1u) << tree.dump();
  std::vector<std::string> kinds;
  for (const auto& pane : tree["workspaces"][0]["panes"])
    for (const auto& sf : pane["surfaces"]) kinds.push_back(sf["kind"].get<std::string>());
  // The order is checked too: the terminal first, then the pages. Those that could not load still
  // have their surfaces.
  EXPECT_EQ(kinds, (std::vector<std::string>{"terminal", "browser", "browser", "browser", "browser"}));
  // Polled, because the page's address may show up only after the import has returned.
  EXPECT_TRUE(tarn_test::eventually([&] {
    for (const auto& [surface, url] : tarn::e2e::browser_urls(s))
      if (url == fine) return true;
    return false;
  }));

  // Closed and imported again, with --json: both lists as members.
  ASSERT_EQ(s.tarn({"close-workspace", "--workspace", "web"}).status, 0);
  tarn::e2e::Outcome json = s.tarn({"--json", "import-kelp", "--from", path});
  EXPECT_EQ(json.status, 0) << json.err;
  // Parsing without exceptions turns bad output into a value that is not an object, so the
  // assertion below can print it.
  const Json report = Json::parse(json.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << json.out;
  const Json& web = report["workspaces"][0];
  EXPECT_EQ(web["tabs"], 5);
  // The delimiter j is needed because the message contains `)"`, which would end a plain raw
  // string early.
  EXPECT_EQ(web["left_out"], Json::parse(R"j([{"message": "left out a tab that runs a script instead of opening a )j"
                                         R"j(page (javascript:alert(1))", "url": "javascript:alert(1)"}])j"));
  std::map<std::string, std::string> not_loaded;  // message by surface
  for (const auto& entry : web["not_loaded"]) not_loaded[entry.value("surface", "")] = entry.value("message", "");
  // Keyed by surface, so a size of 2 also shows that the failures name different surfaces. The
  // missing page is not among them: only the two unreachable addresses count as not loaded.
  ASSERT_EQ(not_loaded.size(), 2u) << json.out;
  std::string messages;
  for (const auto& [surface, message] : not_loaded) {
    EXPECT_TRUE(message.starts_with(surface + " opened, but could not load ")) << message;
    // Joined because the map is ordered by surface, which does not tell which address comes first.
    messages += message + "\n";
  }
  EXPECT_TRUE(contains(messages, "could not load " + refused + ": net::ERR_CONNECTION_REFUSED")) << messages;
  EXPECT_TRUE(contains(messages, "could not load " + unknown + ": net::ERR_NAME_NOT_RESOLVED")) << messages;
}

}  // namespace
