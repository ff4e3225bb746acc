// Browser requests of this build against the same requests to another
// build of tarn, in one run: two `tarn server` processes side by side, each
// with its own Chromium, state, HOME and tmux server, reading the same
// loopback page. The other build is the executable TARN_REFERENCE_EXE
// names (an earlier commit's release build, say); without it the bench
// says so and measures nothing.
//   - click by element reference (the reference from each one's snapshot);
//   - type 50 characters into a field (emptied untimed after each round);
//   - snapshot of the page;
//   - click in a new tab's first, blank document that a script wrote the
//     button into: a document whose own world Chromium never reports;
//   - goto alone to a page of 2,808 elements (answered once its document
//     is parsed), and goto then a wait for its load event, in a surface of
//     their own, each to an address not loaded before.
// The requests travel as JSON lines over each daemon's control socket, the
// way `tarn rpc` sends them, one build's and the other's in turn. Prints
// the median of each and the ratio this build / the reference.

#include "bench_util.hpp"
#include "browser_daemon.hpp"
#include "tarn_test/http_server.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
using tarn_bench::median;
using tarn_bench::run_wait;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRounds = 7;     // the first is a warm-up and not counted
constexpr int kPerRound = 10;  // operations of each kind per build and round
constexpr int kElements = 2808; // of the page the navigation rows go to
const std::string kText(50, 'x');

fs::path g_dir;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "reference_build_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where the reference was built from: its commit, when the executable lies
// in a git work tree, else its path.
std::string reference_name(const fs::path& exe) {
  const fs::path out = g_dir / "reference-commit";
  const std::string cmd = "git -C '" + exe.parent_path().string() + "' rev-parse --short HEAD > '" + out.string() +
                          "' 2>/dev/null";
  if (std::system(cmd.c_str()) == 0) {
    std::string commit = slurp(out);
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == ' ')) commit.pop_back();
    if (!commit.empty()) return "build of " + commit;
  }
  return exe.string();
}

// One build's daemon, in a directory of its own; ended with the bench.
class Daemon {
 public:
  Daemon(const std::string& name, const std::string& exe)
      : dir_(g_dir / name), tmux_(name + "-" + std::to_string(getpid())) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmux");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view kv(*e);
      const std::string_view key = kv.substr(0, kv.find('='));
      if (key == "HOME" || key == "TMUX_TMPDIR" || key == "TMUX" || key == "TMUX_PANE" || key.starts_with("TARN_"))
        continue;
      env.emplace_back(kv);
    }
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("TMUX_TMPDIR=" + (dir_ / "tmux").string());
    env.push_back("TARN_STATE_DIR=" + (dir_ / "state").string());
    std::vector<std::string> argv = {exe, "server", "--tmux-socket", tmux_, "--ws-addr", "127.0.0.1:0"};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path log = dir_ / "log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) die("cannot start " + exe);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (slurp(log).find("browser backend ready") == std::string::npos) {
      if (Clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_)
        die(exe + " did not get its browser ready:\n" + slurp(log));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    control_ = std::make_unique<tarn_bench::ControlClient>(dir_ / "state" / "tarn.sock", die);
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    run_wait({"env", "TMUX_TMPDIR=" + (dir_ / "tmux").string(), "tmux", "-L", tmux_, "kill-server"}, true);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  json call(const std::string& method, json params) { return control_->call(method, std::move(params)); }

  std::string surface;  // the page read by every row but the blank tab's
  std::string ref;      // the button's reference there
  std::string blank;    // the surface whose tab's first document was written
  std::string nav;      // the surface the navigation rows move

 private:
  fs::path dir_;
  std::string tmux_;
  pid_t pid_ = -1;
  std::unique_ptr<tarn_bench::ControlClient> control_;
};

// The pages each build reads, made the same way on both.
void open_pages(Daemon& d, const std::string& url, const std::string& big) {
  d.call("workspace.new", {{"name", "bench"}});
  d.surface = d.call("pane.split", {{"type", "browser"}, {"url", url}})["surface"];
  d.call("browser.wait", {{"surface", d.surface}, {"selector", "a"}, {"load_state", "load"}, {"timeout_ms", 20000}});
  const json snap = d.call("browser.snapshot", {{"surface", d.surface}, {"interactive", true}});
  for (const auto& r : snap["refs"])
    if (r.value("name", "") == "Go") d.ref = r["ref"];
  if (d.ref.empty()) die("no reference for the button");
  d.blank = d.call("pane.split", {{"type", "browser"}})["surface"];
  const std::string button = "<button id=go onclick=\"n=(window.n||0)+1\">Go</button>";
  d.call("browser.eval", {{"surface", d.blank}, {"script", "document.body.innerHTML = '" + button + "'"}});
  d.call("browser.wait", {{"surface", d.blank}, {"selector", "#go"}, {"timeout_ms", 20000}});
  d.nav = d.call("pane.split", {{"type", "browser"}, {"url", big}})["surface"];
  d.call("browser.wait", {{"surface", d.nav}, {"load_state", "load"}, {"timeout_ms", 20000}});
}

}  // namespace

int main() {
  const char* reference = std::getenv("TARN_REFERENCE_EXE");
  if (reference == nullptr || *reference == '\0') {
    std::fprintf(stderr, "reference_build_bench: TARN_REFERENCE_EXE names no tarn executable to measure against; "
                         "nothing measured\n");
    return 0;
  }
  g_dir = fs::temp_directory_path() / ("tarn-reference-bench-" + std::to_string(getpid()));
  tarn_bench::make_home(g_dir);
  const std::string name = reference_name(reference);

  tarn_test::HttpServer http;
  http.page("/bench", tarn_bench::kMethodsPage);
  http.page("/big", tarn_bench::big_page(kElements));
  const std::string url = http.url("/bench");
  int serial = 0;
  auto fresh = [&] { return http.url("/big") + "?n=" + std::to_string(++serial); };

  // Started one after the other: each Chromium starts on a quiet machine.
  Daemon now("now", TARN_EXE);
  Daemon ref("reference", reference);
  for (Daemon* d : {&now, &ref}) open_pages(*d, url, fresh());

  struct Op {
    const char* row;
    std::function<void(Daemon&)> run;
    std::function<void(Daemon&)> after;  // untimed, after each round of it
    std::array<std::vector<double>, 2> us;
  };
  std::vector<Op> ops;
  ops.push_back({"click by element reference",
                 [](Daemon& d) { d.call("browser.click", {{"surface", d.surface}, {"target", d.ref}}); }, nullptr, {}});
  ops.push_back({"type 50 characters",
                 [](Daemon& d) { d.call("browser.type", {{"surface", d.surface}, {"target", "#q"}, {"text", kText}}); },
                 // Typing fills the field; emptied, every round types alike.
                 [](Daemon& d) { d.call("browser.fill", {{"surface", d.surface}, {"target", "#q"}}); }, {}});
  ops.push_back({"snapshot", [](Daemon& d) { d.call("browser.snapshot", {{"surface", d.surface}}); },
                 nullptr, {}});
  ops.push_back({"click in a blank tab a script wrote",
                 [](Daemon& d) { d.call("browser.click", {{"surface", d.blank}, {"target", "#go"}}); }, nullptr, {}});
  ops.push_back({"goto alone (page of 2,808 elements)",
                 [&](Daemon& d) { d.call("browser.goto", {{"surface", d.nav}, {"url", fresh()}}); }, nullptr, {}});
  ops.push_back({"goto then wait for the load event (page of 2,808 elements)",
                 [&](Daemon& d) {
                   d.call("browser.goto", {{"surface", d.nav}, {"url", fresh()}});
                   d.call("browser.wait", {{"surface", d.nav}, {"load_state", "load"}, {"timeout_ms", 30000}});
                 },
                 nullptr, {}});

  // One request of a build, then one of the other, the first of each pair
  // taking turns: a change in the machine's load falls on both alike.
  Daemon* const sides[2] = {&now, &ref};
  for (int round = 0; round < kRounds; ++round) {
    for (auto& op : ops) {
      for (int i = 0; i < kPerRound; ++i) {
        for (int k = 0; k < 2; ++k) {
          const int side = (round + i) % 2 == 0 ? k : 1 - k;
          const auto t0 = Clock::now();
          op.run(*sides[side]);
          const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
          if (round > 0) op.us[static_cast<std::size_t>(side)].push_back(us);
        }
      }
      if (op.after)
        for (Daemon* d : sides) op.after(*d);
    }
  }

  for (const auto& op : ops) {
    const double t = median(op.us[0]), r = median(op.us[1]);
    std::printf("browser request beside another build: %-36s %7.1f ms vs %7.1f ms, %s (%.2fx, %+.1f ms)\n", op.row,
                t / 1000, r / 1000, name.c_str(), t / r, (t - r) / 1000);
    std::printf("row|browser request beside another build: %s, median|%.1f ms|%.1f ms (the same request to the %s)|%.2fx "
                "(%+.1f ms)\n",
                op.row, t / 1000, r / 1000, name.c_str(), t / r, (t - r) / 1000);
  }
  std::fflush(stdout);
  return 0;
}
