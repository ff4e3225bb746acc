#include "tarn_browser/process_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarn_browser {

namespace async = tarn_core::async;
using namespace std::chrono_literals;

namespace {
constexpr auto kPoll = 25ms;
}  // namespace

void signal_group(pid_t pgid, int sig) {
  // A pid of 0 or 1 would make this a signal to our own group or to every
  // process we may signal.
  if (pgid > 1) ::kill(-pgid, sig);
}

bool pid_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

bool group_alive(pid_t pgid) {
  if (pgid <= 1) return false;
  // A member we may not signal is still a member.
  if (::kill(-pgid, 0) != 0) return errno == EPERM;
  // Signal 0 reaches zombies too. Where nothing reaps orphans (an init that
  // does not, in a container or on CI), members that have exited stay
  // zombies for good, and a group of them is as gone as it gets.
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool live = false;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[sizeof "/proc//stat" + sizeof e->d_name];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": the name may hold anything, so
    // read from its last ')'.
    const char* end = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!end || std::sscanf(end + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

async::Task<bool> wait_pid_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto start = async::Clock::now();
  while (async::Clock::now() - start < limit) {
    if (!pid_alive(pid)) co_return true;
    co_await async::sleep(kPoll);
  }
  co_return !pid_alive(pid);
}

async::Task<bool> wait_group_gone(pid_t pgid, std::chrono::milliseconds limit) {
  const auto start = async::Clock::now();
  while (async::Clock::now() - start < limit) {
    if (!group_alive(pgid)) co_return true;
    co_await async::sleep(kPoll);
  }
  co_return !group_alive(pgid);
}

async::Task<void> terminate_group(pid_t pgid) {
  signal_group(pgid, SIGTERM);
  const bool gone = co_await wait_group_gone(pgid, 1500ms);
  if (gone) co_return;
  signal_group(pgid, SIGKILL);
  (void)co_await wait_group_gone(pgid, 2000ms);
}

}  // namespace tarn_browser
