// What one new workspace costs as the tree grows: the 100th against the
// 2,500th, each made by "workspace.new" over the control socket of the
// daemon (in this process, on one worker thread as `tarn server` runs it,
// on a private tmux server), with one viewer connected to its WebSocket
// reading everything, as the desktop app would.
//
// The workspaces before the measured ones are put into the tree directly
// (two panes, three terminal surfaces each, as an import makes them), so
// every pass of the daemon over its tree meets them; only the measured
// ones get tmux windows, so tmux does the same work on both sides and the
// difference is the daemon's. Each side makes kSamples workspaces back to
// back and reports the median round trip, and the CPU time the daemon
// spent per workspace (this process's, but for its two clients' threads).
//
// Prints two "row|..." lines: the 2,500th against the 100th, goal <= 2x.

#include "bench_util.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/daemon/daemon.hpp"
#include "tarn_core/daemon/testing.hpp"
#include "tarn_test/daemon_config.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/tmux_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_bench::Connection;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace tarn_core;

constexpr int kSamples = 40;
// Made first on each side and not counted: the tree has just grown by
// thousands of workspaces, and the first save of it is no new workspace's.
constexpr int kWarmUp = 5;
constexpr std::size_t kSmall = 100;
constexpr std::size_t kLarge = 2500;

double rusage_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}
double thread_cpu_ms() { return rusage_ms(RUSAGE_THREAD); }

// A WebSocket client that reads every message until the daemon goes.
class Viewer {
 public:
  explicit Viewer(std::uint16_t port) {
    boost::system::error_code ec;
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) ws_.handshake("127.0.0.1", "/", ec);
    ok_ = !ec;
    if (ok_)
      thread_ = std::thread([this] {
        boost::beast::flat_buffer b;
        boost::system::error_code e;
        while (!e) {
          ws_.read(b, e);
          b.clear();
          ++messages;
          cpu_ms = thread_cpu_ms();
        }
      });
  }
  ~Viewer() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::atomic<long> messages{0};
  std::atomic<double> cpu_ms{0};  // this client's own, to leave out of the daemon's

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  bool ok_ = false;
  std::thread thread_;
};


// Workspaces put straight into the tree until it holds `total`.
void fill(async::Runtime& rt, const daemon::Started& started, std::size_t total) {
  rt.block_on(daemon::testing::with_tree(started, [total](tree::SessionState& st) {
    while (st.workspaces.size() < total) {
      tarn_proto::Workspace ws;
      ws.id = st.next_workspace();
      ws.title = "filler " + ws.id;
      ws.cwd = "/tmp";
      tarn_proto::Pane a, b;
      a.id = st.next_pane();
      b.id = st.next_pane();
      for (auto* pane : {&a, &a, &b})
        pane->surfaces.push_back(tarn_proto::Surface{st.next_surface(), "shell",
                                                     tarn_proto::surface_kind::Terminal{std::nullopt, 120, 30}});
      a.active_surface = a.surfaces.front().id;
      b.active_surface = b.surfaces.front().id;
      ws.layout = tarn_proto::Layout{tarn_proto::layout::Split{tarn_proto::SplitDirection::Horizontal, 0.5f,
                                                               tarn_proto::Layout{tarn_proto::layout::Pane{a.id}},
                                                               tarn_proto::Layout{tarn_proto::layout::Pane{b.id}}}};
      ws.focused_pane = a.id;
      ws.panes.push_back(std::move(a));
      ws.panes.push_back(std::move(b));
      st.add_workspace(std::move(ws));
    }
  }));
}

struct Side {
  double median_ms = 0;
  double cpu_ms_each = 0;
  bool ok = true;
};

// The CPU time of the daemon: the whole process's but for its two clients,
// this thread and the viewer's.
double daemon_cpu_ms(const Viewer& viewer) { return rusage_ms(RUSAGE_SELF) - thread_cpu_ms() - viewer.cpu_ms.load(); }

// Makes kSamples workspaces, one after the other.
Side measure(Connection& c, const Viewer& viewer) {
  Side side;
  for (int i = 0; i < kWarmUp && side.ok; ++i) side.ok = c.call("workspace.new", {{"name", "bench"}, {"cwd", "/tmp"}}).is_object();
  std::vector<double> ms;
  const double cpu_before = daemon_cpu_ms(viewer);
  for (int i = 0; i < kSamples && side.ok; ++i) {
    const auto start = Clock::now();
    const Json made = c.call("workspace.new", {{"name", "bench"}, {"cwd", "/tmp"}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    side.ok = made.is_object();
  }
  side.cpu_ms_each = (daemon_cpu_ms(viewer) - cpu_before) / kSamples;
  std::sort(ms.begin(), ms.end());
  side.median_ms = ms[ms.size() / 2];
  return side;
}

}  // namespace

int main() {
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>()));
  ::setenv("SHELL", "/bin/sh", 1);
  ::unsetenv("TMUX");
  tarn_test::TmuxTestServer server;  // HOME and TMUX_TMPDIR of its own, ended at exit
  async::Runtime rt(1);
  auto config = tarn_test::daemon_config(server, server.dir() / "state");
  auto started = rt.block_on(daemon::start(config, nullptr));
  if (!started) {
    std::fprintf(stderr, "daemon: %s\n", started.error().full().c_str());
    return 1;
  }
  // The WebSocket's port as the daemon bound it: this process's one
  // listening TCP socket.
  std::uint16_t port = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t llen = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET)
      port = ntohs(addr.sin_port);
  }
  Viewer viewer(port);
  Connection c(config.socket_path());
  if (!viewer.ok() || !c.ok()) {
    std::fprintf(stderr, "cannot reach the daemon (websocket port %u)\n", port);
    return 1;
  }

  fill(rt, *started, kSmall - 1);
  const Side small = measure(c, viewer);
  fill(rt, *started, kLarge - 1);
  const Side large = measure(c, viewer);
  (void)rt.block_on(daemon::shutdown(started->inner));
  if (!small.ok || !large.ok) {
    std::fprintf(stderr, "a request failed\n");
    return 1;
  }
  std::printf("new workspace: %.1f ms at %zu, %.1f ms at %zu (%.2fx, goal <= 2x); CPU %.1f ms and %.1f ms each; "
              "%ld messages to the viewer\n",
              small.median_ms, kSmall, large.median_ms, kLarge, large.median_ms / small.median_ms, small.cpu_ms_each,
              large.cpu_ms_each, viewer.messages.load());
  // "row|what|tarn|reference|ratio" lines are gathered into one table by bench/run.
  std::printf("row|new workspace, the 2,500th (round trip, median)|%.1f ms|%.1f ms (the 100th)|%.2fx\n",
              large.median_ms, small.median_ms, large.median_ms / small.median_ms);
  std::printf("row|new workspace, the 2,500th (daemon CPU)|%.1f ms|%.1f ms (the 100th)|%.2fx\n",
              large.cpu_ms_each, small.cpu_ms_each, large.cpu_ms_each / small.cpu_ms_each);
  return 0;
}
