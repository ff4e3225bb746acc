// One state save of a large tree: 100 workspaces of 10 terminal surfaces each
// and a full log of 2000 entries, serialised as "state.json" and written to a
// temporary file renamed over the state file, then the text freed and the
// heap trimmed, as the daemon saves. The reference does the same file work
// with nlohmann-json's dump of the same document, a general-purpose JSON
// writer, and trims nothing.
//
// Each side saves in a child process of its own, in turns: a save's cost is
// mostly how the allocator hands out and returns its half-megabyte buffers,
// and in one shared heap either side's pattern changes what the other pays.
//
// Prints "row|...": the medians of both and their ratio.

#include "bench_util.hpp"
#include "tarn_core/tree/session_state.hpp"
#include "tarn_core/tree/state_file.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using tarn_bench::median;

namespace fs = std::filesystem;
using tarn_core::tree::SessionState;

fs::path g_dir;
std::map<std::string, std::vector<double>> g_us;

SessionState big_state() {
  SessionState st("bench-host");
  for (int w = 0; w < 100; ++w) {
    tarn_proto::Workspace ws;
    ws.id = st.next_workspace();
    ws.title = "workspace " + std::to_string(w);
    ws.cwd = "/home/user/src/project-" + std::to_string(w);
    tarn_proto::Pane pane;
    pane.id = st.next_pane();
    for (int s = 0; s < 10; ++s)
      pane.surfaces.push_back(tarn_proto::Surface{st.next_surface(), "shell " + std::to_string(s),
                                                  tarn_proto::surface_kind::Terminal{fmt::format("%{}", w * 10 + s),
                                                                                     120, 30}});
    pane.active_surface = pane.surfaces.front().id;
    ws.layout = tarn_proto::layout::Pane{pane.id};
    ws.focused_pane = pane.id;
    ws.panes.push_back(std::move(pane));
    st.add_workspace(std::move(ws));
  }
  for (int i = 0; i < 2000; ++i)
    st.push_log(tarn_proto::LogEntry{tarn_proto::LogLevel::Info, "agent",
                                     "step " + std::to_string(i) + " finished: tests passed, 3 files changed",
                                     1765500000000ull + static_cast<std::uint64_t>(i)});
  return st;
}

// "state.json.tmp" written and renamed over "state.json".
void write_and_rename(const std::string& bytes) {
  const auto tmp = g_dir / "state.json.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  fs::rename(tmp, g_dir / "state.json");
}

template <class F>
double micros(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

constexpr int kSavesPerChild = 10;

// Times `kSavesPerChild` runs of `save` in a forked child, which starts from
// the parent's heap (the tree and the reference's document built, no file
// saved yet), and adds them to `out`.
template <class F>
void in_child(std::vector<double>& out, F save) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double us[kSavesPerChild];
    for (double& u : us) u = micros(save);
    (void)!::write(fds[1], us, sizeof us);
    ::_exit(0);
  }
  ::close(fds[1]);
  double us[kSavesPerChild];
  std::size_t got = 0;
  while (pid > 0 && got < sizeof us) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(us) + got, sizeof us - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  if (got == sizeof us) out.insert(out.end(), us, us + kSavesPerChild);
}

// tarn's save and the reference in turns, so a change in the machine's load
// (the file work is much of both) falls on both alike.
void BM_Save(benchmark::State& state) {
  static const SessionState st = big_state();
  static const nlohmann::json doc = nlohmann::json::parse(tarn_core::tree::write_state_file(st));
  for (auto _ : state) {
    in_child(g_us["tarn"], [&] {
      write_and_rename(tarn_core::tree::write_state_file(st));
      ::malloc_trim(0);
    });
    in_child(g_us["dump"], [&] { write_and_rename(doc.dump()); });
  }
}

BENCHMARK(BM_Save)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tarn-save-bench-XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto bytes = fs::file_size(g_dir / "state.json");
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  const double ours = median(g_us["tarn"]), ref = median(g_us["dump"]);
  if (ours <= 0 || ref <= 0) return 1;
  std::printf("state save, %zu KiB: tarn %.0f us, nlohmann-json dump %.0f us\n", static_cast<std::size_t>(bytes / 1024),
              ours, ref);
  std::printf("row|state save, 100 workspaces x 10 surfaces, 2000 log entries|%.0f us|%.0f us (nlohmann-json dump)|%.2fx\n",
              ours, ref, ours / ref);
  return 0;
}
