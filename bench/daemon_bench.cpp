// The daemon's output path against a raw `tmux -C` reader in the same run,
// each on its own private tmux server:
//   - bytes per second of a flooding pane (base64 of zeros) received by 1
//     and by 10 WebSocket subscribers, against the raw reader's %output rate;
//   - keystroke-to-echo latency (p50, p99) through term_input and the
//     output frame, against send-keys and %output on the raw client;
//   - the daemon's memory growth while a subscriber stops reading.
// Prints ratios: throughput goal >= 0.8x, latency goal <= 1.2x raw + 1 ms.
// Each flood side reports its best of three runs (other work on the machine
// slows single runs); the tmux server itself is the limit of both.
// BENCH_MB sets the flood size in MiB before base64 (default 20).

#include "bench_util.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/daemon/daemon.hpp"
#include "tarn_core/daemon/testing.hpp"
#include "tarn_core/tmux/keys.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_proto/frame.hpp"

#include "raw_tmux.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using tarn_bench::run_wait;

using namespace tarn_core;
using Clock = std::chrono::steady_clock;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

std::filesystem::path g_dir;
std::filesystem::path g_flood;  // base64 text the panes print
std::map<std::string, double> g_rates;
std::map<std::string, std::pair<double, double>> g_latency;  // name -> p50, p99 in microseconds
const char* kMarker = "tarn-bench-done";

std::string socket_name(const char* which) { return std::string("tarn-bench-") + which + "-" + std::to_string(getpid()); }

// The window of a test: waits for one line of input, then runs `then`.
std::string waiting_window(const std::string& then) {
  return "new-window -d -P -F \"#{window_id} #{pane_id}\" -t tarn: " + tmux::shell_quote("read x; " + then);
}
std::string flood_command() { return "cat " + g_flood.string() + "; printf " + kMarker + "; exec sleep 600"; }
std::string echo_command() { return "stty raw -echo; exec cat"; }

std::pair<std::string, std::string> split_ids(const std::string& reply) {
  auto blank = reply.find(' ');
  return {reply.substr(0, blank), reply.substr(blank + 1)};
}

std::pair<double, double> percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99)};
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// ---------------------------------------------------------------- raw reader

using tarn_bench::RawClient;

RawClient& raw() {
  static auto* r = new RawClient(socket_name("raw"));
  return *r;
}

// The least any process between a client and tmux adds to an echo: one
// thread waiting in epoll on a client's TCP connection (the daemon's
// clients reach it over TCP too) and on a control client's pipe, passing
// each keystroke on as send-keys and each %output line of the pane back,
// with no framing, no queue and no other work.
class BareRelay {
 public:
  BareRelay(const std::string& socket, std::string pane) : tmux_(socket), pane_(std::move(pane)) {
    loopback_pair();
    thread_ = std::thread([this] { run(); });
  }
  ~BareRelay() {
    ::shutdown(sock_[0], SHUT_RDWR);
    thread_.join();
    close(sock_[0]);
    close(sock_[1]);
  }
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;

  void type(char c) {
    if (::write(sock_[0], &c, 1) != 1) std::abort();
  }
  // Blocks for the next bytes passed back.
  std::string next_output() {
    char buf[4096];
    ssize_t n = ::read(sock_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  // sock_[0] is the client's end, sock_[1] the relay's.
  void loopback_pair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    sock_[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(sock_[0], reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
    sock_[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock_[1] < 0) std::abort();
    ::close(listener);
    const int one = 1;
    for (int fd : sock_) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void run() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {sock_[1], tmux_.read_fd()}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    const std::string head = "%output " + pane_ + " ";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string partial;
    char buf[8192];
    for (;;) {
      epoll_event evs[2];
      int n = epoll_wait(ep, evs, 2, -1);
      for (int i = 0; i < n; ++i) {
        ssize_t got = ::read(evs[i].data.fd, buf, sizeof buf);
        if (got <= 0) {
          close(ep);
          return;
        }
        if (evs[i].data.fd == sock_[1]) {
          std::string line = "send-keys -t " + pane_ + " -H";
          for (ssize_t k = 0; k < got; ++k) {
            auto b = static_cast<unsigned char>(buf[k]);
            line += {' ', kHex[b >> 4], kHex[b & 15]};
          }
          line += '\n';
          if (::write(tmux_.write_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
          continue;
        }
        partial.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view l(partial.data() + start, nl - start);
          if (!l.starts_with(head)) continue;
          auto data = tmux::keys::unescape_output_bytes(l.substr(head.size()));
          if (::write(sock_[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
        }
        partial.erase(0, start);
      }
    }
  }

  tarn_bench::RawClient tmux_;
  std::string pane_;
  int sock_[2] = {-1, -1};
  std::thread thread_;
};

// ---------------------------------------------------------------- the daemon

// As many workers as `tarn server` runs; BENCH_WORKERS tries another count.
unsigned daemon_workers() {
  const char* w = std::getenv("BENCH_WORKERS");
  return w ? static_cast<unsigned>(std::atoi(w)) : 1;
}

struct DaemonSide {
  async::Runtime rt{daemon_workers()};
  daemon::Started started;
  std::uint16_t port = 0;

  DaemonSide() {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    {
      boost::asio::io_context ioc;
      tcp::acceptor probe(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    daemon::Config config;
    config.state_dir = g_dir / "state";
    config.tmux_socket = socket_name("daemon");
    config.ws_addr = "127.0.0.1:" + std::to_string(port);
    config.host = "bench";
    auto r = rt.block_on(daemon::start(config, nullptr));
    if (!r) {
      std::fprintf(stderr, "daemon: %s\n", r.error().full().c_str());
      std::exit(1);
    }
    started = std::move(*r);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the servers listen
  }

  // A bound terminal surface running the command once it reads a line.
  struct Term {
    std::string surface, window, pane;
  };
  Term terminal(const std::string& command) {
    auto reply = rt.block_on(daemon::testing::tmux(started).command(waiting_window(command)));
    if (!reply) std::abort();
    auto [window, pane] = split_ids(*reply);
    Term t{"", window, pane};
    rt.block_on(daemon::testing::with_tree(started, [&](tree::SessionState& st) {
      auto* tree = &st;
      tarn_proto::Workspace ws;
      ws.id = tree->next_workspace();
      tarn_proto::Pane p;
      p.id = tree->next_pane();
      t.surface = tree->next_surface();
      p.surfaces.push_back(tarn_proto::Surface{.id = t.surface, .title = "sh",
                                               .kind = tarn_proto::surface_kind::Terminal{.tmux_pane = pane}});
      ws.layout = tarn_proto::Layout{tarn_proto::layout::Pane{p.id}};
      ws.panes.push_back(std::move(p));
      tree->add_workspace(std::move(ws));
      tree->set_term(t.surface, t.window, t.pane);
    }));
    // Tagged as the daemon tags its own: input reaches only a window that
    // carries its surface's tag.
    if (!rt.block_on(daemon::testing::tmux(started).set_window_option(t.window, "@tarn_surface", t.surface)))
      std::abort();
    return t;
  }
  void kill(const Term& t) { rt.block_on(daemon::testing::tmux(started).kill_window({t.window, t.surface})); }
};

DaemonSide& daemon_side() {
  static auto* d = new DaemonSide();
  return *d;
}

class Subscriber {
 public:
  Subscriber(std::uint16_t port, const std::string& surface) : surface_(surface) {
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/");
    send(nlohmann::json{{"type", "subscribe"}, {"surface", surface}}.dump());
    // welcome, tree, then the snapshot that says the subscription is live
    for (;;) {
      boost::beast::flat_buffer b;
      ws_.read(b);
      if (ws_.got_text() && boost::beast::buffers_to_string(b.data()).find("term_snapshot") != std::string::npos) break;
    }
  }
  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  void type(const std::string& data) {
    send(nlohmann::json{{"type", "term_input"}, {"surface", surface_}, {"data", data}}.dump());
  }
  // The payload of the next output frame of the surface.
  std::string next_output() {
    for (;;) {
      buf_.clear();
      ws_.read(buf_);
      if (ws_.got_text()) continue;
      std::string_view msg(static_cast<const char*>(buf_.data().data()), buf_.size());
      auto f = tarn_proto::frame::decode(msg);
      if (!f) continue;
      if (auto* out = std::get_if<tarn_proto::frame::TermOutput>(&*f); out && out->surface == surface_)
        return std::string(out->data);
    }
  }
  // Reads output until the marker; gives the payload bytes.
  std::size_t drain_to_marker() {
    std::size_t bytes = 0;
    std::string tail;
    for (;;) {
      auto data = next_output();
      bytes += data.size();
      tail += data;
      if (tail.find(kMarker) != std::string::npos) return bytes;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  }

 private:
  boost::asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  boost::beast::flat_buffer buf_;
  std::string surface_;
};

// ---------------------------------------------------------------- benchmarks

void BM_RawFlood(benchmark::State& state) {
  auto& r = raw();
  double bytes = 0, secs = 0, best = 0;
  for (auto _ : state) {
    r.write_line(waiting_window(flood_command()));
    auto [window, pane] = split_ids(r.reply());
    r.write_line("send-keys -t " + pane + " Enter");
    auto start = Clock::now();
    std::size_t got = 0;
    std::string tail;
    for (;;) {
      auto data = r.output_of(pane);
      got += data.size();
      tail += data;
      if (tail.find(kMarker) != std::string::npos) break;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    secs += took;
    bytes += static_cast<double>(got);
    best = std::max(best, static_cast<double>(got) / took);
    r.write_line("kill-window -t " + window);
    r.reply();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_rates["raw-flood"] = best;
}

void BM_DaemonFlood(benchmark::State& state) {
  auto& d = daemon_side();
  const int n = static_cast<int>(state.range(0));
  double bytes = 0;  // the best run's rate: the machine's load varies between runs
  for (auto _ : state) {
    auto t = d.terminal(flood_command());
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < n; ++i) subs.push_back(std::make_unique<Subscriber>(d.port, t.surface));
    std::vector<std::size_t> got(n);
    std::vector<double> took(n);
    auto start = Clock::now();
    subs[0]->type("\r");
    std::vector<std::thread> readers;
    for (int i = 0; i < n; ++i)
      readers.emplace_back([&, i] {
        got[i] = subs[i]->drain_to_marker();
        took[i] = std::chrono::duration<double>(Clock::now() - start).count();
      });
    for (auto& th : readers) th.join();
    // Each subscriber's own rate; the slowest counts.
    double worst = 1e300;
    for (int i = 0; i < n; ++i) worst = std::min(worst, static_cast<double>(got[i]) / took[i]);
    bytes = std::max(bytes, worst);
    d.kill(t);
  }
  state.counters["bytes_per_second_per_subscriber"] = bytes;
  g_rates["daemon-flood/" + std::to_string(n)] = bytes;
}

// Keystroke to echo on both sides in turns, raw then daemon, so a change in
// the machine's load during the run falls on both alike.
void BM_Echo(benchmark::State& state) {
  auto& r = raw();
  r.write_line(waiting_window(echo_command()));
  auto [window, pane] = split_ids(r.reply());
  r.write_line("send-keys -t " + pane + " Enter");
  r.reply();
  // The relay has a tmux server of its own, set up like the raw one, so
  // neither control client also receives the other's output.
  RawClient relay_setup(socket_name("relay"));
  relay_setup.write_line(waiting_window(echo_command()));
  auto [relay_window, relay_pane] = split_ids(relay_setup.reply());
  relay_setup.write_line("send-keys -t " + relay_pane + " Enter");
  relay_setup.reply();
  std::optional<BareRelay> relay;
  relay.emplace(socket_name("relay"), relay_pane);
  auto& d = daemon_side();
  auto t = d.terminal(echo_command());
  Subscriber s(d.port, t.surface);
  s.type("\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> raw_us, relay_us, daemon_us;
  for (auto _ : state) {
    auto start = Clock::now();
    r.write_line("send-keys -t " + pane + " -H 61");
    while (r.output_of(pane).find('a') == std::string::npos) {
    }
    raw_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    relay->type('a');
    while (relay->next_output().find('a') == std::string::npos) {
    }
    relay_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    s.type("a");
    while (s.next_output().find('a') == std::string::npos) {
    }
    daemon_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  r.write_line("kill-window -t " + window);
  relay.reset();
  relay_setup.write_line("kill-window -t " + relay_window);
  d.kill(t);
  g_latency["raw-echo"] = percentiles(raw_us);
  g_latency["relay-echo"] = percentiles(relay_us);
  g_latency["daemon-echo"] = percentiles(daemon_us);
}

// A subscriber that never reads while its pane floods: what the daemon holds
// for it stays bounded by the queue limit and the socket buffers.
void BM_DaemonStalledSubscriber(benchmark::State& state) {
  auto& d = daemon_side();
  for (auto _ : state) {
    auto t = d.terminal(flood_command());
    Subscriber stalled(d.port, t.surface);
    Subscriber reader(d.port, t.surface);
    const long before = rss_kib();
    reader.type("\r");
    reader.drain_to_marker();
    const long after = rss_kib();
    state.counters["rss_growth_kib"] = static_cast<double>(after - before);
    g_rates["stalled-rss-growth-kib"] = static_cast<double>(after - before);
    d.kill(t);
  }
}

BENCHMARK(BM_RawFlood)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonFlood)->Arg(1)->Arg(10)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaemonStalledSubscriber)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void setup() {
  g_dir = std::filesystem::temp_directory_path() / ("tarn-daemon-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  // Ends the tmux servers here (and a daemon restarting one) however the run ends.
  tarn_test::end_at_exit(g_dir);
  setenv("HOME", g_dir.c_str(), 1);
  setenv("TMUX_TMPDIR", g_dir.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
  unsetenv("TMUX");
  signal(SIGPIPE, SIG_IGN);
  const char* mb = std::getenv("BENCH_MB");
  g_flood = g_dir / "flood";
  run_wait({"sh", "-c", "head -c " + std::string(mb ? mb : "20") + "M /dev/zero | base64 > " + g_flood.string()});
  for (const char* which : {"raw", "relay"}) {
    run_wait({"tmux", "-L", socket_name(which), "new-session", "-d", "-s", "tarn", "-x", "200", "-y", "50"});
    // The daemon's session options, so every tmux server does the same work
    // per byte (a longer history costs tmux more).
    for (auto [name, value] : {std::pair{"status", "off"}, {"history-limit", "50000"}, {"window-size", "latest"}})
      run_wait({"tmux", "-L", socket_name(which), "set-option", "-g", name, value});
  }
}

void teardown() {
  for (const char* which : {"raw", "relay", "daemon"}) run_wait({"tmux", "-L", socket_name(which), "kill-server"});
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  setup();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // "row|what|tarn|reference|ratio" lines are gathered into one table by bench/run.
  auto ratio = [](const char* label, const char* row, const std::string& ours, const std::string& ref) {
    if (!g_rates.count(ours) || !g_rates.count(ref)) return;
    std::printf("%-34s %.2fx the raw reader (%.1f vs %.1f MB/s)\n", label, g_rates[ours] / g_rates[ref],
                g_rates[ours] / 1e6, g_rates[ref] / 1e6);
    std::printf("row|%s|%.1f MB/s|%.1f MB/s (raw tmux -C reader)|%.2fx\n", row, g_rates[ours] / 1e6,
                g_rates[ref] / 1e6, g_rates[ours] / g_rates[ref]);
  };
  ratio("flood, 1 subscriber:", "output throughput, 1 subscriber", "daemon-flood/1", "raw-flood");
  ratio("flood, 10 subscribers (each):", "output throughput, 10 subscribers (each)", "daemon-flood/10", "raw-flood");
  if (g_latency.count("daemon-echo") && g_latency.count("raw-echo")) {
    auto [d50, d99] = g_latency["daemon-echo"];
    auto [r50, r99] = g_latency["raw-echo"];
    std::printf("%-34s p50 %.0f us vs %.0f us (%.2fx), p99 %.0f us vs %.0f us (%.2fx); goal <= 1.2x raw + 1000 us\n",
                "keystroke to echo:", d50, r50, d50 / r50, d99, r99, d99 / r99);
    std::printf("row|keystroke echo latency, p50|%.0f us|%.0f us (raw tmux -C reader)|%.2fx\n", d50, r50, d50 / r50);
    std::printf("row|keystroke echo latency, p99|%.0f us|%.0f us (raw tmux -C reader)|%.2fx\n", d99, r99, d99 / r99);
    // What the hop itself costs on this machine: a relay that does nothing
    // else, against the same raw reader.
    auto [b50, b99] = g_latency["relay-echo"];
    std::printf("row|keystroke echo latency, bare one-thread TCP relay (floor), p50|%.0f us|%.0f us (raw tmux -C reader)|%.2fx\n",
                b50, r50, b50 / r50);
    std::printf("row|keystroke echo latency, bare one-thread TCP relay (floor), p99|%.0f us|%.0f us (raw tmux -C reader)|%.2fx\n",
                b99, r99, b99 / r99);
  }
  if (g_rates.count("stalled-rss-growth-kib"))
    std::printf("%-34s %.0f KiB over a %s MiB flood\n", "RSS growth, stalled subscriber:",
                g_rates["stalled-rss-growth-kib"], std::getenv("BENCH_MB") ? std::getenv("BENCH_MB") : "20");
  std::fflush(stdout);
  teardown();
  std::_Exit(0);
}
