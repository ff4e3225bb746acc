// Screen images of a WebKit helper page per second, as a WebSocket
// subscriber of the daemon receives them, against a reader of the same
// helper's pipe in the same run.
//
// Both sides start the stand-in helper with the same settings (images of
// BENCH_FRAME_KB KiB, default 48, BENCH_FRAMES per screencast, default 2000,
// at most 4 unacknowledged) and acknowledge every image as it arrives:
//   - the reference reads the helper's output itself, takes each "frame"
//     event apart (with the JSON reader the daemon uses, then base64) and
//     writes the "ack" line back;
//   - tarn's side runs the daemon with the helper as its engine, subscribes
//     to the page over the WebSocket, starts the screencast with
//     browser_resize and sends browser_frame_ack for every kind-2 frame.
// Rounds alternate so that a change in the machine's load falls on both;
// each side reports its best round. Goal: >= 0.9x the reference.

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/text/base64.hpp"
#include "tarn_core/daemon/daemon.hpp"
#include "tarn_core/daemon/testing.hpp"
#include "tarn_core/webkit/backend.hpp"
#include "tarn_proto/frame.hpp"
#include "tarn_proto/json.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Times two consumers of the same stream of images, one after the other in each round, and prints
// their best rates and the ratio. setup comes first, because it fills the globals from which
// helper_args builds the command line used by both sides. PipeReader talks to its helper over two
// pipes; DaemonSide runs the daemon inside this process with a helper of its own, and Viewer
// connects to its port. The helpers stay up across rounds, so a round costs a new screencast, not
// a new process.
extern char** environ;

namespace {

using namespace tarn_core;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

constexpr int kRounds = 4;  // the first of each side is a warm-up
constexpr int kWindow = 4;

std::filesystem::path g_dir;
int g_frames = 2000;
int g_frame_bytes = 48 * 1024;

// The process id keeps runs at the same time apart. The daemon's config and teardown both take the
// name from here, so kill-server reaches the server of this run.
std::string socket_name() { return "tarn-webkit-bench-" + std::to_string(::getpid()); }

std::vector<std::string> helper_args() {
  return {STAND_IN_WEBKIT, "--mode=serve", "--frame-bytes=" + std::to_string(g_frame_bytes),
          "--frames=" + std::to_string(g_frames), "--window=" + std::to_string(kWindow)};
}

// Returns the raw wait status, not the exit code (on Linux, exit code 1 reads as 256), or -1 when
// nothing could be started. argv is taken by value because posix_spawnp wants writable strings;
// the pointers in args stay good until the return.
int run_wait(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

// ---------------------------------------------------------------- reference

class PipeReader {
 public:
  PipeReader() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    // The child must not keep the parent's ends: holding the write end of its own stdin, it would
    // never see end of file there.
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    auto argv = helper_args();
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    // Only the parent's ends are kept. Were from[1] still open here, a read after the helper's
    // death would block instead of returning 0, which line() turns into an abort.
    in_ = to[1];
    out_ = from[0];
    line();  // ready
  }
  ~PipeReader() {
    ::close(in_);
    ::close(out_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Seconds from the screencast's start to its last image.
  double round() {
    const auto start = Clock::now();
    // Same size and scale as Viewer::round asks for, so both sides request the same screencast.
    // The clock is already running, so the wait for the first image counts.
    write_line(R"({"cmd":"screencast","height":600,"scale":1.0,"surface":"surface:1","width":800})");
    int got = 0;
    while (got < g_frames) {
      const std::string text = line();
      auto parsed = tarn_proto::json::parse_value(text);
      if (!parsed) std::abort();
      const json& ev = *parsed;
      if (!ev.is_object() || ev.value("event", "") != "frame") continue;
      auto jpeg = text::base64::decode(ev.value("jpeg", ""));
      if (!jpeg || jpeg->empty()) std::abort();
      ++got;
      write_line(R"({"cmd":"ack","seq":)" + std::to_string(ev.value("seq", 0)) + R"(,"surface":"surface:1"})");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  // A pipe may take only part of the text, so the loop goes on from what was written: if 30 of 70
  // bytes go out, the next write starts at 30. With SIGPIPE ignored by setup, a dead helper shows
  // up as a failed write.
  void write_line(std::string text) {
    text += '\n';
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(in_, text.data() + at, text.size() - at);
      if (n <= 0) std::abort();
      at += static_cast<std::size_t>(n);
    }
  }
  // Returns the next line without its line feed, blocking until one is complete. start_ marks the
  // first byte not yet handed out; used bytes are erased only when no whole line is left. With
  // "ab\ncd\nef" buffered, two calls return "ab" and "cd" and move start_ to 3 and 6; the third
  // erases six bytes, keeps "ef" and reads on.
  std::string line() {
    for (;;) {
      if (auto nl = buf_.find('\n', start_); nl != std::string::npos) {
        std::string l = buf_.substr(start_, nl - start_);
        start_ = nl + 1;
        return l;
      }
      buf_.erase(0, start_);
      start_ = 0;
      // An image of 48 KiB is already 65536 characters in base64, so its line does not fit one
      // chunk and takes several reads.
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::size_t start_ = 0;
};

// ---------------------------------------------------------------- the daemon

struct DaemonSide {
  // Declared first so that it is destroyed last: engine and started go while the runtime still
  // exists.
  async::Runtime rt{4};
  std::shared_ptr<webkit::WebKitBackend> engine;
  daemon::Started started;
  std::uint16_t port = 0;
  std::string surface;

  DaemonSide() {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    {
      // Port 0 lets the kernel pick a port. The probe closes at the end of this block, before the
      // daemon binds the same number.
      boost::asio::io_context ioc;
      tcp::acceptor probe(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    // The helper is started without arguments: a script passes them.
    const auto script = g_dir / "tarn-webkit";
    {
      // The block closes the file before the launch: unwritten text would be lost to the shell,
      // and Linux refuses to execute a file still open for writing. "exec" puts the helper in the
      // shell's place, so it keeps the same process id and pipes.
      std::ofstream out(script);
      out << "#!/bin/sh\nexec";
      for (const auto& a : helper_args()) out << " '" << a << "'";
      out << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto launched = rt.block_on(webkit::WebKitBackend::launch(script));
    if (!launched) {
      std::fprintf(stderr, "helper: %s\n", launched.error().full().c_str());
      std::exit(1);
    }
    engine = *launched;

    daemon::Config config;
    config.state_dir = g_dir / "state";
    config.tmux_socket = socket_name();
    config.ws_addr = "127.0.0.1:" + std::to_string(port);
    config.host = "bench";
    auto r = rt.block_on(daemon::start(config, tarn_core::browser::EngineSlot::settled(engine)));
    if (!r) {
      std::fprintf(stderr, "daemon: %s\n", r.error().full().c_str());
      std::exit(1);
    }
    started = std::move(*r);
    surface = rt.block_on(open_page(started, engine));
    if (surface.empty()) std::exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the servers listen
  }
  ~DaemonSide() { rt.block_on(engine->shutdown()); }

  // Enters the page in the daemon's tree, then creates it in the engine under the same id; an
  // empty result means the engine refused. The reference to started holds because block_on waits
  // for the end of the coroutine.
  static async::Task<std::string> open_page(const daemon::Started& started,
                                            std::shared_ptr<webkit::WebKitBackend> engine) {
    std::string sid;
    co_await daemon::testing::with_tree(started, [&](tree::SessionState& st) {
      auto* tree = &st;
      tarn_proto::Workspace ws;
      ws.id = tree->next_workspace();
      tarn_proto::Pane p;
      p.id = tree->next_pane();
      sid = tree->next_surface();
      p.surfaces.push_back(
          tarn_proto::Surface{.id = sid, .title = "page", .kind = tarn_proto::surface_kind::Browser{.url = "about:blank"}});
      // Copies p.id into the layout before the next line moves p away.
      ws.layout = tarn_proto::Layout{tarn_proto::layout::Pane{p.id}};
      ws.panes.push_back(std::move(p));
      tree->add_workspace(std::move(ws));
    });
    auto created = co_await engine->create_surface(sid, std::string("about:blank"));
    if (!created) {
      std::fprintf(stderr, "create_surface: %s\n", created.error().full().c_str());
      co_return std::string();
    }
    co_return sid;
  }
};

class Viewer {
 public:
  // Connects, shakes hands and sends the subscription, but waits for no answer to it; main sleeps
  // before the first round for that reason.
  Viewer(std::uint16_t port, std::string surface) : surface_(std::move(surface)) {
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/");
    send(json{{"type", "subscribe"}, {"surface", surface_}});
  }
  ~Viewer() {
    // With an error code the close does not throw, which would end the program from a destructor.
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  double round() {
    const auto start = Clock::now();
    send(json{{"type", "browser_resize"}, {"surface", surface_}, {"width", 800}, {"height", 600}, {"device_scale_factor", 1.0}});
    int got = 0;
    while (got < g_frames) {
      // read appends to the buffer, so without this the last message would stand in front of the
      // new one. msg points into buf_ and is good only until the next pass.
      buf_.clear();
      ws_.read(buf_);
      if (ws_.got_text()) continue;
      std::string_view msg(static_cast<const char*>(buf_.data().data()), buf_.size());
      auto f = tarn_proto::frame::decode(msg);
      if (!f) continue;
      auto* image = std::get_if<tarn_proto::frame::BrowserFrame>(&*f);
      if (!image || image->surface != surface_ || image->data.empty()) continue;
      ++got;
      send(json{{"type", "browser_frame_ack"}, {"surface", surface_}, {"seq", image->seq}});
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  void send(const json& message) {
    ws_.text(true);
    const std::string text = message.dump();
    ws_.write(boost::asio::buffer(text));
  }

  boost::asio::io_context ioc_;
  // Built on ioc_, which therefore has to be declared before it.
  websocket::stream<tcp::socket> ws_{ioc_};
  boost::beast::flat_buffer buf_;
  std::string surface_;
};

// Must run before anything is started, since child processes inherit this environment. Unsetting
// TMUX detaches the run from a tmux session it may have been started in. A count that is not a
// number reads as 0 and is raised to 1, so BENCH_FRAMES=abc gives one image per round.
void setup() {
  g_dir = std::filesystem::temp_directory_path() / ("tarn-webkit-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(g_dir);
  setenv("HOME", g_dir.c_str(), 1);
  setenv("TMUX_TMPDIR", g_dir.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
  unsetenv("TMUX");
  signal(SIGPIPE, SIG_IGN);
  if (const char* n = std::getenv("BENCH_FRAMES")) g_frames = std::max(1, std::atoi(n));
  if (const char* kb = std::getenv("BENCH_FRAME_KB")) g_frame_bytes = std::max(1, std::atoi(kb)) * 1024;
}

void teardown() {
  // Before the directory goes: TMUX_TMPDIR puts the server's socket in there, and kill-server
  // needs it to find the server.
  run_wait({"tmux", "-L", socket_name(), "kill-server"});
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

int main() {
  setup();
  double best_tarn = 0, best_ref = 0;
  {
    PipeReader reference;
    // On the heap so that its end can be placed: the viewer's block closes the WebSocket first,
    // while the daemon can still answer, and only then is the daemon's side deleted.
    auto* side = new DaemonSide();
    {
      Viewer viewer(side->port, side->surface);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the subscription is in place
      for (int r = 0; r < kRounds; ++r) {
        const double ref = reference.round();
        const double ours = viewer.round();
        if (r == 0) continue;
        // Images per second, so the larger is better: 2000 images in 0.5 s give 4000. The two best
        // rates may come from different rounds.
        best_ref = std::max(best_ref, g_frames / ref);
        best_tarn = std::max(best_tarn, g_frames / ours);
      }
    }
    delete side;
  }
  std::printf("%-34s %.2fx the pipe reader (%.0f vs %.0f frames/s, %d KiB images); goal >= 0.9x\n",
              "WebKit screen images:", best_tarn / best_ref, best_tarn, best_ref, g_frame_bytes / 1024);
  std::printf("row|WebKit helper screen images, 1 subscriber|%.0f frames/s|%.0f frames/s (reading the helper's pipe)|%.2fx\n",
              best_tarn, best_ref, best_tarn / best_ref);
  // _Exit below neither flushes stdio nor runs static destructors, so piped output would be lost
  // without this. The exit status is 0 whether or not the goal is met.
  std::fflush(stdout);
  teardown();
  std::_Exit(0);
}
