#pragma once
// Processes a test starts, and making sure none of them outlives it.
//
// Whether a process is running: one that has exited but waits for its
// parent to reap it is not; an orphan may wait for that forever in a
// container whose init never reaps.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_test {

// The process exists and is not a zombie.
bool running(pid_t pid);

// Some process of the group exists and is not a zombie.
bool group_running(pid_t pgid);

// Polls `pred` every 20 ms until it holds or `limit` has passed; the last
// answer is returned.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs a program (looked up on PATH) with this process's environment,
// standard input and error on /dev/null, and gives its standard output.
// `status` receives the wait status, or -1 when it could not start.
std::string run_program(const std::vector<std::string>& argv, int* status = nullptr);

// This user's processes (any user's, for root), other than this one, whose
// environment held `entry` ("NAME=/a/path") when they were started, or the
// same name with a path below that one.
std::vector<pid_t> processes_with_env(std::string_view entry);

// Kills (SIGKILL) every process processes_with_env(entry) finds, again and
// again until none is left or `limit` has passed: a dying client may start
// a tmux server once more. True when none is left.
bool end_processes_with_env(std::string_view entry, std::chrono::milliseconds limit = std::chrono::seconds(5));

// A tmux server outlives whoever started it, and a tmux client under test
// (a daemon) may start the server of a fixture again after the fixture has
// ended it. Every process that a test starts with TMUX_TMPDIR=`dir` (or a
// directory in it) in its environment is therefore ended when this process
// ends, however it ends (also by SIGKILL on CTest's timeout), and `dir` is
// removed then: a watcher outside this process's tree waits for this
// process to go.
void end_at_exit(const std::filesystem::path& dir);

// Whether `output` (a process's standard error, a daemon's log) holds a
// sanitizer's report: "file:line:column: runtime error: " of
// UndefinedBehaviorSanitizer, which writes to standard error whatever its
// options say, or "ERROR: AddressSanitizer" / "ERROR: LeakSanitizer".
bool holds_sanitizer_report(std::string_view output);

}  // namespace tarn_test
