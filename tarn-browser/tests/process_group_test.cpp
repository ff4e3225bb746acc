// Whether a process group is still there, as stopping Chromium asks it:
// members that have exited and that nobody reaps do not hold a stop up.

#include "tarn_browser/process_group.hpp"
#include "tarn_test/processes.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// `sh -c script` leading a group of its own.
pid_t start_group(const std::string& script) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

// The members of the group other than the leader.
std::vector<pid_t> members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid != pgid && ::getpgid(pid) == pgid) out.push_back(pid);
  }
  return out;
}

struct GroupCase {
  std::string name;
  std::string script;     // the leader's
  std::size_t members;    // besides the leader, once started
  bool member_lives;      // whether a member is still running when the leader has been killed
};

TEST(ProcessGroup, ZombiesAreNotAlive) {
  // Orphans come to this process, which does not reap them: an init that
  // never reaps, as in containers.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::vector<GroupCase> cases = {
      {"a leader alone", "exec sleep 1000", 0, false},
      // The member exits at once; its parent (the leader, now sleep) never
      // waits for it.
      {"a leader and a member that exited", "(exit 0) & exec sleep 1000", 1, false},
      {"a leader and a running member", "sleep 1000 & exec sleep 1000", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t leader = start_group(c.script);
    ASSERT_GT(leader, 0);
    // A member that is to exit may still be running when it is first seen:
    // wait for each to be in the state the case is about.
    ASSERT_TRUE(tarn_test::eventually([&] {
      const auto found = members(leader);
      return found.size() == c.members &&
             std::ranges::all_of(found, [&](pid_t m) { return tarn_test::running(m) == c.member_lives; });
    }, 10s));
    EXPECT_TRUE(tarn_browser::group_alive(leader));
    // The leader goes and stays a zombie: nobody reaps it yet.
    ::kill(leader, SIGKILL);
    ASSERT_TRUE(tarn_test::eventually([&] { return !tarn_test::running(leader); }, 10s));
    EXPECT_EQ(tarn_browser::group_alive(leader), c.member_lives);
    ::kill(-leader, SIGKILL);
    while (::waitpid(-leader, nullptr, 0) > 0) {
    }
    EXPECT_FALSE(tarn_browser::group_alive(leader));
  }
}

}  // namespace
