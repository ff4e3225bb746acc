// `tarn server` with a real headless Chromium as its browser engine.

#include "e2e_util.hpp"
#include "tarn_test/http_server.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/test_chromium.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tarn::e2e::Server;
using tarn::e2e::contains;

class ServerChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  }
  std::vector<std::string> args() const { return {"--chromium-path", chromium.wrapper().string()}; }
  tarn_test::TestChromium chromium;
};

TEST_F(ServerChromium, StartsChromiumRestartsItAndStopsItWithTheServer) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  EXPECT_TRUE(contains(s.log(), " info browser backend ready")) << s.log();
  EXPECT_EQ(contains(s.log(), " warning running as root: chromium is started with --no-sandbox"), ::geteuid() == 0)
      << s.log();
  ASSERT_EQ(chromium.started().size(), 1u);
  const pid_t first = chromium.started()[0];
  EXPECT_EQ(::getpgid(first), first);
  EXPECT_NE(::getpgid(first), ::getpgid(s.pid()));
  struct stat st{};
  // The server was given a state directory (TARN_STATE_DIR): the profile
  // lives in it, so another daemon with its own under the same HOME gets a
  // profile of its own.
  ASSERT_EQ(::stat((s.state_dir() / "chromium").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(s.home() / ".local/state/tarn/chromium"));
  EXPECT_EQ(s.tarn({"ping"}).status, 0);

  ::kill(-first, SIGKILL);
  ASSERT_TRUE(tarn_test::eventually([&] { return chromium.started().size() == 2 && tarn_test::running(chromium.started()[1]); }, 20s)) << s.log();
  EXPECT_TRUE(contains(s.log(), "tarn-browser: chromium exited (signal 9); restarting\n")) << s.log();
  const pid_t second = chromium.started()[1];

  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(s.stop(), 0) << s.log();
  EXPECT_TRUE(contains(s.log(), " info shutting down browser")) << s.log();
  EXPECT_TRUE(contains(s.log(), " info shutting down\n")) << s.log();
  // Chromium's whole group is gone within 4 s of the signal (its last
  // members may still wait for init to reap them when the server ends).
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(signalled + 4s - std::chrono::steady_clock::now());
  EXPECT_TRUE(tarn_test::eventually([&] { return !tarn_test::group_running(second); }, std::max(left, std::chrono::milliseconds(0))));
  EXPECT_TRUE(std::filesystem::exists(s.state_dir() / "state.json"));
  EXPECT_EQ(chromium.started().size(), 2u);
}

TEST_F(ServerChromium, AfterAKill9OfTheServerExactlyOneChromiumRunsForTheProfile) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  ASSERT_EQ(chromium.started().size(), 1u);
  const pid_t orphan = chromium.started()[0];
  s.kill9();
  ASSERT_TRUE(tarn_test::running(orphan));  // nobody stopped it: it is left to init

  ASSERT_TRUE(s.restart()) << s.log();
  EXPECT_TRUE(contains(s.log(), " info browser backend ready")) << s.log();
  ASSERT_EQ(chromium.started().size(), 2u);
  EXPECT_TRUE(tarn_test::eventually([&] { return !tarn_test::running(orphan); }, 5s));
  EXPECT_TRUE(tarn_test::running(chromium.started()[1]));
  EXPECT_EQ(s.stop(), 0);
}

TEST_F(ServerChromium, AChromiumKilledWhileTheServerStartsIsStartedAgainAndItsPagesStay) {
  Server s(args());
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string url = "file://" + (tarn_test::fixtures_dir() / "title.html").string();
  const std::string page = tarn::e2e::open_page(s, url);
  ASSERT_FALSE(page.empty()) << s.log();
  ASSERT_TRUE(tarn_test::eventually([&] { return tarn::e2e::browser_urls(s)[page] == url; }, 20s)) << s.log();
  EXPECT_EQ(s.stop(), 0);
  const auto state = s.state_dir() / "state.json";
  const std::string saved = tarn::e2e::slurp(state);
  ASSERT_TRUE(contains(saved, url));
  // From the moment Chromium is started: before it answers on its DevTools
  // pipe, about when it does, and while the saved page is opened again.
  for (auto delay : {0ms, 300ms, 700ms, 1200ms, 1800ms, 2500ms}) {
    SCOPED_TRACE(testing::Message() << "Chromium killed " << delay.count() << " ms after it was started");
    std::ofstream(state) << saved;
    const std::size_t before = chromium.started().size();
    ASSERT_TRUE(s.restart_with(args(), false));
    ASSERT_TRUE(tarn_test::eventually([&] { return chromium.started().size() > before; }, 30s)) << s.log();
    std::this_thread::sleep_for(delay);
    ::kill(-chromium.started()[before], SIGKILL);
    // Asked as soon as the daemon answers: the request waits for the
    // Chromium that comes next.
    ASSERT_TRUE(tarn_test::eventually([&] { return contains(s.log(), " info zezov ready "); }, 60s)) << s.log();
    auto asked = s.tarn({"browser", page, "url"});
    EXPECT_EQ(asked.status, 0) << asked.err << s.log();
    EXPECT_TRUE(asked.out.starts_with(url)) << asked.out;
    // The answer may come from what the surface recorded before the new
    // Chromium is up, which follows within the restart schedule.
    EXPECT_TRUE(tarn_test::eventually([&] { return chromium.started().size() > before + 1; }, 30s)) << s.log();
    EXPECT_EQ(s.stop(), 0) << s.log();
    EXPECT_TRUE(contains(tarn::e2e::slurp(state), url)) << tarn::e2e::slurp(state);
  }
}

}  // namespace
