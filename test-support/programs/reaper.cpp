// The watcher behind tarn_test::end_at_exit: reads directories, one a line,
// until its standard input ends (the test process is gone, however it went),
// then ends every process of this user started with TMUX_TMPDIR=<directory>
// and removes the directory.
//
// It detaches first (a new session, its parent exits at once): CTest kills
// a test that runs too long together with its children, and this must
// outlive exactly that.

#include "tarn_test/processes.hpp"

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <vector>

int main() {
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid > 0) return 0;
  ::setsid();
  std::string input;
  char buf[4096];
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    input.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> dirs;
  for (std::size_t at = 0; at < input.size();) {
    const auto nl = input.find('\n', at);
    if (nl == std::string::npos) break;  // a line cut short by a kill mid-write
    if (nl > at) dirs.push_back(input.substr(at, nl - at));
    at = nl + 1;
  }
  for (const auto& dir : dirs) {
    tarn_test::end_processes_with_env("TMUX_TMPDIR=" + dir, std::chrono::seconds(10));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
