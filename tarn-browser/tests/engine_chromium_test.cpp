// The engine with a real headless Chromium: launch, restart after the group
// is killed, and the shutdown. One test, so one Chromium (and its restart).

#include "engine/inner.hpp"
#include "tarn_browser/engine.hpp"
#include "tarn_browser/process_group.hpp"

#include "browser_test_util.hpp"
#include "tarn_test/test_chromium.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using tarn_browser::ChromiumEngine;
using tarn_browser::testing::eventually;
using tarn_browser::testing::StderrCapture;
using tarn_core::async::Runtime;
using tarn_core::async::Task;

std::optional<pid_t> engine_pid(Runtime& rt, ChromiumEngine& m) {
  return rt.block_on([](std::shared_ptr<tarn_browser::Inner> in) -> Task<std::optional<pid_t>> {
    auto g = co_await in->process.pid.lock();
    co_return *g;
  }(m.inner()));
}

// Inodes of the TCP sockets listening on this machine.
std::set<std::string> listening_tcp() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      if (f.size() > 9 && f[3] == "0A") inodes.insert(f[9]);
    }
  }
  return inodes;
}

// The socket inodes held by the processes of one group.
std::set<std::string> group_sockets(pid_t pgid) {
  std::set<std::string> inodes;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string name = proc.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::getpgid(std::stoi(name)) != pgid) continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

bool answers(Runtime& rt, ChromiumEngine& m) {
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

  auto launched = rt.block_on(ChromiumEngine::launch(config));
  ASSERT_TRUE(launched) << launched.error().full();
  ChromiumEngine& m = *launched;
  ASSERT_EQ(chromium.started().size(), 1u);
  const pid_t first = chromium.started()[0];
  EXPECT_EQ(engine_pid(rt, m), first);
  EXPECT_EQ(::getpgid(first), first);
  struct stat st{};
  ASSERT_EQ(::stat(config.user_data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(answers(rt, m));
  // DevTools is on the pipe alone: no process of Chromium's group listens
  // on TCP, where any local user could reach it.
  const auto listening = listening_tcp();
  for (const auto& inode : group_sockets(first)) EXPECT_FALSE(listening.contains(inode)) << "socket:[" << inode << "]";

  ::kill(-first, SIGKILL);
  // The next Chromium may take its whole start bound to answer.
  ASSERT_TRUE(eventually([&] { return chromium.started().size() == 2 && answers(rt, m); },
                         tarn_browser::chromium::kReadyLimit + 10s));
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
