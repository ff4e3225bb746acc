// The daemon process as those outside it see it: what it logs and answers
// when its WebSocket port is taken, what it leaves in its state directory,
// how it closes a client that sends too much, what its children inherit,
// and that stopping it while tmux is restarted leaves no tmux server behind.

#include "daemon/test_util.hpp"

#include "tarn_test/processes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <memory>

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_test::eventually;
using tarn_test::TmuxTestServer;
using tarn_test::UnixClient;
using tarn_test::WsClient;
namespace fs = std::filesystem;

namespace {

// A loopback port some other program listens on.
class TakenPort {
 public:
  TakenPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port_ = 0;
};

std::optional<json> ask(const fs::path& socket, const std::string& method, const json& params = json::object()) {
  UnixClient c(socket);
  if (!c.ok()) return std::nullopt;
  c.send(json{{"id", 1}, {"method", method}, {"params", params}}.dump() + "\n");
  auto line = c.line(20s);
  if (!line) return std::nullopt;
  return json::parse(*line);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One daemon process on a private tmux server, as a person or a script
// outside it meets it.
struct Outside {
  TmuxTestServer server;
  fs::path state = server.dir() / "state";
  std::unique_ptr<tarn_test::DaemonProcess> daemon;
  std::uint16_t ws_port = 0;

  void start(std::vector<std::string> args = {}) {
    daemon = std::make_unique<tarn_test::DaemonProcess>(state, server.socket(), std::move(args));
    EXPECT_TRUE(daemon->wait_output("zezov ready", 30s)) << daemon->output();
    const auto out = daemon->output();
    if (const auto at = out.find("websocket listening"); at != std::string::npos) {
      const auto addr = tarn_test::log_field(out.substr(at, out.find('\n', at) - at), "addr");
      ws_port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    }
  }
  // SIGTERM and the exit status, once it has ended.
  std::optional<int> stop() {
    ::kill(daemon->pid(), SIGTERM);
    return daemon->wait_exit(30s);
  }
};

// A WebSocket client on a plain socket, for a client the WebSocket layer
// would not let a test be: one that writes a whole message, however big,
// in one frame before it reads anything.
class RawWsClient {
 public:
  explicit RawWsClient(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // No read or write may hang the test.
    const timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(upgrade)) return;
    while (in_.find("\r\n\r\n") == std::string::npos)
      if (!read_some()) return;
    ok_ = in_.starts_with("HTTP/1.1 101");
    in_.erase(0, in_.find("\r\n\r\n") + 4);
  }
  ~RawWsClient() { ::close(fd_); }
  bool ok() const { return ok_; }

  // The header of one masked text frame of `length` bytes (the mask is
  // zero, so the payload goes as it is).
  bool send_header(std::uint64_t length) {
    std::string h{'\x81', '\xff'};
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
    h.append(4, '\0');
    return write_all(h);
  }
  // Payload bytes, `total` in pieces of at most `piece`, with `pause` after
  // each, for at most `limit`; the bytes written before a write failed.
  std::uint64_t send_payload(std::uint64_t total, std::size_t piece = 1 << 20, std::chrono::milliseconds pause = 0ms,
                             std::chrono::seconds limit = 120s) {
    const std::string chunk(piece, 'x');
    const auto end = std::chrono::steady_clock::now() + limit;
    std::uint64_t sent = 0;
    while (sent < total && std::chrono::steady_clock::now() < end) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - sent));
      if (!write_all(std::string_view(chunk).substr(0, n))) break;
      sent += n;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return sent;
  }
  // Reads frames until the server's close frame, the end of the stream or
  // an error; the close frame's code and reason, if one came.
  std::optional<std::pair<int, std::string>> read_close() {
    for (;;) {
      while (auto frame = take_frame()) {
        if ((frame->first & 0x0f) != 0x8) continue;
        const std::string& body = frame->second;
        if (body.size() < 2) return std::pair{0, std::string()};
        return std::pair{(static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]),
                         body.substr(2)};
      }
      if (!read_some()) return std::nullopt;
    }
  }
 private:
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool read_some() {
    char b[65536];
    const auto n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    in_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  // One whole unmasked server frame off the front of what was read.
  std::optional<std::pair<unsigned char, std::string>> take_frame() {
    if (in_.size() < 2) return std::nullopt;
    std::size_t at = 2;
    std::uint64_t len = static_cast<unsigned char>(in_[1]) & 0x7f;
    const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (in_.size() < at + extra) return std::nullopt;
    if (extra > 0) len = 0;
    for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<unsigned char>(in_[at + i]);
    at += extra;
    if (in_.size() - at < len) return std::nullopt;
    std::pair<unsigned char, std::string> frame{static_cast<unsigned char>(in_[0]), in_.substr(at, len)};
    in_.erase(0, at + len);
    return frame;
  }

  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok_ = false;
  std::string in_;
};

struct OutsideCase {
  std::string name;
  // Starts the daemon, acts and checks what is seen; gives the line the
  // daemon must have logged, once.
  std::function<std::string(Outside&)> run;
};

// Each case on a daemon of its own.
void run_cases(const std::vector<OutsideCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outside o;
    const std::string line = c.run(o);
    if (!o.daemon) continue;
    EXPECT_TRUE(eventually([&] { return o.daemon->output().find(line) != std::string::npos; }, 10s))
        << line << "\n" << o.daemon->output();
    EXPECT_EQ(count_of(o.daemon->output(), line), 1u) << o.daemon->output();
  }
}

TEST(DaemonFromOutside, WhatItTellsAndLeavesBehind) {
  const std::vector<OutsideCase> cases = {
      {"its WebSocket port is taken",
       [](Outside& o) -> std::string {
         TakenPort taken;
         const std::string port = std::to_string(taken.port());
         o.start({"--ws-addr", "127.0.0.1:" + port});
         // The control socket serves, and whoever asks learns that viewers cannot connect.
         const auto pong = ask(o.state / "tarn.sock", "system.ping");
         EXPECT_TRUE(pong && (*pong)["result"]["pong"] == true);
         json ws = pong ? (*pong)["result"]["websocket"] : json();
         if (!ws.is_object()) ws = json::object();
         EXPECT_EQ(ws.value("listening", true), false) << ws;
         EXPECT_EQ(ws.value("addr", ""), "127.0.0.1:" + port) << ws;
         EXPECT_NE(ws.value("error", "").find("--ws-addr"), std::string::npos) << ws;
         return " error websocket server stopped: not listening: port " + port + " (127.0.0.1:" + port +
                ") is taken by another program; viewers cannot connect. Choose another port with --ws-addr";
       }},
      {"it stops cleanly",
       [](Outside& o) -> std::string {
         o.start();
         // The lock names its holder while it runs.
         EXPECT_EQ(tarn_test::read_file(o.state / "tarn.lock"), std::to_string(o.daemon->pid()) + "\n");
         const auto st = o.stop();
         EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << o.daemon->output();
         EXPECT_FALSE(fs::exists(fs::symlink_status(o.state / "tarn.sock"))) << "the socket stays after a clean exit";
         EXPECT_EQ(tarn_test::read_file(o.state / "tarn.lock"), "") << "a pid no process holds any more";
         EXPECT_TRUE(fs::exists(o.state / "state.json"));
         return " info shutting down";
       }},
      {"a client sends more than 16 MiB at once",
       [](Outside& o) -> std::string {
         o.start();
         WsClient ws(o.ws_port);
         EXPECT_TRUE(ws.ok() && ws.read_type("tree")) << ws.error();
         ws.send(std::string(16 * 1024 * 1024 + 1, 'x'));
         EXPECT_FALSE(ws.read_until([](const WsClient::Msg&) { return false; }, 20s));
         EXPECT_EQ(ws.close_reason().code, boost::beast::websocket::close_code::too_big) << ws.error();
         const auto why = ws.close_reason().reason;
         EXPECT_EQ(std::string(why.data(), why.size()), "message larger than 16 MiB");
         // Only that client went.
         WsClient next(o.ws_port);
         EXPECT_TRUE(next.ok() && next.read_type("tree")) << next.error();
         return " warning closing a websocket client: message larger than 16 MiB";
       }},
  };
  run_cases(cases);
}

// A client that is still sending when it is closed for a message too large
// learns why all the same: one that writes a whole frame before it reads,
// and more than the message bound. But what it sends then is bounded: one
// that goes on sending, fast or slowly, is cut off.
TEST(DaemonFromOutside, AClientClosedForAMessageTooLargeHearsWhy) {
  std::vector<OutsideCase> cases;
  const auto told = std::optional(std::pair{1009, std::string("message larger than 16 MiB")});
  cases.push_back({"a client goes on sending after a message too large", [told](Outside& o) -> std::string {
                     o.start();
                     RawWsClient raw(o.ws_port);
                     EXPECT_TRUE(raw.ok());
                     const std::uint64_t endless = std::uint64_t{1} << 40;
                     EXPECT_TRUE(raw.send_header(endless));
                     EXPECT_LT(raw.send_payload(endless), std::uint64_t{256} << 20);
                     // The close frame went out before it was cut off.
                     EXPECT_EQ(raw.read_close(), told);
                     WsClient next(o.ws_port);
                     EXPECT_TRUE(next.ok() && next.read_type("tree")) << next.error();
                     return " warning closing a websocket client: message larger than 16 MiB";
                   }});
  cases.push_back({"a client sends slowly after a message too large", [told](Outside& o) -> std::string {
                     o.start();
                     RawWsClient raw(o.ws_port);
                     EXPECT_TRUE(raw.ok());
                     const std::uint64_t endless = std::uint64_t{1} << 40;
                     EXPECT_TRUE(raw.send_header(endless));
                     EXPECT_EQ(raw.send_payload(17 << 20), std::uint64_t{17} << 20);
                     // 80 KiB a second: the bound on bytes is far away.
                     EXPECT_LT(raw.send_payload(endless, 4096, 50ms, 90s), endless) << "still open after 90 s";
                     EXPECT_EQ(raw.read_close(), told);
                     return " warning closing a websocket client: message larger than 16 MiB";
                   }});
  struct Oversized {
    std::uint64_t size;
    bool one_frame;  // written on a plain socket as one frame, before reading
  };
  for (const Oversized m : {Oversized{17 << 20, false}, Oversized{17 << 20, true}, Oversized{48 << 20, true}}) {
    const std::string what = std::to_string(m.size >> 20) + " MiB";
    cases.push_back({m.one_frame ? "a client writes one frame of " + what + " before it reads"
                                 : "a client sends " + what + " at once",
                     [m, told](Outside& o) -> std::string {
                       o.start();
                       if (m.one_frame) {
                         RawWsClient raw(o.ws_port);
                         EXPECT_TRUE(raw.ok());
                         EXPECT_TRUE(raw.send_header(m.size));
                         EXPECT_EQ(raw.send_payload(m.size), m.size);
                         EXPECT_EQ(raw.read_close(), told);
                       } else {
                         WsClient ws(o.ws_port);
                         EXPECT_TRUE(ws.ok() && ws.read_type("tree")) << ws.error();
                         ws.send(std::string(m.size, 'x'));
                         EXPECT_FALSE(ws.read_until([](const WsClient::Msg&) { return false; }, 20s));
                         const auto why = ws.close_reason().reason;
                         EXPECT_EQ(std::optional(std::pair{static_cast<int>(ws.close_reason().code),
                                                           std::string(why.data(), why.size())}),
                                   told)
                             << ws.error();
                       }
                       WsClient next(o.ws_port);
                       EXPECT_TRUE(next.ok() && next.read_type("tree")) << next.error();
                       return " warning closing a websocket client: message larger than 16 MiB";
                     }});
  }
  run_cases(cases);
}

TEST(DaemonFromOutside, ProgramsInItsTerminalsKeepTheDescriptorLimitItWasStartedWith) {
  Outside o;
  o.start({"--nofile", "1024:4096"});
  ASSERT_TRUE(o.daemon);
  // The daemon itself goes up to the hard limit for its connections.
  EXPECT_EQ(tarn_test::nofile_limit(o.daemon->pid()), "4096 4096");
  const auto made = ask(o.state / "tarn.sock", "workspace.new", {{"name", "limits"}});
  ASSERT_TRUE(made && made->contains("result")) << (made ? made->dump() : "no answer");
  const std::string surface = (*made)["result"]["surface"];
  std::string pane_pid, server_pid;
  ASSERT_TRUE(eventually(
      [&] {
        std::istringstream rows(o.server.tmux({"list-panes", "-a", "-F", "#{pane_pid} #{pid} #{@tarn_surface}"}));
        std::string line;
        while (std::getline(rows, line)) {
          std::istringstream row(line);
          std::string pid, server, tag;
          if (row >> pid >> server >> tag && tag == surface) {
            pane_pid = pid;
            server_pid = server;
          }
        }
        return !pane_pid.empty();
      },
      20s));
  EXPECT_EQ(tarn_test::nofile_limit(std::stoi(pane_pid)), "1024 4096") << "the shell of " << surface;
  EXPECT_EQ(tarn_test::nofile_limit(std::stoi(server_pid)), "1024 4096") << "the tmux server";
}

TEST(DaemonFromOutside, StoppingWhileTmuxIsRestartedStartsNoTmuxServer) {
  Outside o;
  // tmux as the daemon runs it, but a new server waits for the test's word
  // while "hold" exists, so the daemon is stopped in the middle of its
  // restart of tmux.
  const std::string real = tarn_test::run_program({"sh", "-c", "command -v tmux"});
  const fs::path hold = o.server.dir() / "hold", asked = o.server.dir() / "asked", go = o.server.dir() / "go",
                 done = o.server.dir() / "done";
  o.server.fake_program("tmux", "case \"$*\" in *new-session*) if [ -e '" + hold.string() + "' ]; then\n"
                                "  echo $$ > '" + asked.string() + ".tmp'; mv '" + asked.string() + ".tmp' '" +
                                    asked.string() + "'\n"
                                "  while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n"
                                "  " + real.substr(0, real.find('\n')) + " \"$@\"; touch '" + done.string() +
                                "'; exit 0\nfi;; esac\nexec " + real.substr(0, real.find('\n')) + " \"$@\"\n");
  o.start();
  ASSERT_TRUE(o.daemon);
  std::ofstream(hold).flush();
  o.server.tmux({"kill-server"});
  ASSERT_TRUE(eventually([&] { return fs::exists(asked); }, 30s)) << o.daemon->output();
  const pid_t restarting = std::stoi(tarn_test::read_file(asked));

  ::kill(o.daemon->pid(), SIGTERM);
  // The restart may go on once the daemon is shutting down.
  ASSERT_TRUE(o.daemon->wait_output("shutting down", 30s)) << o.daemon->output();
  std::ofstream(go).flush();
  const auto st = o.daemon->wait_exit(30s);
  ASSERT_TRUE(st) << o.daemon->output();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << o.daemon->output();
  EXPECT_TRUE(eventually([&] { return fs::exists(done) || !tarn_test::running(restarting); }, 30s));
  int status = 0;
  o.server.tmux({"list-sessions"}, &status);
  EXPECT_NE(status, 0) << "a tmux server was started for a daemon that was stopping\n" << o.daemon->output();
  EXPECT_FALSE(fs::exists(done));
}

}  // namespace
