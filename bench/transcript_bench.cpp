// The stop hook's transcript summary over a 64 MiB transcript that is one
// line without a line feed, as a broken or hostile file can be. The
// reference reads the same file to its end and looks for line feeds, the
// least any line reader does; a reader that rescans what it holds grows with
// the square of the line and leaves the reference far behind.
//
// Prints "row|...": the medians of both and their ratio.

#include "bench_util.hpp"
#include "tarn/hooks/hooks.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using tarn_bench::median;

namespace fs = std::filesystem;

constexpr std::size_t kBytes = std::size_t{64} << 20;

fs::path g_dir;
fs::path g_file;
std::map<std::string, std::vector<double>> g_ms;

template <class F>
void timed(benchmark::State& state, const char* name, F f) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    f();
    g_ms[name].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_Summary(benchmark::State& state) {
  const nlohmann::json input{{"transcript_path", g_file.string()}};
  timed(state, "summary", [&] { benchmark::DoNotOptimize(tarn::summarize_transcript(input)); });
}

void BM_ReadAndScan(benchmark::State& state) {
  timed(state, "scan", [&] {
    const int fd = ::open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(65536);
    std::size_t lines = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
      lines += std::count(buf.begin(), buf.begin() + n, '\n');
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  });
}

BENCHMARK(BM_Summary)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndScan)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tarn-transcript-bench-XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  g_file = g_dir / "transcript.jsonl";
  {
    std::FILE* f = std::fopen(g_file.c_str(), "wb");
    const std::string block(std::size_t{1} << 20, 'a');
    for (std::size_t done = 0; f && done < kBytes; done += block.size()) std::fwrite(block.data(), 1, block.size(), f);
    if (f) std::fclose(f);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  const double ours = median(g_ms["summary"]), ref = median(g_ms["scan"]);
  if (ours <= 0 || ref <= 0) return 1;
  std::printf("transcript summary, one line of %zu MiB: tarn %.1f ms, read and scan %.1f ms\n", kBytes >> 20, ours,
              ref);
  std::printf("row|stop hook summary, 64 MiB transcript of one line|%.1f ms|%.1f ms (read and scan)|%.2fx\n", ours, ref,
              ours / ref);
  return 0;
}
