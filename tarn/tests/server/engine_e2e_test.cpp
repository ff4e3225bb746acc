// `tarn server` when its browser engine cannot start, is slow to start, or
// is still starting when the server is told to stop.

#include "e2e_util.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/stand_in.hpp"

#include <fstream>

namespace {

using namespace std::chrono_literals;
using tarn::e2e::Server;
using tarn::e2e::contains;

TEST(ServerEngine, AMissingChromiumLeavesTheServerWithTerminalsOnly) {
  Server s({"--chromium-path", "/nonexistent"});
  ASSERT_TRUE(s.ready()) << s.log();
  EXPECT_TRUE(contains(s.log(),
                       " warning browser backend unavailable (failed to spawn /nonexistent: No such file or "
                       "directory); terminals only\n"))
      << s.log();
  auto made = s.tarn({"new-workspace", "--name", "t"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("OK workspace:1")) << made.out;
  EXPECT_EQ(s.stop(), 0);
  EXPECT_FALSE(contains(s.log(), "shutting down browser"));
}

// A Chromium in `dir` that answers on its DevTools pipe only after `delay`.
std::filesystem::path slow_chromium(const std::filesystem::path& dir, std::chrono::milliseconds delay) {
  const auto script = dir / "chromium";
  std::ofstream out(script);
  out << "#!/bin/sh\nexec " << tarn_test::stand_in_chromium().string() << " --stand-in=slow --stand-in-delay-ms="
      << delay.count() << " --stand-in-child --stand-in-dir=" << dir.string() << " \"$@\"\n";
  out.close();
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

std::filesystem::path temp_dir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
}

TEST(ServerEngine, TerminalsAreServedWhileTheEngineStartsAndBrowserRequestsWaitForIt) {
  const auto dir = temp_dir("tarn-slow");
  ASSERT_FALSE(dir.empty());
  {
    Server s({"--chromium-path", slow_chromium(dir, 8s).string()}, false);
    ASSERT_TRUE(tarn_test::eventually([&] { return contains(s.log(), "zezov ready"); }, 60s)) << s.log();
    auto made = s.tarn({"new-workspace", "--name", "t"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_FALSE(contains(s.log(), "browser backend ready")) << "the daemon waited for the engine:\n" << s.log();
    // A browser request meanwhile waits for the engine, and is answered by it.
    auto listed = s.tarn({"browser", "surface:1", "url"});
    EXPECT_TRUE(contains(s.log(), " info browser backend ready\n")) << s.log();
    EXPECT_TRUE(contains(listed.err, "surface:1 is a terminal, not a browser surface")) << listed.err;
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerEngine, SigtermDuringASlowLaunchStopsItAndEndsWithTheDaemonsSave) {
  // A Chromium that takes a minute to answer on its DevTools pipe.
  const auto dir = temp_dir("tarn-slow");
  ASSERT_FALSE(dir.empty());
  const auto script = slow_chromium(dir, 60s);
  {
    Server s({"--chromium-path", script.string()}, false);
    auto pids = [&] {
      std::vector<pid_t> out;
      std::ifstream in(dir / "pids");
      for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
      return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pids().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(pids().size(), 1u) << s.log();
    const pid_t chromium = pids()[0];

    EXPECT_EQ(s.stop(), 0) << s.log();
    // The leader was reaped by the server; its child, killed with it, may
    // still be on its way out.
    EXPECT_TRUE(tarn_test::eventually([&] { return !tarn_test::group_running(chromium); }, 4s))
        << "the stand-in's group outlived the server";
    EXPECT_TRUE(contains(s.log(), " info shutting down browser\n")) << s.log();
    EXPECT_TRUE(contains(s.log(), " info shutting down\n")) << s.log();
    EXPECT_FALSE(contains(s.log(), "browser backend ready")) << s.log();
    EXPECT_TRUE(std::filesystem::exists(s.state_dir() / "state.json")) << s.log();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
