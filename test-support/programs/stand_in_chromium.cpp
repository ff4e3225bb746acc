// The stand-in Chromium; its modes are described in tarn_test/stand_in.hpp.

#include "tarn_test/fake_devtools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void wait_for_signal() {
  for (;;) ::pause();
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int count_start(const fs::path& dir) {
  int n = 0;
  std::ifstream(dir / "launches") >> n;
  std::ofstream(dir / "launches") << ++n;
  return n;
}

void flood(fs::path dir) {
  const std::string block(64 * 1024, 'x');
  for (int i = 0; i < 64; ++i) {
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fwrite(block.data(), 1, block.size(), stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::ofstream(dir / "flooded") << "done";
}

}  // namespace

int main(int argc, char** argv) {
  // The pipe's reader may be gone; a write then fails instead of killing us.
  ::signal(SIGPIPE, SIG_IGN);
  std::string mode = "serve";
  fs::path dir, profile;
  int delay_ms = 2000;
  int first = 0;  // 0: the mode holds for every start
  bool ignore_term = false, child = false, flooding = false;
  std::vector<std::string> refused, closing, replies;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    auto value = [&](std::string_view key) { return a.substr(key.size()); };
    if (a.starts_with("--stand-in=")) mode = value("--stand-in=");
    else if (a.starts_with("--stand-in-dir=")) dir = value("--stand-in-dir=");
    else if (a.starts_with("--stand-in-delay-ms=")) delay_ms = std::atoi(value("--stand-in-delay-ms=").c_str());
    else if (a == "--stand-in-ignore-term") ignore_term = true;
    else if (a == "--stand-in-child") child = true;
    else if (a == "--stand-in-flood") flooding = true;
    else if (a.starts_with("--stand-in-refuse=")) refused.push_back(value("--stand-in-refuse="));
    else if (a.starts_with("--stand-in-close-on=")) closing.push_back(value("--stand-in-close-on="));
    else if (a.starts_with("--stand-in-reply=")) replies.push_back(value("--stand-in-reply="));
    else if (a.starts_with("--stand-in-first=")) first = std::atoi(value("--stand-in-first=").c_str());
    else if (a.starts_with("--user-data-dir=")) profile = value("--user-data-dir=");
  }
  int start = 1;
  if (!dir.empty()) {
    std::ofstream(dir / "pids", std::ios::app) << ::getpid() << "\n";
    start = count_start(dir);
    std::ofstream out(dir / "args");
    for (const std::string& a : args) out << a << "\n";
  }
  if (first > 0 && start > first) {
    mode = "serve";
    closing.clear();
  }
  if (ignore_term) ::signal(SIGTERM, SIG_IGN);
  if (mode == "exit") return 3;
  if (mode.starts_with("fail-after=")) {
    if (start > std::atoi(mode.c_str() + sizeof("fail-after=") - 1)) return 4;
    mode = "serve";
  }
  // Chromium's helpers never hold its DevTools pipe: the leader's exit is
  // the pipe's end.
  if (child && ::fork() == 0) {
    ::close(3);
    ::close(4);
    wait_for_signal();
  }

  say("[1:1:0101/000000.000000:ERROR:bus.cc(407)] Failed to connect to the bus: no bus here\n");
  if (mode == "silent") wait_for_signal();
  if (mode == "bad-utf8") say("\xff\xfe not text\n");
  if (mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));

  tarn_test::FakeDevTools peer;
  for (const auto& r : replies) {
    const auto eq = r.find('=');
    if (eq == std::string::npos) continue;
    peer.on(r.substr(0, eq), tarn_test::FakeDevTools::Action::reply(nlohmann::json::parse(r.substr(eq + 1))));
  }
  for (const auto& m : refused) peer.on(m, tarn_test::FakeDevTools::Action::error(-32601, "'" + m + "' wasn't found"));
  for (const auto& m : closing) peer.on(m, tarn_test::FakeDevTools::Action::close());
  if (!profile.empty()) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::error_code ec;
    fs::create_symlink(std::string(host) + "-" + std::to_string(::getpid()), profile / "SingletonLock", ec);
  }
  // Anyone reading the output for a debugging port finds one that leads
  // nowhere: DevTools is on descriptors 3 and 4 only.
  say("\nDevTools listening on ws://127.0.0.1:9/devtools/browser/stand-in\n");
  if (flooding) std::thread(flood, dir).detach();
  // Started by hand, without a pipe (a test's orphan), it only waits.
  if (::fcntl(3, F_GETFD) < 0 || ::fcntl(4, F_GETFD) < 0) wait_for_signal();
  peer.serve(3, 4);
  // As Chromium does, quit once the pipe has ended, unless it was ended
  // here on purpose to leave a Chromium nobody can reach.
  peer.wait_all_ended();
  if (!closing.empty()) wait_for_signal();
  return 0;
}
