// In-app browsing end to end: `tarn server --app-browser`, a test client
// playing the desktop app whose pages are real Chromium pages, and the
// browser subcommands run as a user types them.

#include "e2e_util.hpp"
#include "tarn_test/app_client.hpp"
#include "tarn_test/chromium_app.hpp"
#include "tarn_test/test_chromium.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn::e2e::Server;

TEST(ServerAppBrowserChromium, TheBrowserCommandsRunInTheAppsPage) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  // Declared before the server and the app client, so it is destroyed last: the client answers
  // calls through the answerer taken from it.
  tarn_test::ChromiumApp pages;
  ASSERT_TRUE(pages.error().empty()) << pages.error();
  Server s({"--app-browser"});
  ASSERT_TRUE(s.ready()) << s.log();
  tarn_test::AppClient app(s.ws_addr(), pages.answerer());
  // Commands that need the page fail as Unsupported while no app is connected, so wait for the
  // client first.
  ASSERT_TRUE(app.ready());

  const std::string url = std::string("file://") + TARN_SOURCE_DIR + "/tarn/tests/server/fixtures/form.html";
  auto opened = s.tarn({"browser", "open", url});
  ASSERT_EQ(opened.status, 0) << opened.err << s.log();
  const auto at = opened.out.find("surface:");
  ASSERT_NE(at, std::string::npos) << opened.out;
  // Cuts the reference out of the answer, up to the next space or line feed: in "x surface:7 y" it
  // starts at 2 and ends before 11, giving "surface:7". With neither behind it, the rest of the
  // text is taken.
  const std::string surface = opened.out.substr(at, opened.out.find_first_of(" \n", at) - at);

  auto snap = s.tarn({"browser", surface, "snapshot"});
  EXPECT_EQ(snap.status, 0) << snap.err;
  // The patterns stop after `[ref=e`, which leaves the number of the reference open.
  EXPECT_NE(snap.out.find(R"(- heading "Sign in" [level=1] [ref=e)"), std::string::npos) << snap.out;
  EXPECT_NE(snap.out.find(R"(- searchbox "Search" [value="tarn"] [ref=e)"), std::string::npos) << snap.out;
  EXPECT_NE(snap.out.find(R"(- checkbox "Remember me" )"), std::string::npos) << snap.out;
  EXPECT_NE(snap.out.find(R"([checked] [ref=e)"), std::string::npos) << snap.out;
  EXPECT_NE(snap.out.find(R"(- button "Go" [ref=e)"), std::string::npos) << snap.out;

  // Results are printed as JSON, hence the quotes around the title. A script of several statements
  // gives the value of its last one, and a thrown error goes to standard error with status 1.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, or standard error for status 1
  } cases[] = {
      {{"eval", "1+1"}, 0, "2\n"},
      {{"eval", "var a=2; a*3"}, 0, "6\n"},
      {{"eval", "document.title"}, 0, "\"Sign in\"\n"},
      {{"eval", "throw new Error(\"x\")"}, 1, "tarn: page: x (Internal)\n"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // Turns `eval 1+1` into `browser <surface> eval 1+1`, in a copy because the cases are
    // constant.
    args.insert(args.begin(), {"browser", surface});
    auto r = s.tarn(args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    EXPECT_EQ(c.status == 0 ? r.out : r.err, c.out) << c.args[1];
  }

  // A wait that never holds: the limit is a lower bound only.
  const auto start = std::chrono::steady_clock::now();
  auto waited = s.tarn({"browser", surface, "wait", "--selector", "#never", "--timeout-ms", "250"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(waited.status, 1);
  EXPECT_EQ(waited.err, "tarn: wait timed out after 250 ms waiting for selector `#never` (NotFound)\n");

  for (const auto& call : app.calls()) EXPECT_EQ(call["surface"], surface);
}

}  // namespace
