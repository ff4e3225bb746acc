#pragma once
// Helpers for the daemon tests: the daemon in this process (on a private
// tmux server) or as a process of its own, and plain clients of its control
// socket and WebSocket with time limits on every read.

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/daemon/daemon.hpp"
#include "daemon/inner.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tmux/fixture.hpp"
#include "tarn_test/daemon_config.hpp"
#include "tarn_test/log_capture.hpp"
#include "tarn_test/processes.hpp"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarn_test {

using namespace std::chrono_literals;

// The value of "key=" in a log line (up to the next blank), or empty.
inline std::string log_field(const std::string& line, const std::string& key) {
  auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

struct Term {
  std::string surface, window, pane;
};

// The daemon started in this process with start(), without the signal wait.
class InProcessDaemon {
 public:
  // `prepare` runs on the state directory before the daemon starts.
  explicit InProcessDaemon(std::function<void(const std::filesystem::path&)> prepare = {})
      : log_(std::make_shared<LogCapture>("[%l] %v")) {
    state_dir_ = server_.dir() / "state";
    if (prepare) prepare(state_dir_);
    config_ = daemon_config(server_, state_dir_);
    auto r = rt_.block_on(tarn_core::daemon::start(config_, nullptr));
    if (!r) {
      ADD_FAILURE() << r.error().full();
      return;
    }
    started_ = std::move(*r);
    auto line = log_->wait_for("websocket listening");
    if (line) {
      auto addr = log_field(*line, "addr");
      ws_port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    }
  }

  bool ok() const { return started_.inner != nullptr && ws_port_ != 0; }
  tarn_core::daemon::Inner& inner() { return *started_.inner; }
  std::shared_ptr<tarn_core::daemon::Inner> inner_ptr() { return started_.inner; }
  tarn_core::async::Runtime& rt() { return rt_; }
  TmuxTestServer& server() { return server_; }
  LogCapture& log() { return *log_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  std::filesystem::path socket_path() const { return config_.socket_path(); }
  std::uint16_t ws_port() const { return ws_port_; }

  // A workspace with one terminal surface bound to a new tmux window that
  // runs the shell command.
  Term add_terminal(const std::string& command) {
    Term t;
    auto reply = rt_.block_on(inner().tmux.command("new-window -d -P -F \"#{window_id} #{pane_id}\" -t tarn: " +
                                                   tarn_core::tmux::shell_quote(command)));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().full());
    if (!reply) return t;
    t.window = reply->substr(0, reply->find(' '));
    t.pane = reply->substr(reply->find(' ') + 1);
    rt_.block_on([&]() -> tarn_core::async::Task<void> {
      auto tree = co_await inner().session.lock();
      tarn_proto::Workspace ws;
      ws.id = tree->next_workspace();
      ws.title = "w";
      tarn_proto::Pane pane;
      pane.id = tree->next_pane();
      t.surface = tree->next_surface();
      pane.surfaces.push_back(tarn_proto::Surface{
          .id = t.surface, .title = "sh",
          .kind = tarn_proto::surface_kind::Terminal{.tmux_pane = t.pane, .cols = 80, .rows = 24}});
      pane.active_surface = t.surface;
      ws.layout = tarn_proto::Layout{tarn_proto::layout::Pane{pane.id}};
      ws.panes.push_back(std::move(pane));
      tree->add_workspace(std::move(ws));
      tree->set_term(t.surface, t.window, t.pane);
    }());
    // Tagged as the daemon tags its own: what is done to a terminal reaches
    // only a window that carries its surface's tag.
    auto tagged = rt_.block_on(inner().tmux.set_window_option(t.window, "@tarn_surface", t.surface));
    EXPECT_TRUE(tagged) << (tagged ? "" : tagged.error().full());
    inner().tree_changed();
    inner().mark_dirty();
    return t;
  }

 private:
  TmuxTestServer server_;  // first: it sets HOME and TMUX_TMPDIR before any thread starts
  std::filesystem::path state_dir_;
  std::shared_ptr<LogCapture> log_;
  tarn_core::daemon::Config config_;
  tarn_core::async::Runtime rt_{2};
  tarn_core::daemon::Started started_;
  std::uint16_t ws_port_ = 0;
};

// The daemon as a process of its own (tarn-daemon-main), standard output
// and error collected.
class DaemonProcess {
 public:
  DaemonProcess(const std::filesystem::path& state_dir, const std::string& tmux_socket,
                std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {TARN_DAEMON_EXE, "--state-dir", state_dir.string(), "--tmux-socket", tmux_socket};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Nothing of the test's own: what the daemon holds, it opened itself.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard g(mutex_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      drained_ = true;
    });
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (tarn_test::holds_sanitizer_report(out_)) ADD_FAILURE() << "the daemon reported:\n" << out_;
  }

  pid_t pid() const { return pid_; }
  std::string output() {
    std::lock_guard g(mutex_);
    return out_;
  }
  bool wait_output(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return output().find(text) != std::string::npos; }, limit);
  }
  // Waits for the process to end; its wait status, or nothing past the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 15s) {
    eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        limit);
    // The process is gone, but the last of its output may still be in the
    // pipe; a grandchild holding the pipe open only delays this briefly.
    if (status_) eventually([&] { return drained_.load(); }, 2s);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::string out_;  // guarded by mutex_
  std::atomic<bool> drained_{false};
  std::thread reader_;
};

// A blocking client of the control socket.
class UnixClient {
 public:
  explicit UnixClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UnixClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_sending() { ::shutdown(fd_, SHUT_WR); }
  // The next line without its line feed; nothing at the end of the stream or past the limit.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0)
        eof_ = true;
      else
        buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // True when the daemon closed the connection within the limit.
  bool closed(std::chrono::milliseconds limit = 10s) {
    while (auto l = line(limit)) {
    }
    return eof_;
  }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// A WebSocket client with a time limit on every read.
class WsClient {
 public:
  struct Msg {
    bool text = false;
    std::string data;
    nlohmann::json json() const { return nlohmann::json::parse(data); }
    std::string type() const { return text ? json().value("type", "") : "<binary>"; }
  };

  explicit WsClient(std::uint16_t port, std::optional<std::string> origin = {}) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep, ec);
    if (ec) {
      error_ = ec.message();
      return;
    }
    if (origin)
      ws_.set_option(boost::beast::websocket::stream_base::decorator(
          [o = *origin](boost::beast::websocket::request_type& req) { req.set(http::field::origin, o); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
    if (ec) error_ = ec.message();
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::pong) ++pongs_;
    });
  }
  void ping() {
    boost::system::error_code ec;
    ws_.ping({}, ec);
  }
  int pongs() const { return pongs_; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::optional<Msg> read(std::chrono::milliseconds limit = 10s) {
    if (!ok()) return std::nullopt;
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    bool done = false;
    ws_.async_read(b, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(limit);
    if (!done) {
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
      ioc_.restart();
      ioc_.run();
      error_ = "read timed out";
      return std::nullopt;
    }
    if (ec) {
      error_ = ec.message();
      return std::nullopt;
    }
    return Msg{ws_.got_text(), boost::beast::buffers_to_string(b.data())};
  }
  // Reads until a message satisfies pred; the ones before it are kept in `skipped`.
  std::optional<Msg> read_until(const std::function<bool(const Msg&)>& pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = read(left);
      if (!m) return std::nullopt;
      if (pred(*m)) return m;
      skipped.push_back(std::move(*m));
    }
  }
  std::optional<Msg> read_type(const std::string& type, std::chrono::milliseconds limit = 10s) {
    return read_until([&](const Msg& m) { return m.type() == type; }, limit);
  }
  void send(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
  }
  void send_binary(const std::string& bytes) {
    boost::system::error_code ec;
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes), ec);
  }
  void send(const nlohmann::json& j) { send(j.dump()); }
  // What the daemon said when it closed the connection (after a read ended
  // with its close frame).
  boost::beast::websocket::close_reason close_reason() const { return ws_.reason(); }
  // The closing handshake's outcome.
  boost::system::error_code close() {
    boost::system::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
    return ec;
  }

  std::vector<Msg> skipped;

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  std::string error_;
  int pongs_ = 0;
};

// A started daemon with one terminal running `command` and a WebSocket
// client connected to it; ok() when all three are there.
struct WatchedTerminal {
  InProcessDaemon d;
  Term t;
  WsClient ws;
  explicit WatchedTerminal(const std::string& command = "exec cat")
      : t(d.ok() ? d.add_terminal(command) : Term{}), ws(d.ws_port()) {}
  bool ok() const { return d.ok() && !t.surface.empty() && ws.ok(); }
};

// A private tmux server and the state directory of one daemon process.
struct DaemonProcessTest : ::testing::Test {
  TmuxTestServer server;
  std::filesystem::path state = server.dir() / "state";
};

// "soft hard" of the process's descriptor limit, from /proc.
inline std::string nofile_limit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Max open files")) {
      std::istringstream in(line.substr(14));
      std::string soft, hard;
      in >> soft >> hard;
      return soft + " " + hard;
    }
  return {};
}

}  // namespace tarn_test
