// `tarn import-kelp --from FILE` rebuilding 20 workspaces with 60 tabs (two
// panes each: one with two terminals, one with one) against a client that
// sends the daemon the same nested requests itself ("workspace.new",
// "surface.new", "pane.split") over one control-socket connection, both
// against the real `tarn server` on a private tmux server. Every workspace
// is closed again between rounds; the two sides alternate, and each reports
// its median over the rounds.
//
// Prints "row|...": both medians and their ratio; the goal is <= 1.2x.

#include "bench_util.hpp"
#include "tarn_test/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using tarn_bench::Connection;

using tarn_bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kWorkspaces = 20;
constexpr int kRounds = 5;

int wait_status(pid_t pid) {
  int ws = 0;
  if (pid <= 0 || ::waitpid(pid, &ws, 0) != pid) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// kelp's export of the workspaces: pane one holds two terminals, pane two one.
Json kelp_export() {
  Json workspaces = Json::array();
  for (int i = 0; i < kWorkspaces; ++i) {
    const std::string w = "w" + std::to_string(i);
    Json pane_a = {{"type", "pane"}, {"pane", {{"panelIds", {w + "a", w + "b"}}}}};
    Json pane_b = {{"type", "pane"}, {"pane", {{"panelIds", {w + "c"}}}}};
    Json panels = Json::array();
    for (const char* p : {"a", "b", "c"}) panels.push_back({{"id", w + p}, {"type", "terminal"}, {"directory", "/tmp"}});
    workspaces.push_back({{"workspaceId", w},
                          {"customTitle", "bench " + std::to_string(i)},
                          {"panels", panels},
                          {"layout", {{"type", "split"}, {"split", {{"first", pane_a}, {"second", pane_b}}}}}});
  }
  return {{"windows", Json::array({{{"tabManager", {{"workspaces", workspaces}}}}})}};
}

// The requests the import's builder issues for the same workspaces.
bool nested_requests(const fs::path& socket) {
  Connection c(socket);
  if (!c.ok()) return false;
  for (int i = 0; i < kWorkspaces; ++i) {
    Json made = c.call("workspace.new", {{"name", "bench " + std::to_string(i)}, {"cwd", "/tmp"}});
    if (!made.is_object()) return false;
    const Json pane = made["pane"];
    if (!c.call("surface.new", {{"pane", pane}, {"type", "terminal"}, {"cwd", "/tmp"}, {"focus", false}}).is_object())
      return false;
    if (!c.call("pane.split",
                {{"pane", pane}, {"side", "right"}, {"type", "terminal"}, {"cwd", "/tmp"}, {"focus", false}})
             .is_object())
      return false;
  }
  return true;
}

bool close_all(const fs::path& socket) {
  Connection c(socket);
  Json list = c.call("workspace.list", Json::object());
  if (!list.is_object()) return false;
  for (const auto& w : list["workspaces"])
    if (!c.call("workspace.close", {{"workspace", w["id"]}}).is_object()) return false;
  return true;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarn-import-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // Ends the tmux servers here (and a daemon restarting one) however the run ends.
  tarn_test::end_at_exit(dir);
  const std::string label = "tarn-import-bench-" + std::to_string(::getpid());
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("TMUX_TMPDIR", dir.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::unsetenv("TMUX");
  ::unsetenv("TARN_WORKSPACE_ID");
  ::unsetenv("TARN_SURFACE_ID");
  ::unsetenv("KELP_WORKSPACE_ID");
  const fs::path state = dir / "state";
  const fs::path socket = state / "tarn.sock";
  const fs::path export_file = dir / "export.json";
  std::ofstream(export_file) << kelp_export().dump();

  pid_t daemon = tarn_bench::spawn_logged({TARN_EXE, "server", "--no-browser", "--tmux-socket", label, "--state-dir", state.string(),
                        "--ws-addr", "127.0.0.1:0"},
                       dir / "daemon.log");
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    Connection c(socket);
    up = c.ok() && c.call("system.ping", Json::object()).is_object();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int status = up ? 0 : 1;
  std::vector<double> import_ms, nested_ms;
  for (int round = 0; round < kRounds && status == 0; ++round) {
    auto start = Clock::now();
    if (!nested_requests(socket)) status = 1;
    nested_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!close_all(socket)) status = 1;

    start = Clock::now();
    if (wait_status(tarn_bench::spawn_logged({TARN_EXE, "--socket", socket.string(), "import-kelp", "--from", export_file.string()},
                          dir / "import.out")) != 0)
      status = 1;
    import_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The command succeeds even when it skips workspaces; only a full copy counts.
    std::ifstream printed(dir / "import.out");
    const std::string out((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
    if (out.find("\n0 moved, 20 copied, 0 skipped\n") == std::string::npos) status = 1;
    if (!close_all(socket)) status = 1;
  }
  if (status != 0) std::fprintf(stderr, "a request or the import failed; see %s\n", dir.c_str());

  if (daemon > 0) {
    ::kill(daemon, SIGTERM);
    wait_status(daemon);
  }
  pid_t killer = tarn_bench::spawn_logged({"tmux", "-L", label, "kill-server"}, dir / "kill.out");
  wait_status(killer);
  if (status == 0) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    const double ours = median(import_ms), ref = median(nested_ms);
    std::printf("median import-kelp %.0f ms, the same nested requests %.0f ms: %.2fx (goal <= 1.2x)\n", ours, ref,
                ours / ref);
    // "row|what|tarn|reference|ratio" lines are gathered into one table by bench/run.
    std::printf("row|import 20 workspaces, 60 tabs|%.0f ms|%.0f ms (same nested requests, one connection)|%.2fx\n",
                ours, ref, ours / ref);
  }
  return status;
}
