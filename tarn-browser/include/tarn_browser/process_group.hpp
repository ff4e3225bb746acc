#pragma once
// Stopping Chromium: it leads a process group of its own (its renderers and
// helpers are members), so it is signalled and waited for as a group.

#include "tarn_core/async/runtime.hpp"

#include <sys/types.h>

#include <chrono>

namespace tarn_browser {

// kill(-pgid, sig); the outcome is not looked at.
void signal_group(pid_t pgid, int sig);

// Signal 0 to the process succeeds.
bool pid_alive(pid_t pid);

// Some member of the group has not exited: zombies (members that exited
// and nobody reaped) do not count.
bool group_alive(pid_t pgid);

// True once the process is gone within the limit (tested every 25 ms).
tarn_core::async::Task<bool> wait_pid_gone(pid_t pid, std::chrono::milliseconds limit);

// The same for a whole group.
tarn_core::async::Task<bool> wait_group_gone(pid_t pgid, std::chrono::milliseconds limit);

// SIGTERM to the group and up to 1.5 s for every member to go; then SIGKILL
// and up to 2 s more.
tarn_core::async::Task<void> terminate_group(pid_t pgid);

}  // namespace tarn_browser
