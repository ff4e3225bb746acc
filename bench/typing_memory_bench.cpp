// What typing leaves in the tmux server that holds the terminals: text typed
// through the daemon ("term.send" over the control socket of the real
// `tarn server` process, on a private tmux server and state directory)
// against the same text typed bare (send-keys -H commands of 1 KiB from a
// control client of our own) into a terminal of a second private tmux
// server. Both servers are fresh, so each pays once for what tmux grows by
// the first time it carries text. Each terminal reads what is typed into a
// file, so none of it waits in tmux when the memory is read. Measured: each
// server's anonymous resident memory (its heap) before and after.
//
// Prints "row|...": the growth per MiB typed through tarn, typed bare, and
// their ratio; the goal is at most 2x. BENCH_TYPED_MIB sets the MiB typed on
// each side (default 2).

#include "bench_util.hpp"
#include "raw_tmux.hpp"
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
  std::fprintf(stderr, "typing_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

// The tmux server's anonymous resident memory, in MiB.
double anon_mib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("RssAnon:")) return std::atof(line.c_str() + 8) / 1024;
  return 0;
}

pid_t server_pid(const std::string& socket) {
  return std::atoi(tarn_test::run_program({"tmux", "-L", socket, "display-message", "-p", "#{pid}"}).c_str());
}

// The text typed on both sides: letters, no line breaks.
char byte_at(std::size_t i) { return static_cast<char>('a' + i % 26); }

// Waits until the terminal's file holds `n` bytes: all of it typed and read.
void wait_read(const fs::path& file, std::size_t n) {
  if (!tarn_test::eventually(
          [&] {
            std::error_code ec;
            return fs::file_size(file, ec) == n;
          },
          std::chrono::minutes(5)))
    give_up(file.string() + " did not get all the text typed");
}

// Waits until a pane of the server runs `cat`: the terminal reads raw.
void wait_cat(const std::string& socket) {
  if (!tarn_test::eventually(
          [&] {
            return tarn_test::run_program({"tmux", "-L", socket, "list-panes", "-a", "-F", "#{pane_current_command}"})
                       .find("cat\n") != std::string::npos;
          },
          std::chrono::seconds(30)))
    give_up("the terminal of server " + socket + " does not run cat");
}

const char* kReader = "stty raw -echo; exec cat > ";

// Typed bare: 1 KiB commands from a control client of our own, 32 at a time.
double bare_side(const fs::path& dir, std::size_t bytes) {
  const std::string socket = "tarn-typing-bench-bare-" + std::to_string(::getpid());
  const fs::path out = dir / "bare-typed";
  tarn_test::run_program({"tmux", "-L", socket, "new-session", "-d", "-s", "tarn", "-x", "200", "-y", "50",
                          kReader + ("'" + out.string() + "'")});
  wait_cat(socket);
  const pid_t pid = server_pid(socket);
  double grew = 0;
  {
    tarn_bench::RawClient raw(socket);
    const std::string pane = [&] {
      raw.write_line("display-message -p -t tarn: '#{pane_id}'");
      return raw.reply();
    }();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = anon_mib(pid);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string lines;
    std::size_t in_batch = 0;
    for (std::size_t off = 0; off < bytes; off += 1024) {
      lines += "send-keys -t " + pane + " -H";
      for (std::size_t i = off; i < std::min(bytes, off + 1024); ++i) {
        const auto b = static_cast<unsigned char>(byte_at(i));
        lines += {' ', kHex[b >> 4], kHex[b & 15]};
      }
      lines += '\n';
      if (++in_batch == 32 || off + 1024 >= bytes) {
        raw.write_lines(lines);
        for (; in_batch > 0; --in_batch) raw.reply();
        lines.clear();
      }
    }
    wait_read(out, bytes);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    grew = anon_mib(pid) - before;
  }
  tarn_test::run_program({"tmux", "-L", socket, "kill-server"});
  return grew;
}

void fail(const std::string& what) { give_up(what); }

// Typed through the daemon: one term.send of the whole text.
double tarn_side(const fs::path& dir, std::size_t bytes) {
  const std::string socket = "tarn-typing-bench-tarn-" + std::to_string(::getpid());
  const fs::path state = dir / "state", out = dir / "tarn-typed";
  const pid_t daemon = tarn_bench::spawn_logged({TARN_EXE, "server", "--no-browser", "--tmux-socket", socket, "--state-dir",
                                     state.string(), "--ws-addr", "127.0.0.1:0"},
                                    dir / "daemon.log");
  if (daemon <= 0) give_up("cannot start " TARN_EXE);
  if (!tarn_test::eventually([&] { return tarn_bench::Connection(state / "tarn.sock").call("system.ping", {}).is_object(); },
                             std::chrono::seconds(30)))
    give_up("the daemon did not answer; see " + (dir / "daemon.log").string());
  double grew = 0;
  {
    tarn_bench::ControlClient c(state / "tarn.sock", fail);
    const auto made = c.call("workspace.new", {{"command", kReader + ("'" + out.string() + "'")}});
    const std::string surface = made.value("surface", "");
    wait_cat(socket);
    const pid_t pid = server_pid(socket);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the daemon's start-up work on tmux is done
    const double before = anon_mib(pid);
    std::string text(bytes, ' ');
    for (std::size_t i = 0; i < bytes; ++i) text[i] = byte_at(i);
    c.call("term.send", {{"surface", surface}, {"text", text}});
    wait_read(out, bytes);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    grew = anon_mib(pid) - before;
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  tarn_test::run_program({"tmux", "-L", socket, "kill-server"});
  return grew;
}

}  // namespace

int main() {
  // HOME and TMUX_TMPDIR of its own; every process started in its name is
  // ended when this one ends, however it ends.
  tarn_test::TmuxTestServer home;
  const char* env_mib = std::getenv("BENCH_TYPED_MIB");
  const std::size_t mib = env_mib && std::atoi(env_mib) > 0 ? static_cast<std::size_t>(std::atoi(env_mib)) : 2;
  const double bare = bare_side(home.dir(), mib * kMiB) / static_cast<double>(mib);
  const double ours = tarn_side(home.dir(), mib * kMiB) / static_cast<double>(mib);
  std::printf("tmux server growth per MiB typed (%zu MiB each): %.2f MiB through tarn, %.2f MiB bare\n", mib, ours,
              bare);
  // "row|what|tarn|reference|ratio" lines are gathered into one table by bench/run.
  std::printf("row|tmux server memory growth per MiB typed (term.send)|%.2f MiB|%.2f MiB (bare send-keys -H, own "
              "control client)|%.2fx\n",
              ours, bare, bare > 0 ? ours / bare : 0.0);
  return 0;
}
