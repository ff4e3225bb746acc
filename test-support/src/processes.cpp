#include "tarn_test/processes.hpp"

#include <dirent.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

}  // namespace

bool running(pid_t pid) {
  const auto s = read_stat(std::to_string(pid));
  return s && s->state != 'Z';
}

bool group_running(pid_t pgid) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    int pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size()) continue;
    const auto s = read_stat(name);
    if (s && s->pgrp == pgid && s->state != 'Z') return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace tarn_test
