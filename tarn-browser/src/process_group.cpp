#include "tarn_browser/process_group.hpp"

#include <signal.h>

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

bool group_alive(pid_t pgid) { return pgid > 1 && ::kill(-pgid, 0) == 0; }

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
