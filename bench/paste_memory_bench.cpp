// What a paste leaves in the daemon once it has been typed: the real `tarn
// server` process on a private tmux server and state directory, one
// terminal that reads what is typed into a file, and the daemon's resident
// memory (VmRSS) read from outside. Measured: idle; after a 16 MiB `tarn
// paste` (the command line, text on standard input) has been typed and
// read; then after a 16 MiB term.send over a connection that stays open
// after its answer. Typing each takes a few minutes.
//
// Prints "row|...": each figure against the bound set for it in the same
// run, 1.5 times the idle figure plus 8 MiB, and their ratio: at most 1 is
// within it. BENCH_PASTE_MIB sets the MiB of each paste (default 16).

#include "bench_util.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/tmux_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMiB = 1024 * 1024;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "paste_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

// A line of /proc/<pid>/status in MiB: "VmRSS", or "VmHWM" for the peak.
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1) / 1024;
  return 0;
}

// `tarn paste` as a person runs it, the text on its standard input; its
// wait status.
int paste(const fs::path& socket, const std::string& surface, const fs::path& text) {
  std::vector<std::string> argv = {TARN_EXE, "--socket", socket.string(), "paste", "--surface", surface};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, text.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

// Waits until the terminal's file holds `n` bytes: all typed so far has been
// read. (The file is never emptied: `cat` would go on writing where it was.)
void wait_read(const fs::path& file, std::size_t n) {
  if (!tarn_test::eventually(
          [&] {
            std::error_code ec;
            return fs::file_size(file, ec) == n;
          },
          std::chrono::minutes(5)))
    give_up(file.string() + " did not get all the text typed: " + std::to_string(fs::file_size(file)) + " of " +
            std::to_string(n) + " bytes");
}

void fail(const std::string& what) { give_up(what); }

struct Figure {
  std::string what;
  double mib = 0;
};

}  // namespace

int main() {
  // HOME and TMUX_TMPDIR of its own; every process started in its name is
  // ended when this one ends, however it ends.
  tarn_test::TmuxTestServer home;
  const char* env_mib = std::getenv("BENCH_PASTE_MIB");
  const std::size_t mib = env_mib && std::atoi(env_mib) > 0 ? static_cast<std::size_t>(std::atoi(env_mib)) : 16;
  const std::size_t bytes = mib * kMiB;
  const fs::path dir = home.dir(), state = dir / "state", socket = state / "tarn.sock", typed = dir / "typed";
  const fs::path text_file = dir / "text";
  std::string text(bytes, ' ');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + i % 26);
  std::ofstream(text_file, std::ios::binary) << text;

  const pid_t daemon = tarn_bench::spawn_logged({TARN_EXE, "server", "--no-browser", "--tmux-socket", home.socket(),
                                                 "--state-dir", state.string(), "--ws-addr", "127.0.0.1:0"},
                                                dir / "daemon.log");
  if (daemon <= 0) give_up("cannot start " TARN_EXE);
  if (!tarn_test::eventually([&] { return tarn_bench::Connection(socket).call("system.ping", {}).is_object(); },
                             std::chrono::seconds(30)))
    give_up("the daemon did not answer; see " + (dir / "daemon.log").string());

  std::vector<Figure> after;
  double idle = 0;
  {
    tarn_bench::ControlClient c(socket, fail);
    const auto made = c.call("workspace.new", {{"command", "stty raw -echo; exec cat > '" + typed.string() + "'"}});
    const std::string surface = made.value("surface", "");
    if (!tarn_test::eventually(
            [&] {
              return home.tmux({"list-panes", "-a", "-F", "#{pane_current_command}"}).find("cat\n") !=
                     std::string::npos;
            },
            std::chrono::seconds(30)))
      give_up("the terminal does not run cat");
    // The saves after the start and after the new workspace are done.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle = status_mib(daemon, "VmRSS");

    std::size_t sent = 0;
    if (const int st = paste(socket, surface, text_file); st != 0)
      give_up("tarn paste ended with " + std::to_string(st));
    wait_read(typed, sent += bytes);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after.push_back({"daemon memory after a " + std::to_string(mib) + " MiB paste, once typed",
                     status_mib(daemon, "VmRSS")});

    // A client that keeps its connection: the request's line went with it.
    c.call("term.send", {{"surface", surface}, {"text", text}});
    wait_read(typed, sent += bytes);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after.push_back({"daemon memory after a " + std::to_string(mib) + " MiB term.send, its connection open",
                     status_mib(daemon, "VmRSS")});
  }
  const double peak = status_mib(daemon, "VmHWM");
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  home.kill_server();

  const double bound = 1.5 * idle + 8;
  std::printf("daemon %.1f MiB idle with one terminal; %.1f MiB at its peak, while typing\n", idle, peak);
  // "row|what|tarn|reference|ratio" lines are gathered into one table by bench/run.
  for (const auto& f : after)
    std::printf("row|%s|%.1f MiB|%.1f MiB (1.5 x %.1f MiB idle + 8 MiB)|%.2fx\n", f.what.c_str(), f.mib, bound, idle,
                f.mib / bound);
  return 0;
}
