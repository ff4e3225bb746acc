/*
 * Inspects, runs and ends processes on behalf of tests, with /proc as the source of what is alive.
 * The searches share each_process(), and whatever has to wait polls through eventually(). For
 * cleanup after this process itself is gone, end_at_exit() passes directory names through a pipe
 * to a separate watcher program. The last function only searches text for sanitizer reports.
 */
#include "tarn_test/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace tarn_test {

namespace {

struct Stat {
  char state = 0;
  pid_t pgrp = 0;
};

// The fields after the command name, which may itself hold ") ".
std::optional<Stat> read_stat(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // Takes the last parenthesis: "7 (a) b) S 1 7" gives state S, parent 1 and group 7, where the
  // first one would cut inside the name.
  const auto paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  Stat s;
  long ppid = 0, pgrp = 0;
  char state = 0;
  if (std::sscanf(line.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return std::nullopt;
  s.state = state;
  s.pgrp = static_cast<pid_t>(pgrp);
  return s;
}

// Calls f(pid, name) for every process in /proc.
template <class F>
void each_process(F f) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    int pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Keeps only names that are numbers as a whole; "self" fails to parse, and "12a" stops before
    // its end.
    if (ec != std::errc{} || end != name.data() + name.size()) continue;
    f(static_cast<pid_t>(pid), name);
  }
}

}  // namespace

// A zombie has already exited and only waits to be reaped, so it doesn't count as running.
bool running(pid_t pid) {
  const auto s = read_stat(std::to_string(pid));
  return s && s->state != 'Z';
}

bool group_running(pid_t pgid) {
  bool found = false;
  each_process([&](pid_t, const std::string& name) {
    const auto s = read_stat(name);
    if (s && s->pgrp == pgid && s->state != 'Z') found = true;
  });
  return found;
}

// Tries about every 20 ms, and once more after the deadline. The predicate thus runs at least once
// even with a zero limit, and a success during the last sleep isn't missed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Returns the program's standard output and drops its standard error. *status receives the raw
// wait status, to be read with WIFEXITED and the like, or stays -1 if the program couldn't be
// started.
std::string run_program(const std::vector<std::string>& argv, int* status) {
  if (status) *status = -1;
  int fds[2];
  if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 1 loses the close-on-exec flag, while the original pipe ends
  // vanish in the child.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  // Our write end had to be closed first, or the read would never see the end. Reading comes
  // before waitpid() because a child with more output than the pipe holds would block, and both
  // would wait forever.
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (status) *status = st;
  }
  ::close(fds[0]);
  return out;
}

// Finds processes whose environment has the entry itself or a path below it: "D=/tmp/a" matches
// "D=/tmp/a" and "D=/tmp/a/b" but not "D=/tmp/ab".
std::vector<pid_t> processes_with_env(std::string_view entry) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  each_process([&](pid_t pid, const std::string& name) {
    struct stat st{};
    // Root's tests may start processes of another user in a fixture's name.
    if (pid == self || ::stat(("/proc/" + name).c_str(), &st) != 0 || (uid != 0 && st.st_uid != uid)) return;
    // If the process is gone or can't be read, the text is empty and nothing matches.
    std::ifstream in("/proc/" + name + "/environ", std::ios::binary);
    const std::string env(std::istreambuf_iterator<char>(in), {});
    std::string_view rest = env;
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      const auto item = rest.substr(0, end);
      if (item == entry || (item.starts_with(entry) && item[entry.size()] == '/')) {
        found.push_back(pid);
        return;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  });
  return found;
}

// Searches again after each round of kills, which also catches children started in between. True
// means a search found none left.
bool end_processes_with_env(std::string_view entry, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        const auto pids = processes_with_env(entry);
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        return pids.empty();
      },
      limit);
}

// The first call starts the watcher, later ones only write another line. The kernel closes the
// pipe however this process dies, so the reader gets its end of file even after a crash.
void end_at_exit(const std::filesystem::path& dir) {
  static std::mutex mutex;
  static int pipe_end = -1;  // open for the life of this process, on purpose
  std::lock_guard lock(mutex);
  if (pipe_end < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string exe = TARN_TEST_PROGRAMS "/tarn-test-reaper";
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    // No environment of ours: the watcher must not itself look like a
    // process of a fixture's directory.
    char* envp[] = {nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    // pipe_end stays negative here, so the next call tries to start the watcher again.
    if (rc != 0) {
      ::close(fds[1]);
      std::fprintf(stderr, "tarn_test: cannot start %s: %s\n", exe.c_str(), std::strerror(rc));
      return;
    }
    // It leaves a detached copy of itself behind and exits at once.
    ::waitpid(pid, nullptr, 0);
    pipe_end = fds[1];
  }
  const std::string line = dir.string() + "\n";
  // Lines separate the directories, so a name with a newline in it would arrive as two and is not
  // sent.
  if (line.find('\n') != line.size() - 1) return;
  (void)!::write(pipe_end, line.data(), line.size());
}

bool holds_sanitizer_report(std::string_view output) {
  if (output.find("ERROR: AddressSanitizer") != std::string_view::npos ||
      output.find("ERROR: LeakSanitizer") != std::string_view::npos)
    return true;
  // A page or a terminal may say "runtime error" too: only the report's
  // "name:line:column: " before it counts.
  constexpr std::string_view kMark = ": runtime error: ";
  for (auto at = output.find(kMark); at != std::string_view::npos; at = output.find(kMark, at + 1)) {
    std::string_view before = output.substr(0, at);
    int numbers = 0;
    // Strips ":number" twice from the end: "a.cpp:12:5" becomes "a.cpp:12", then "a.cpp". What
    // remains must be a name on the same line, so ":12:5" alone doesn't count.
    while (numbers < 2) {
      const auto digits = before.find_last_not_of("0123456789");
      if (digits == std::string_view::npos || digits + 1 == before.size() || before[digits] != ':') break;
      before = before.substr(0, digits);
      ++numbers;
    }
    if (numbers == 2 && !before.empty() && before.back() != '\n') return true;
  }
  return false;
}

}  // namespace tarn_test
