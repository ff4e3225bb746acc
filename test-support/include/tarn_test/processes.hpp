#pragma once
// Whether processes a test started are still running. A process that has
// exited but waits for its parent to reap it is not running; an orphan may
// wait for that forever in a container whose init never reaps.

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace tarn_test {

// The process exists and is not a zombie.
bool running(pid_t pid);

// Some process of the group exists and is not a zombie.
bool group_running(pid_t pgid);

// Polls `pred` every 20 ms until it holds or `limit` has passed; the last
// answer is returned.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace tarn_test
