// `tarn server --webkit-helper` with the stand-in helper: what the helper is
// sent, its restart after a kill, and a helper that never gets ready.

#include "e2e_util.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/stand_in.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using tarn::e2e::open_page;
using tarn::e2e::Server;
using tarn::e2e::contains;

// Compares whole lines, so a create line that carries an id does not pass for the replayed one
// without it.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ServerWebKit, TheHelperGetsInitFirstAndTheExactCreateLineAndGoesWithTheServer) {
  tarn_test::StandInDir helper;
  const auto program = tarn_test::stand_in_webkit(helper.path, "serve");
  {
    // The inner scope ends the server before all_gone is asked, while `helper` outlives it.
    Server s({"--webkit-helper", program.string()});
    ASSERT_TRUE(s.ready()) << s.log();
    EXPECT_TRUE(contains(s.log(), " info browser backend ready (WebKit) helper=" + program.string() + "\n")) << s.log();
    const std::string surface = open_page(s, "about:blank");
    ASSERT_FALSE(surface.empty());
    const auto lines = helper.received();
    // One init and one create, nothing else; this is an ASSERT because both lines are indexed
    // below.
    ASSERT_EQ(lines.size(), 2u);
    // Only the start is fixed, since script text follows; the quote after the bracket shows that
    // the list holds at least one script.
    EXPECT_TRUE(lines[0].starts_with(R"({"cmd":"init","scripts":[")")) << lines[0];
    EXPECT_EQ(lines[1], R"({"cmd":"create","id":1,"surface":")" + surface + R"(","url":"about:blank"})");
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  EXPECT_TRUE(helper.all_gone(5s)) << "the helper outlived the server";
}

TEST(ServerWebKit, BrowserOpenSendsTheExactCreateLine) {
  tarn_test::StandInDir helper;
  const auto program = tarn_test::stand_in_webkit(helper.path, "serve");
  Server s({"--webkit-helper", program.string()});
  ASSERT_TRUE(s.ready()) << s.log();
  // On an empty tree, beside the page it made, and without a url.
  const std::vector<std::string> opens[] = {{"about:blank"}, {"about:blank"}, {}};
  // Round i expects id i + 1 on surface i + 1: the opens give ids 1, 2 and 3 on surface:1,
  // surface:2 and surface:3. The third passes no url and must still send about:blank.
  for (std::size_t i = 0; i < std::size(opens); ++i) {
    std::vector<std::string> args = {"--json", "browser", "open"};
    args.insert(args.end(), opens[i].begin(), opens[i].end());
    auto r = s.tarn(args);
    ASSERT_EQ(r.status, 0) << r.err << s.log();
    EXPECT_EQ(nlohmann::json::parse(r.out)["workspace"], "workspace:1") << r.out;
    const std::string n = std::to_string(i + 1);
    const std::string line = R"({"cmd":"create","id":)" + n + R"(,"surface":"surface:)" + n + R"(","url":"about:blank"})";
    // Polled, so the check does not depend on the helper having recorded the line by the time the
    // command returns.
    EXPECT_TRUE(tarn_test::eventually([&] { return has_line(helper.received(), line); }, 10s)) << line;
  }
  // One init and the three creates: no open sent anything more.
  EXPECT_EQ(helper.received().size(), 4u);
  EXPECT_EQ(s.stop(), 0) << s.log();
}

TEST(ServerWebKit, AKilledHelperIsStartedAgainAndGivenTheOpenPages) {
  tarn_test::StandInDir helper;
  const auto program = tarn_test::stand_in_webkit(helper.path, "serve");
  {
    Server s({"--webkit-helper", program.string()});
    ASSERT_TRUE(s.ready()) << s.log();
    const std::string surface = open_page(s, "http://127.0.0.1:9/page");
    ASSERT_FALSE(surface.empty());
    ASSERT_EQ(helper.pids().size(), 1u);
    // A replayed create has no id, unlike the line sent for a fresh open, so finding it cannot be
    // a match on what the first helper was given.
    const std::string replay = R"({"cmd":"create","surface":")" + surface + R"(","url":"http://127.0.0.1:9/page"})";

    ASSERT_EQ(::kill(helper.pids()[0], SIGKILL), 0);
    EXPECT_TRUE(tarn_test::eventually(
        [&] { return contains(s.log(), " warning WebKit helper exited (signal 9); starting it again\n"); }, 10s))
        << s.log();
    ASSERT_TRUE(tarn_test::eventually([&] { return has_line(helper.received(), replay); }, 10s))
        << "no replay of " << replay;
    // Pids and received lines add up over both helpers, so the killed one still counts here.
    EXPECT_EQ(helper.pids().size(), 2u);
    const auto lines = helper.received();
    // The search skips the first line, which is the first helper's init. With init, create, init,
    // replay it finds index 2, before the replay at 3. Were there no second init, it would give
    // the end index and the comparison would fail.
    const auto second_init = std::find_if(lines.begin() + 1, lines.end(),
                                          [](const std::string& l) { return l.starts_with(R"({"cmd":"init")"); });
    EXPECT_LT(second_init - lines.begin(), std::find(lines.begin(), lines.end(), replay) - lines.begin())
        << "the new helper is given init before its pages";
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  EXPECT_TRUE(helper.all_gone(5s));
}

TEST(ServerWebKit, AHelperThatNeverGetsReadyLeavesTerminalsOnlyAndNoProcess) {
  tarn_test::StandInDir helper;
  const auto program = tarn_test::stand_in_webkit(helper.path, "never-ready");
  Server s({"--webkit-helper", program.string()});
  // The server still gets ready when its helper does not.
  ASSERT_TRUE(s.ready()) << s.log();
  EXPECT_TRUE(contains(s.log(), " warning WebKit helper unavailable (the WebKit helper did not start); terminals only\n"))
      << s.log();
  // One pid means the launch was tried once. The server is still running when all_gone is asked,
  // so it is the failed launch that must end the helper, not the server's exit.
  ASSERT_EQ(helper.pids().size(), 1u);
  EXPECT_TRUE(helper.all_gone(5s)) << "the helper was left running after the launch gave up";
  auto made = s.tarn({"new-workspace", "--name", "t"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(s.stop(), 0);
}

TEST(ServerWebKit, SigtermWhileTheHelperIsStartingEndsTheServerAndTheHelper) {
  tarn_test::StandInDir helper;
  const auto program = tarn_test::stand_in_webkit(helper.path, "never-ready", {"--linger"});
  // The test waits for the helper's pid and not for ready(), because the stop has to land while
  // the server is still waiting for its helper.
  Server s({"--webkit-helper", program.string()}, false);
  ASSERT_TRUE(tarn_test::eventually([&] { return !helper.pids().empty(); }, 10s)) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_TRUE(helper.all_gone(5s)) << "the helper outlived the server";
  // The log must show an orderly shutdown and no engine reported ready on the way.
  EXPECT_FALSE(contains(s.log(), "browser backend ready")) << s.log();
  EXPECT_TRUE(contains(s.log(), " info shutting down\n")) << s.log();
}

}  // namespace
