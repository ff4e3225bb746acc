// The profile lock: who a "SingletonLock" names, and what a start does about
// a Chromium that may still use the profile.

#include "tarn_browser/chromium/profile.hpp"

#include "browser_test_util.hpp"
#include "tarn_test/stand_in.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarn_browser::chromium::clear_stale_lock;
using tarn_browser::chromium::judge_lock;
using tarn_browser::chromium::LockHolder;
using tarn_browser::chromium::LockOwner;
using tarn_browser::chromium::LockVerdict;
using tarn_browser::chromium::parse_lock_target;
using tarn_browser::testing::eventually;
using tarn_browser::testing::running;
using tarn_browser::testing::TempDir;
using tarn_browser::testing::stand_in_pids;
using tarn_core::async::Runtime;

std::string host() {
  // Zero-filled and passed one byte short, so the name stays null-terminated even when it is cut
  // off.
  char h[256] = {};
  ::gethostname(h, sizeof h - 1);
  return h;
}

// Looks at the link itself. A lock points at text such as "vm-11648", not at a file, so a check
// that followed it would call a present lock missing.
bool entry_exists(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

void lock_for(const fs::path& profile, const std::string& target) {
  fs::create_directories(profile);
  // create_symlink fails on a name already taken, while remove accepts a missing one, so the
  // helper can be called repeatedly on one profile.
  for (const char* e : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) fs::remove(profile / e);
  fs::create_symlink(target, profile / "SingletonLock");
  fs::create_symlink("/tmp/nowhere/SingletonSocket", profile / "SingletonSocket");
  fs::create_symlink("12345", profile / "SingletonCookie");
}

bool entries_gone(const fs::path& profile) {
  return !entry_exists(profile / "SingletonLock") && !entry_exists(profile / "SingletonSocket") &&
         !entry_exists(profile / "SingletonCookie");
}

// Runs the stand-in Chromium on the profile through `sh -c "... &"`, so its
// parent is gone at once, as after a kill -9 of the daemon that started it.
void start_orphan(const fs::path& profile, const fs::path& dir) {
  const std::string cmd = "setsid " + tarn_test::stand_in_chromium().string() + " --user-data-dir=" +
                          profile.string() + " --stand-in-dir=" + dir.string() + " </dev/null >/dev/null 2>&1 &";
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t sh = -1;
  // A fatal assertion leaves only this helper; the caller runs on and fails at its own wait for
  // the lock.
  ASSERT_EQ(posix_spawn(&sh, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  ::waitpid(sh, nullptr, 0);
}

TEST(LockTarget, NamesHostAndPid) {
  // The last dash separates the pid, so a host may contain dashes or even be empty. Zero, a sign,
  // trailing letters and an overflowing number give no owner at all, not a shortened or wrapped
  // pid.
  const std::vector<std::pair<std::string, std::optional<LockOwner>>> cases = {
      {"vm-11648", LockOwner{"vm", 11648}},
      {"my-host-name-7", LockOwner{"my-host-name", 7}},
      {"-7", LockOwner{"", 7}},
      {"host", std::nullopt},
      {"host-", std::nullopt},
      {"host-0", std::nullopt},
      {"host-+3", std::nullopt},
      {"host-12x", std::nullopt},
      {"host-99999999999999999999", std::nullopt},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(parse_lock_target(target), want) << target;
}

TEST(LockVerdict, OnlyALiveChromiumOnTheProfileCounts) {
  struct Case {
    LockHolder holder;
    LockVerdict want;
  };
  // Each holder lists alive, on_profile, orphaned. The third fact matters only once the first two
  // are true.
  const std::vector<Case> cases = {
      {{false, false, false}, LockVerdict::stale},
      {{false, true, true}, LockVerdict::stale},     // dead: nothing to stop
      {{true, false, true}, LockVerdict::stale},     // the pid went to another program
      {{true, true, false}, LockVerdict::in_use},    // its parent still runs
      {{true, true, true}, LockVerdict::orphan},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge_lock(c.holder), c.want) << c.holder.alive << c.holder.on_profile << c.holder.orphaned;
}

TEST(ClearStaleLock, RemovesLocksThatNameNoLiveChromium) {
  TempDir dir;
  Runtime rt(2);
  const fs::path profile = dir.path / "profile";
  // No directory at all is no failure.
  EXPECT_TRUE(rt.block_on(clear_stale_lock(profile)));

  // A dead pid: spawn and reap something to get one.
  pid_t dead = -1;
  const char* argv[] = {"/bin/true", nullptr};
  // Until it is reaped, an exited child is a zombie that keeps its pid, so the wait below is what
  // makes this pid dead.
  ASSERT_EQ(posix_spawn(&dead, "/bin/true", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  ::waitpid(dead, nullptr, 0);
  const std::vector<std::string> targets = {
      host() + "-" + std::to_string(dead),
      host() + "-" + std::to_string(::getpid()),  // alive, but not a Chromium on this profile
      "another-host-" + std::to_string(::getpid()),
      "garbage",
  };
  for (const auto& t : targets) {
    lock_for(profile, t);
    EXPECT_TRUE(rt.block_on(clear_stale_lock(profile))) << t;
    EXPECT_TRUE(entries_gone(profile)) << t;
  }
  // Two targets carried this test's own pid: clearing must drop the entries without stopping the
  // process they name.
  EXPECT_TRUE(running(::getpid()));
}

TEST(ClearStaleLock, RefusesAProfileAChromiumWithALiveParentUses) {
  TempDir dir;
  Runtime rt(2);
  const fs::path profile = dir.path / "profile";
  fs::create_directories(profile);
  const std::string exe = tarn_test::stand_in_chromium().string();
  const std::string data = "--user-data-dir=" + profile.string();
  const std::string sdir = "--stand-in-dir=" + dir.path.string();
  const char* argv[] = {exe.c_str(), data.c_str(), sdir.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With group 0 the child leads a new group numbered by its own pid, instead of sharing the
  // test's.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, &attr, const_cast<char* const*>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  // Spawning returns before the lock exists; clearing too early would find nothing and succeed.
  ASSERT_TRUE(eventually([&] { return entry_exists(profile / "SingletonLock"); }));

  auto r = rt.block_on(clear_stale_lock(profile));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "chromium profile " + profile.string() + " is in use by process " + std::to_string(pid));
  EXPECT_TRUE(entry_exists(profile / "SingletonLock"));
  EXPECT_TRUE(running(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ClearStaleLock, StopsTheWholeGroupOfAnOrphanedChromium) {
  TempDir dir;
  Runtime rt(2);
  const fs::path profile = dir.path / "profile";
  fs::create_directories(profile);
  start_orphan(profile, dir.path);
  ASSERT_TRUE(eventually([&] { return entry_exists(profile / "SingletonLock"); }));
  const auto pids = stand_in_pids(dir.path);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(running(pids[0]));

  EXPECT_TRUE(rt.block_on(clear_stale_lock(profile)));
  EXPECT_TRUE(entries_gone(profile));
  // The orphan is not this test's child, so waitpid cannot collect it and its end is polled for.
  EXPECT_TRUE(eventually([&] { return !running(pids[0]); }, 5s));
}

}  // namespace
