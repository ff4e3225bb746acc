// A stand-in for libFuzzer where it cannot be built: runs the target over
// every file of the seed corpus, then over random mutations of them until the
// time or run budget is spent. The seed is printed so a failing run can be
// repeated with --seed; the input that crashed is written to a file first.
//
//   foo_fuzz [--seconds N] [--runs N] [--seed S] [--max-len N] CORPUS_DIR...

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The input being run, so a crash can be written out before the process dies.
std::string g_current;
char g_crash_path[256] = "fuzz-crash.bin";

void on_crash(int sig) {
  int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, g_current.data(), g_current.size());
    ::close(fd);
  }
  static const char msg[] = "fuzz: crashed; input written to ";
  (void)!::write(2, msg, sizeof msg - 1);
  (void)!::write(2, g_crash_path, std::strlen(g_crash_path));
  (void)!::write(2, "\n", 1);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run_one(const std::string& input) {
  g_current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(g_current.data()), g_current.size());
}

// Bytes and words that parsers of ours treat specially.
const char* const kTokens[] = {
    "{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "-", "0", "1e400", "18446744073709551616",
    "\\u0000", "\\ud800", "\xff", "\xc3", "\xe2\x80\xa8", "\n", "\r\n", "%begin", "%end", "%error",
    "%output", "%extended-output", "%window-close", "%pause", "%continue", "%exit", "--", "-h", "=",
    "\x01", "\x02", "surface:1", "workspace:1", "pane:1",
};

std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng, std::size_t max_len) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = pick(s.size() + 1);
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 1: s.insert(at, 1, static_cast<char>(rng())); break;
      case 2:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 3: s.insert(at, kTokens[pick(std::size(kTokens))]); break;
      case 4: {  // splice in a piece of another input
        const auto& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        const std::size_t from = pick(other.size());
        s.insert(at, other.substr(from, 1 + pick(other.size() - from)));
        break;
      }
      case 5:  // repeat a piece: nesting and long runs
        if (!s.empty()) {
          const std::size_t from = pick(s.size());
          const std::string piece = s.substr(from, 1 + pick(16));
          for (int r = static_cast<int>(1 + rng() % 64); r > 0 && s.size() < max_len; --r) s.insert(at, piece);
        }
        break;
      default: s.resize(at); break;
    }
  }
  if (s.size() > max_len) s.resize(max_len);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  long long runs = -1;
  std::uint64_t seed = std::random_device{}();
  std::size_t max_len = 4096;
  std::vector<std::filesystem::path> dirs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fuzz: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") seconds = std::atof(next());
    else if (a == "--runs") runs = std::atoll(next());
    else if (a == "--seed") seed = std::strtoull(next(), nullptr, 10);
    else if (a == "--max-len") max_len = std::strtoull(next(), nullptr, 10);
    else dirs.emplace_back(a);
  }
  std::snprintf(g_crash_path, sizeof g_crash_path, "fuzz-crash-%d.bin", static_cast<int>(::getpid()));
  std::signal(SIGSEGV, on_crash);
  std::signal(SIGABRT, on_crash);
  std::signal(SIGBUS, on_crash);
  std::signal(SIGFPE, on_crash);

  std::vector<std::string> corpus;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream f(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (ec) std::fprintf(stderr, "fuzz: reading %s: %s\n", dir.c_str(), ec.message().c_str());
  }
  if (corpus.empty()) corpus.emplace_back();
  std::printf("fuzz: seed %llu, %zu corpus inputs, %.1f s\n", static_cast<unsigned long long>(seed), corpus.size(),
              seconds);
  std::fflush(stdout);

  for (const auto& input : corpus) run_one(input);

  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long long done = 0;
  while ((runs < 0 || done < runs) && (runs >= 0 || std::chrono::steady_clock::now() < end)) {
    run_one(mutate(corpus[rng() % corpus.size()], corpus, rng, max_len));
    ++done;
  }
  std::printf("fuzz: %lld mutated inputs, no crash\n", done);
  return 0;
}
