// Throughput of the tmux control client against a minimal raw reader of
// `tmux -C` doing the same work in the same run, each on its own private
// server:
//   - command round trips (display-message -p), one caller and 32 callers;
//   - %output bytes delivered while a pane prints a large file.
// Prints the ratio client / raw for each; the goal is at least 0.9.
// BENCH_THREADS sets the client runtime's worker threads (default 4). A
// lone caller's round trip is bound by wake-up latency: the raw reader
// sleeps in read() on the pipe, while the client's reply crosses from the
// worker that polled it to the caller's, which costs more than the
// client's own work.

#include "bench_util.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/tmux/keys.hpp"
#include "tarn_core/tmux/tmux.hpp"

#include "raw_tmux.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

using tarn_bench::run_wait;

using namespace tarn_core;
using Clock = std::chrono::steady_clock;

std::filesystem::path g_dir;
std::filesystem::path g_file;           // the text a pane prints
std::size_t g_file_size = 0;
std::map<std::string, double> g_rates;  // benchmark name -> items per second

std::string socket_name(const char* which) { return std::string("tarn-bench-") + which + "-" + std::to_string(getpid()); }

// A bare control client: blocking reads and writes on its pipes.
using tarn_bench::RawClient;

const char* kMarker = "tarn-bench-done";

std::string printer_window() {
  return "new-window -d -P -F '#{window_id}' 'cat " + g_file.string() + "; printf " + kMarker + "; exec sleep 600'";
}

// --- the client ---

struct ClientSide {
  async::Runtime rt{static_cast<unsigned>(std::atoi(std::getenv("BENCH_THREADS") ? std::getenv("BENCH_THREADS") : "4"))};
  std::optional<tmux::Tmux> tmux;
  std::optional<async::Receiver<tmux::TmuxEvent>> events;
  ClientSide() {
    auto [tx, rx] = async::unbounded_channel<tmux::TmuxEvent>();
    events.emplace(std::move(rx));
    auto r = rt.block_on(tmux::Tmux::spawn({socket_name("client"), "tarn"}, tx));
    if (!r) {
      std::fprintf(stderr, "tmux client: %s\n", r.error().full().c_str());
      std::exit(1);
    }
    tmux.emplace(std::move(*r));
  }
};

ClientSide& client() {
  static auto* c = new ClientSide();
  return *c;
}

async::Task<void> client_commands(tmux::Tmux t, int callers, int per_caller) {
  auto ex = co_await boost::asio::this_coro::executor;
  async::Notify done;
  auto left = std::make_shared<std::atomic<int>>(callers);
  for (int c = 0; c < callers; ++c) {
    async::spawn(ex, [](tmux::Tmux t, int n, std::shared_ptr<std::atomic<int>> left, async::Notify done) -> async::Task<void> {
      for (int i = 0; i < n; ++i) {
        auto r = co_await t.command("display-message -p x");
        if (!r || *r != "x") std::abort();
      }
      if (--*left == 0) done.notify();
    }(t, per_caller, left, done), "bench caller");
  }
  co_await done.wait();
}

// Raw and client batches alternate, so load that changes during the run
// falls on both sides alike.
void BM_Commands(benchmark::State& state) {
  static auto* raw = new RawClient(socket_name("raw"));
  auto& c = client();
  const int callers = static_cast<int>(state.range(0));
  const int per_caller = 200 / callers;
  const int batch = callers * per_caller;
  std::string lines;
  for (int i = 0; i < callers; ++i) lines += "display-message -p x\n";
  double raw_secs = 0, client_secs = 0, items = 0;
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      auto start = Clock::now();
      for (int r = 0; r < per_caller; ++r) {
        raw->write_lines(lines);
        for (int i = 0; i < callers; ++i)
          if (raw->reply() != "x") std::abort();
      }
      auto mid = Clock::now();
      c.rt.block_on(client_commands(*c.tmux, callers, per_caller));
      auto end = Clock::now();
      raw_secs += std::chrono::duration<double>(mid - start).count();
      client_secs += std::chrono::duration<double>(end - mid).count();
      items += batch;
    }
  }
  state.counters["raw/s"] = items / raw_secs;
  state.counters["client/s"] = items / client_secs;
  g_rates["raw-commands/" + std::to_string(callers)] = items / raw_secs;
  g_rates["commands/" + std::to_string(callers)] = items / client_secs;
}

async::Task<std::size_t> client_output(tmux::Tmux t, async::Receiver<tmux::TmuxEvent>& events) {
  auto window = co_await t.command(printer_window());
  if (!window) std::abort();
  std::size_t bytes = 0;
  std::string tail;
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) std::abort();
    auto* out = std::get_if<tmux::TmuxEvent::Output>(&ev->kind);
    if (!out) continue;
    bytes += out->data.size();
    tail += out->data;
    if (tail.find(kMarker) != std::string::npos) break;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  co_await t.command("kill-window -t " + *window);
  co_return bytes;
}

void BM_ClientOutput(benchmark::State& state) {
  auto& c = client();
  double bytes = 0, secs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    bytes += static_cast<double>(c.rt.block_on(client_output(*c.tmux, *c.events)));
    secs += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_rates["output"] = bytes / secs;
}

void BM_RawOutput(benchmark::State& state) {
  static auto* raw = new RawClient(socket_name("raw"));
  double bytes = 0, secs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    raw->write_lines(printer_window() + "\n");
    std::string window = raw->reply();
    std::string line, tail;
    std::size_t got = 0;
    while (raw->next_line(line)) {
      if (!line.starts_with("%output ")) continue;
      auto blank = line.find(' ', 8);
      if (blank == std::string::npos) continue;
      std::string data = tmux::keys::unescape_output_bytes(std::string_view(line).substr(blank + 1));
      got += data.size();
      tail += data;
      if (tail.find(kMarker) != std::string::npos) break;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    raw->write_lines("kill-window -t " + window + "\n");
    secs += std::chrono::duration<double>(Clock::now() - start).count();
    bytes += static_cast<double>(got);
    // The kill-window reply, possibly after trailing notifications.
    raw->reply();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_rates["raw-output"] = bytes / secs;
}

BENCHMARK(BM_Commands)->Arg(1)->Arg(32)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOutput)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientOutput)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void setup() {
  g_dir = std::filesystem::temp_directory_path() / ("tarn-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  setenv("HOME", g_dir.c_str(), 1);
  setenv("TMUX_TMPDIR", g_dir.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
  unsetenv("TMUX");
  g_file = g_dir / "text";
  {
    std::ofstream f(g_file);
    std::string line;
    for (int i = 0; i < 120000; ++i) {
      line = "line " + std::to_string(i) + " \x1b[1mbold\x1b[0m some ordinary terminal text, tabs\tand more\r\n";
      f << line;
      g_file_size += line.size();
    }
  }
  // The raw reader's server; the client starts its own through Tmux::spawn.
  run_wait({"tmux", "-L", socket_name("raw"), "new-session", "-d", "-s", "tarn", "-x", "200", "-y", "50"});
}

void teardown() {
  for (const char* which : {"raw", "client"}) run_wait({"tmux", "-L", socket_name(which), "kill-server"});
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  setup();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* label, const std::string& ours, const std::string& raw) {
    if (!g_rates.count(ours) || !g_rates.count(raw)) return;
    std::printf("%-32s %.2fx the raw reader (%.0f vs %.0f per second)\n", label, g_rates[ours] / g_rates[raw],
                g_rates[ours], g_rates[raw]);
  };
  ratio("commands, one caller:", "commands/1", "raw-commands/1");
  ratio("commands, 32 callers:", "commands/32", "raw-commands/32");
  ratio("%output bytes:", "output", "raw-output");
  std::fflush(stdout);
  teardown();
  std::_Exit(0);
}
