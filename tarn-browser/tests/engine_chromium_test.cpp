// The engine with a real headless Chromium: launch, restart after the group
// is killed, and the shutdown. One test, so one Chromium (and its restart).

#include "tarn_browser/manager.hpp"
#include "tarn_browser/process_group.hpp"

#include "browser_test_util.hpp"
#include "tarn_test/test_chromium.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using tarn_browser::BrowserManager;
using tarn_browser::testing::eventually;
using tarn_browser::testing::StderrCapture;
using tarn_core::async::Runtime;
using tarn_core::async::Task;

std::optional<pid_t> engine_pid(Runtime& rt, const BrowserManager& m) {
  return rt.block_on([](std::shared_ptr<tarn_browser::Inner> in) -> Task<std::optional<pid_t>> {
    auto g = co_await in->pid_mutex.lock();
    co_return in->pid;
  }(m.inner()));
}

bool answers(Runtime& rt, const BrowserManager& m) {
  auto conn = m.inner()->conn();
  if (!conn) return false;
  auto r = rt.block_on(conn->call("Browser.getVersion", nlohmann::json::object()));
  return r && r->value("product", std::string()).find("Chrome") != std::string::npos;
}

TEST(RealChromium, LaunchRestartAndShutdown) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  tarn_test::TestChromium chromium;
  StderrCapture diagnostics(chromium.dir() / "stderr");
  Runtime rt(4);
  tarn_browser::chromium::BrowserConfig config;
  config.chromium_path = chromium.wrapper();
  config.user_data_dir = chromium.profile() / "nested/parents";

  auto launched = rt.block_on(BrowserManager::launch(config));
  ASSERT_TRUE(launched) << launched.error().full();
  const BrowserManager& m = *launched;
  ASSERT_EQ(chromium.started().size(), 1u);
  const pid_t first = chromium.started()[0];
  EXPECT_EQ(engine_pid(rt, m), first);
  EXPECT_EQ(::getpgid(first), first);
  struct stat st{};
  ASSERT_EQ(::stat(config.user_data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(answers(rt, m));

  ::kill(-first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return chromium.started().size() == 2 && answers(rt, m); }, 20s));
  const pid_t second = chromium.started()[1];
  EXPECT_EQ(engine_pid(rt, m), second);
  EXPECT_EQ(::getpgid(second), second);
  EXPECT_NE(diagnostics.text().find("tarn-browser: chromium exited (signal 9); restarting\n"), std::string::npos)
      << diagnostics.text();

  rt.block_on(m.shutdown());
  // The shutdown returns once the whole group is gone (at most 3.5 s).
  EXPECT_FALSE(tarn_browser::group_alive(second));
  EXPECT_FALSE(m.inner()->conn());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(chromium.started().size(), 2u);
}

}  // namespace
