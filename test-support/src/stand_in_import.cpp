#include "tarn_test/stand_in_import.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tarn_test {

std::filesystem::path stand_in_kelp() { return std::filesystem::path(TARN_TEST_PROGRAMS) / "tarn-stand-in-kelp"; }
std::filesystem::path stand_in_ssh() { return std::filesystem::path(TARN_TEST_PROGRAMS) / "tarn-stand-in-ssh"; }

std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& dir) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(dir / "calls");
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not valid JSON gives a discarded value, which fails
    // is_array and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_array()) out.push_back(j.get<std::vector<std::string>>());
  }
  return out;
}

pid_t start_claude(const std::vector<std::string>& args) {
  std::vector<std::string> argv{stand_in_kelp().string(), "claude"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Pointers are taken only once argv is complete, since growing it could move the strings.
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Returns true only if the child had already exited by itself; one still running is killed, reaped
// and reported as false.
bool end_claude(pid_t pid) {
  if (pid <= 0) return false;
  int ws = 0;
  if (::waitpid(pid, &ws, WNOHANG) == pid) return true;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &ws, 0);
  return false;
}

}  // namespace tarn_test
