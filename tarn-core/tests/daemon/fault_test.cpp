// The daemon process under faults, load and hostile input: killed in a burst
// of edits, its tmux server killed under it, a subscriber that stops reading
// during a flood, many clients at once, and bytes no client should send.
// Loopback only; every loop is bounded in count and time.

#include "daemon/test_util.hpp"

#include "tarn_core/tree/state_file.hpp"
#include "tarn_proto/frame.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_test::eventually;
using tarn_test::nofile_limit;
using tarn_test::TmuxTestServer;
using tarn_test::UnixClient;
using tarn_test::WsClient;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The daemon executable on the test's tmux server and state directory.
class Daemon {
 public:
  Daemon(const TmuxTestServer& server, const fs::path& state, std::vector<std::string> extra = {})
      : state_(state), proc_(std::make_unique<tarn_test::DaemonProcess>(state, server.socket(), std::move(extra))) {}

  // Waits for "zezov ready" and learns the WebSocket port.
  bool ready() {
    if (!proc_->wait_output("zezov ready", 30s)) return false;
    const auto out = proc_->output();
    const auto at = out.find("websocket listening");
    if (at == std::string::npos) return false;
    const auto addr = tarn_test::log_field(out.substr(at, out.find('\n', at) - at), "addr");
    ws_port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    return true;
  }
  pid_t pid() const { return proc_->pid(); }
  std::uint16_t ws_port() const { return ws_port_; }
  fs::path socket() const { return state_ / "tarn.sock"; }
  std::string output() { return proc_->output(); }
  bool alive() const { return tarn_test::running(proc_->pid()); }
  void kill9() {
    ::kill(proc_->pid(), SIGKILL);
    proc_->wait_exit();
  }
  // Resident memory in bytes, from /proc.
  std::size_t rss() const {
    std::ifstream f("/proc/" + std::to_string(proc_->pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
  }

 private:
  fs::path state_;
  std::unique_ptr<tarn_test::DaemonProcess> proc_;
  std::uint16_t ws_port_ = 0;
};

// Resident memory says little under AddressSanitizer, whose quarantine and
// redzones keep freed memory: bounds on it are checked in the normal build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

std::string request(std::uint64_t id, const std::string& method, const json& params = nullptr) {
  json j = {{"id", id}, {"method", method}};
  if (!params.is_null()) j["params"] = params;
  return j.dump() + "\n";
}

// One request and its reply on a fresh connection.
std::optional<json> call(const fs::path& socket, const std::string& method, const json& params = nullptr) {
  UnixClient c(socket);
  if (!c.ok()) return std::nullopt;
  c.send(request(1, method, params));
  auto line = c.line(20s);
  if (!line) return std::nullopt;
  return json::parse(*line);
}

bool pings(const fs::path& socket) {
  auto r = call(socket, "system.ping");
  return r && r->contains("result") && (*r)["result"]["pong"] == true;
}

// Surface ids of every window tagged as a terminal of the daemon.
std::set<std::string> tagged_surfaces(const TmuxTestServer& server) {
  std::istringstream in(server.tmux({"list-windows", "-t", "tarn", "-F", "#{@tarn_surface}"}));
  std::set<std::string> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.insert(line);
  return out;
}

// The pane of each tagged terminal window, by surface id. Windows of no
// surface (the idle window) are left out.
std::map<std::string, std::string> panes_by_surface(const TmuxTestServer& server) {
  std::istringstream in(server.tmux({"list-windows", "-t", "tarn", "-F", "#{pane_id} #{@tarn_surface}"}));
  std::map<std::string, std::string> out;
  std::string pane, surface;
  while (in >> pane && std::getline(in, surface))
    if (surface.size() > 1) out[surface.substr(1)] = pane;
  return out;
}

std::vector<std::string> terminal_surfaces(const tarn_core::tree::SessionState& st) {
  std::vector<std::string> out;
  for (const auto& ws : st.workspaces)
    for (const auto& pane : ws.panes)
      for (const auto& s : pane.surfaces)
        if (std::holds_alternative<tarn_proto::surface_kind::Terminal>(s.kind)) out.push_back(s.id);
  return out;
}

// Every terminal surface of the saved tree has its window in tmux.
void expect_every_terminal_there(const TmuxTestServer& server, const tarn_core::tree::SessionState& st) {
  const auto wanted = terminal_surfaces(st);
  std::set<std::string> have;
  const bool all = eventually(
      [&] {
        have = tagged_surfaces(server);
        for (const auto& id : wanted)
          if (!have.contains(id)) return false;
        return true;
      },
      20s);
  EXPECT_TRUE(all) << wanted.size() << " terminals saved, " << have.size() << " tagged windows";
}

std::optional<tarn_core::tree::SessionState> saved_state(const fs::path& state) {
  auto st = tarn_core::tree::read_state_file(tarn_test::read_file(state / "state.json"));
  EXPECT_TRUE(st) << st.error().full();
  if (!st) return std::nullopt;
  return std::move(*st);
}

// ---------------------------------------------------------------- kill -9

TEST(FaultDaemon, KillNineInABurstOfEditsLosesNothingOlderThanTheSaveWindow) {
  TmuxTestServer server;
  const auto state = server.dir() / "state";
  constexpr int kConns = 4;
  constexpr int kBatch = 50;  // 4 x 50 requests in flight
  // The save may wait up to 2 s under steady load; the rest is the save
  // itself and scheduling on a busy machine.
  constexpr auto kWindow = 2s + 1200ms;
  std::vector<std::string> workspaces;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Daemon d(server, state);
    ASSERT_TRUE(d.ready()) << d.output();
    if (round == 0) {
      for (int i = 0; i < kConns; ++i) {
        auto r = call(d.socket(), "workspace.new", {{"name", "w" + std::to_string(i)}});
        ASSERT_TRUE(r && r->contains("result")) << (r ? r->dump() : "no reply");
        workspaces.push_back((*r)["result"]["workspace"]);
      }
    } else if (auto st = saved_state(state)) {
      expect_every_terminal_there(server, *st);
    }

    struct Ack {
      std::uint64_t seq;
      Clock::time_point at;
    };
    std::vector<std::vector<Ack>> acks(kConns);
    // A terminal being made while the daemon dies, on a connection of its
    // own: the renames answered in order on one connection would wait
    // behind it, and making a terminal on a busy machine may take longer
    // than the burst lasts.
    UnixClient late(d.socket());
    ASSERT_TRUE(late.ok());
    late.send(request(1, "workspace.new", {{"name", "late"}}));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConns; ++i) {
      threads.emplace_back([&, i] {
        UnixClient c(d.socket());
        if (!c.ok()) return;
        std::uint64_t seq = 0;
        const auto prefix = "r" + std::to_string(round) + "-c" + std::to_string(i) + "-";
        while (!stop) {
          std::string batch;
          for (int k = 0; k < kBatch; ++k) {
            ++seq;
            batch += request(seq, "workspace.rename",
                             {{"workspace", workspaces[i]}, {"title", prefix + std::to_string(seq)}});
          }
          c.send(batch);
          for (int k = 0; k < kBatch; ++k) {
            auto line = c.line(10s);
            if (!line) return;  // the daemon is gone
            auto reply = json::parse(*line);
            if (reply.contains("result")) acks[i].push_back({reply["id"].get<std::uint64_t>(), Clock::now()});
          }
        }
      });
    }
    std::this_thread::sleep_for(4s);
    const auto killed_at = Clock::now();
    d.kill9();
    stop = true;
    for (auto& t : threads) t.join();

    auto st = saved_state(state);
    ASSERT_TRUE(st);
    const auto cutoff = killed_at - kWindow;
    for (int i = 0; i < kConns; ++i) {
      std::optional<std::uint64_t> must;
      for (const auto& a : acks[i])
        if (a.at <= cutoff) must = a.seq;
      ASSERT_FALSE(acks[i].empty()) << "connection " << i << " got no reply";
      if (!must) continue;
      const auto* ws = st->workspace(workspaces[i]);
      ASSERT_NE(ws, nullptr) << workspaces[i];
      const auto prefix = "r" + std::to_string(round) + "-c" + std::to_string(i) + "-";
      ASSERT_TRUE(ws->title.starts_with(prefix)) << "saved title " << ws->title << ", acknowledged " << *must;
      EXPECT_GE(std::stoull(ws->title.substr(prefix.size())), *must) << "saved title " << ws->title;
    }
  }
  Daemon d(server, state);
  ASSERT_TRUE(d.ready()) << d.output();
  auto st = saved_state(state);
  ASSERT_TRUE(st);
  EXPECT_GE(terminal_surfaces(*st).size(), static_cast<std::size_t>(kConns));
  expect_every_terminal_there(server, *st);
  EXPECT_TRUE(pings(d.socket()));
}

// Changes that never pause for the quiet period still reach the file: a
// crash under steady load must not lose everything since the load began.
TEST(FaultDaemon, SteadyChangesStillReachTheStateFile) {
  tarn_test::InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  const auto path = d.state_dir() / "state.json";
  auto inode = [&] {
    // Each save writes a new file: its inode number may be reused, its time not.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::tuple<ino_t, long, long>{0, 0, 0};
    return std::tuple<ino_t, long, long>{st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  };
  ASSERT_TRUE(eventually([&] { return std::get<0>(inode()) != 0; }));  // the start-up save
  std::this_thread::sleep_for(400ms);
  const auto first = inode();
  int saves = 0;
  auto last = first;
  const auto end = Clock::now() + 3s;
  while (Clock::now() < end) {
    d.inner().mark_dirty();  // every 100 ms: never 250 ms of quiet
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(10ms);
      if (auto now = inode(); now != last) {
        ++saves;
        last = now;
      }
    }
  }
  EXPECT_GE(saves, 1);
  EXPECT_LE(saves, 2);
}

// ---------------------------------------------------------------- bursts

// How long the bursts last: TARN_BURST_SECONDS, for a long run by hand.
std::chrono::seconds burst_length() {
  if (const char* v = std::getenv("TARN_BURST_SECONDS"); v && std::atoi(v) > 0) return std::chrono::seconds(std::atoi(v));
  return 5s;
}

// Each status change wakes the saver and the tree broadcaster, whose waits
// race their time limits on every worker thread at once.
TEST(FaultDaemon, BurstsOfStatusChangesOnEightConnections) {
  TmuxTestServer server;
  const auto state = server.dir() / "state";
  Daemon d(server, state);
  ASSERT_TRUE(d.ready()) << d.output();
  auto made = call(d.socket(), "workspace.new", {{"name", "burst"}});
  ASSERT_TRUE(made && made->contains("result")) << (made ? made->dump() : "no reply");
  const std::string workspace = (*made)["result"]["workspace"];
  constexpr int kConns = 8, kBatch = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, refused{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back([&, i] {
      UnixClient c(d.socket());
      std::uint64_t m = 0;
      while (!stop) {
        std::string batch;
        for (int k = 0; k < kBatch; ++k, ++m)
          batch += request(m + 1, "status.set",
                           {{"workspace", workspace}, {"key", "k" + std::to_string(i)}, {"value", "v" + std::to_string(m)}});
        c.send(batch);
        for (int k = 0; k < kBatch; ++k) {
          auto line = c.line(20s);
          if (!line) {
            ++lost;
            return;
          }
          ++(json::parse(*line).contains("result") ? answered : refused);
        }
      }
    });
  }
  std::this_thread::sleep_for(burst_length());
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost, 0) << d.output();
  EXPECT_EQ(refused, 0);
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(d.alive()) << d.output();
  EXPECT_TRUE(pings(d.socket()));
}

// ---------------------------------------------------------------- other users

// What a forked child wrote into the pipe `out` until it exited, and its
// wait status.
std::pair<std::string, int> child_answer(int out[2], pid_t pid) {
  ::close(out[1]);
  std::string answer;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {std::move(answer), st};
}

// A WebSocket upgrade as a browser opens one.
constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The first line of the daemon's answer to a WebSocket upgrade, sent by a
// forked child as this process's own user or, having given up root, as the
// user nobody.
std::string handshake_status(std::uint16_t port, bool as_nobody) {
  const sockaddr_in addr = loopback(port);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    ::alarm(20);
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    if (::write(s, kUpgrade.data(), kUpgrade.size()) != static_cast<ssize_t>(kUpgrade.size())) ::_exit(4);
    char buf[512];
    const ssize_t n = ::read(s, buf, sizeof buf);
    if (n > 0) (void)::write(out[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  const std::string answer = child_answer(out, pid).first;
  return answer.substr(0, answer.find("\r\n"));
}

TEST(FaultDaemon, AnotherLocalUsersWebSocketIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TmuxTestServer server;
  Daemon d(server, server.dir() / "state");
  ASSERT_TRUE(d.ready()) << d.output();
  EXPECT_EQ(handshake_status(d.ws_port(), true), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(eventually([&] { return d.output().find("refused a websocket connection of another user") != std::string::npos; }))
      << d.output();
  // The daemon's own user still gets in.
  WsClient ws(d.ws_port());
  EXPECT_TRUE(ws.ok() && ws.read_type("tree")) << ws.error();
}

// The first line the daemon answers on its control socket to a ping sent
// by a forked child as this process's own user or, having given up root,
// as uid 4242. The child enters the socket's directory while still root and
// connects by the file's name, so only that directory and the socket file
// have to let the other user in.
std::string control_socket_answer(const fs::path& socket, bool as_other) {
  const std::string dir = socket.parent_path().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = socket.filename().string();
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  const std::string req = R"({"id":1,"method":"system.ping"})" "\n";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    ::alarm(20);
    if (::chdir(dir.c_str()) != 0) ::_exit(2);
    if (as_other && (::setgroups(0, nullptr) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0)) ::_exit(3);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    // Refused, the peer may be gone before the request is written.
    (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[512];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof buf)) > 0) {
      (void)::write(out[1], buf, static_cast<std::size_t>(n));
      if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) break;
    }
    ::_exit(0);
  }
  const auto [answer, st] = child_answer(out, pid);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "child failed: " + std::to_string(st);
  return answer.substr(0, answer.find('\n'));
}

// The socket file's mode is not the guard: opened to everyone, another
// user's connection is still refused, and said in the log.
TEST(FaultDaemon, AnotherLocalUsersControlSocketConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TmuxTestServer server;
  const auto shared = server.dir() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all);
  const auto socket = shared / "tarn.sock";
  Daemon d(server, server.dir() / "state", {"--socket", socket.string()});
  ASSERT_TRUE(d.ready()) << d.output();
  fs::permissions(socket, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  EXPECT_EQ(control_socket_answer(socket, true),
            R"({"id":0,"error":{"code":"unsupported","message":"only the user running the tarn daemon may connect"}})");
  EXPECT_TRUE(eventually([&] {
    return d.output().find("refused a control socket connection of another user") != std::string::npos;
  })) << d.output();
  EXPECT_NE(d.output().find(R"(reason="owned by uid 4242")"), std::string::npos) << d.output();
  // The daemon's own user still gets in, from any process.
  EXPECT_EQ(control_socket_answer(socket, false), R"({"id":1,"result":{"pong":true}})");
  EXPECT_TRUE(pings(socket));
}

// ---------------------------------------------------------------- descriptors

// "socket:[N]" of every socket among a process's descriptors.
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) out.insert(target.string());
  }
  return out;
}

// Descriptors above 2 of a process that a program it starts would inherit.
std::vector<std::string> inheritable_fds(pid_t pid) {
  std::vector<std::string> out;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc / "fdinfo", ec)) {
    const auto fd = e.path().filename().string();
    if (std::stoi(fd) <= 2) continue;
    std::ifstream info(e.path());
    std::string key, flags;
    while (info >> key >> flags)
      if (key == "flags:") break;
    if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0)
      out.push_back(fd + " -> " + fs::read_symlink(proc / "fd" / fd, ec).string());
  }
  return out;
}

TEST(FaultDaemon, NoDescriptorOfTheDaemonReachesTheTmuxServerItRestarts) {
  TmuxTestServer server;
  const auto state = server.dir() / "state";
  auto d = std::make_unique<Daemon>(server, state);
  ASSERT_TRUE(d->ready()) << d->output();
  const auto port = d->ws_port();
  UnixClient c(d->socket());
  WsClient ws(port);
  ASSERT_TRUE(ws.ok() && ws.read_type("tree")) << ws.error();
  EXPECT_TRUE(pings(d->socket()));
  EXPECT_EQ(inheritable_fds(d->pid()), std::vector<std::string>{});

  server.tmux({"kill-server"});
  std::string tmux_pid;
  ASSERT_TRUE(eventually(
      [&] {
        tmux_pid = server.tmux({"display-message", "-p", "#{pid}"});
        return !tmux_pid.empty() && pings(d->socket());
      },
      30s))
      << d->output();
  const auto ours = sockets_of(d->pid());
  for (const auto& s : sockets_of(std::stoi(tmux_pid))) EXPECT_FALSE(ours.contains(s)) << "tmux holds the daemon's " << s;

  // With the daemon gone, its clients see the end and its port is free.
  d->kill9();
  EXPECT_TRUE(c.closed(5s));
  d = std::make_unique<Daemon>(server, state, std::vector<std::string>{"--ws-addr", "127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(d->ready()) << d->output();
  EXPECT_EQ(d->ws_port(), port);
}

// ---------------------------------------------------------------- exhaustion

// The numbers of the process's open descriptors.
std::set<int> fd_numbers(pid_t pid) {
  std::set<int> used;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    used.insert(std::atoi(it->path().filename().c_str()));
  return used;
}

std::size_t open_fds(pid_t pid) { return fd_numbers(pid).size(); }

// The lowest descriptor number not among `used`.
int lowest_free_fd(const std::set<int>& used) {
  int fd = 0;
  while (used.contains(fd)) ++fd;
  return fd;
}

// A plain TCP connection that never says anything.
struct SilentTcp {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit SilentTcp(std::uint16_t port) {
    const sockaddr_in addr = loopback(port);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  ~SilentTcp() { ::close(fd); }
};

TEST(FaultDaemon, DescriptorExhaustionEndsWithTheServersStillAccepting) {
  TmuxTestServer server;
  Daemon d(server, server.dir() / "state", {"--nofile", "128:512"});
  ASSERT_TRUE(d.ready()) << d.output();
  // The soft limit goes up to the hard one at start.
  EXPECT_EQ(nofile_limit(d.pid()), "512 512");

  {
    // Far more connections than descriptors, on both servers.
    std::vector<std::unique_ptr<UnixClient>> unix_clients;
    std::vector<std::unique_ptr<SilentTcp>> tcp_clients;
    for (int i = 0; i < 600; ++i) {
      unix_clients.push_back(std::make_unique<UnixClient>(d.socket()));
      tcp_clients.push_back(std::make_unique<SilentTcp>(d.ws_port()));
    }
    // Those beyond the daemon's bound are told so, and closed.
    int refused = 0;
    for (auto& c : unix_clients)
      if (auto line = c->line(50ms); line && line->find(R"("code":"busy")") != std::string::npos) ++refused;
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(d.alive());
  }
  EXPECT_TRUE(eventually([&] { return pings(d.socket()); }, 20s)) << d.output();
  WsClient ws(d.ws_port());
  EXPECT_TRUE(ws.ok() && ws.read_type("tree")) << ws.error();

  // Below the bound but out of descriptors all the same: the servers wait
  // for descriptors to come back instead of stopping.
  const rlim_t used = open_fds(d.pid());
  rlimit tight{used + 2, 512};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  {
    std::vector<std::unique_ptr<UnixClient>> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<UnixClient>(d.socket()));
    std::vector<std::unique_ptr<SilentTcp>> tcp_clients;
    for (int i = 0; i < 20; ++i) tcp_clients.push_back(std::make_unique<SilentTcp>(d.ws_port()));
    std::this_thread::sleep_for(1s);
  }
  rlimit wide{512, 512};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &wide, nullptr), 0);
  EXPECT_TRUE(eventually([&] { return pings(d.socket()); }, 20s)) << d.output();
  WsClient again(d.ws_port());
  EXPECT_TRUE(again.ok() && again.read_type("tree")) << again.error();
  // The log reaches us through a pipe, maybe after the answers.
  for (const char* line : {"unix socket refuses connections: too many open",
                           "cannot accept connections for now, retrying: Too many open files",
                           "accepts connections again"})
    EXPECT_TRUE(eventually([&] { return d.output().find(line) != std::string::npos; })) << line << "\n" << d.output();
  EXPECT_EQ(d.output().find("server stopped"), std::string::npos) << d.output();
}

// The process ids of the children of `pid`.
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (pid_t c; in >> c;) out.insert(c);
  }
  return out;
}

// Whether every thread of `pid` is stopped.
bool all_stopped(pid_t pid) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'T' && stat[close + 2] != 't'))
      return false;
  }
  return !ec;
}

// The daemon held still (SIGSTOP) where it holds no descriptor but those it
// keeps: none of its passes is under way (a probe runs `ps`, whose pipes
// and process descriptor the daemon holds until it has reaped it, so while
// it runs the daemon has a child other than its tmux control client), and
// its descriptors are those of a look a moment before. From there a limit
// decides how many it can open: none it holds will close and give it more.
// It goes on when told, or when this goes.
class HeldAtRest {
 public:
  explicit HeldAtRest(pid_t pid) : pid_(pid) {}
  ~HeldAtRest() { go(); }
  HeldAtRest(const HeldAtRest&) = delete;
  HeldAtRest& operator=(const HeldAtRest&) = delete;

  // Holds the daemon still at rest, looking again until `limit`; the
  // numbers of its descriptors then, or nothing (and it goes on).
  std::optional<std::set<int>> hold(std::chrono::milliseconds limit) {
    std::optional<std::set<int>> before;
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      ::kill(pid_, SIGSTOP);
      stopped_ = true;
      if (!eventually([&] { return all_stopped(pid_); }, 5s)) break;
      const auto fds = fd_numbers(pid_);
      if (before == fds && only_its_control_client()) return fds;
      before = only_its_control_client() ? std::optional(fds) : std::nullopt;
      go();
      std::this_thread::sleep_for(200ms);
    }
    go();
    return std::nullopt;
  }

  void go() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  bool only_its_control_client() const {
    for (pid_t c : children_of(pid_)) {
      std::ifstream in("/proc/" + std::to_string(c) + "/cmdline");
      std::string arg;
      bool control = false;
      while (std::getline(in, arg, '\0')) control |= arg == "-C";
      if (!control) return false;
    }
    return true;
  }

  pid_t pid_;
  bool stopped_ = false;
};

// A WebSocket upgrade sent on a new connection to the port, from this
// process; the connection, or -1.
int send_upgrade(std::uint16_t port) {
  const sockaddr_in addr = loopback(port);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::write(s, kUpgrade.data(), kUpgrade.size()) != static_cast<ssize_t>(kUpgrade.size())) {
    ::close(s);
    return -1;
  }
  return s;
}

// The first line the daemon answers on the connection (within 30 s); it is closed.
std::string status_line(int s) {
  timeval limit{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buf[512];
  for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::read(s, buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return answer.substr(0, answer.find("\r\n"));
}

// With room for the accepted connection and no descriptor more, the owner
// of the peer cannot be looked up (that takes a socket of its own): the
// peer is refused for now, without being called another user. The room is
// set while the daemon is held at rest and the connection is made before
// it goes on, so it has that room and no more when it takes the connection,
// whatever it does meanwhile: a descriptor of its own it opens first takes
// the room, and the connection waits until that is closed again.
TEST(FaultDaemon, APeerWhoseOwnerCannotBeLookedUpIsNotCalledAnotherUser) {
  TmuxTestServer server;
  Daemon d(server, server.dir() / "state");
  ASSERT_TRUE(d.ready()) << d.output();
  rlimit before{};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  HeldAtRest held(d.pid());
  const auto fds = held.hold(60s);
  ASSERT_TRUE(fds) << "the daemon was never at rest\n" << d.output();
  rlimit tight{static_cast<rlim_t>(lowest_free_fd(*fds) + 1), before.rlim_max};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  const int peer = send_upgrade(d.ws_port());
  held.go();
  ASSERT_GE(peer, 0) << std::strerror(errno);
  const std::string status = status_line(peer);
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(eventually([&] {
    return d.output().find("refused a websocket connection whose user could not be checked") != std::string::npos;
  })) << d.output();
  EXPECT_EQ(d.output().find("of another user"), std::string::npos) << d.output();
  WsClient ws(d.ws_port());
  EXPECT_TRUE(ws.ok() && ws.read_type("tree")) << ws.error();
}

// ---------------------------------------------------------------- memory

// Unfinished request lines on many connections at once: what the daemon
// holds for them is bounded in total, not only per line.
TEST(FaultDaemon, UnfinishedLinesOnManyConnectionsCostBoundedMemory) {
  TmuxTestServer server;
  Daemon d(server, server.dir() / "state");
  ASSERT_TRUE(d.ready()) << d.output();
  const std::size_t before = d.rss();
  constexpr int kConns = 30;
  const std::string chunk(1 << 20, 'x');
  std::vector<std::unique_ptr<UnixClient>> clients;
  for (int i = 0; i < kConns; ++i) clients.push_back(std::make_unique<UnixClient>(d.socket()));
  std::vector<std::thread> writers;
  for (auto& c : clients)
    writers.emplace_back([&c, &chunk] {
      for (int k = 0; k < 15; ++k) c->send(chunk);  // 15 MiB, no line feed
    });
  // The daemon either takes a line in or refuses it and closes the
  // connection, which ends that writer too.
  for (auto& t : writers) t.join();
  const std::size_t peak = d.rss();
  int refused = 0;
  for (auto& c : clients)
    if (auto line = c->line(200ms); line && line->find(R"("code":"busy")") != std::string::npos) ++refused;
  clients.clear();
  EXPECT_GT(refused, 0);
  if (kMemoryIsMeasurable) {
    EXPECT_LT(peak, before + (160u << 20)) << "rss before " << before << ", with the lines " << peak;
  }
  EXPECT_TRUE(pings(d.socket()));
}

// ---------------------------------------------------------------- failed saves

std::vector<std::string> notification_bodies(tarn_test::InProcessDaemon& d) {
  return d.rt().block_on([&]() -> tarn_core::async::Task<std::vector<std::string>> {
    auto tree = co_await d.inner().session.lock();
    std::vector<std::string> out;
    for (const auto& n : tree->notifications) out.push_back(n.body.value_or(""));
    co_return out;
  }());
}

std::size_t count_containing(const std::vector<std::string>& texts, const std::string& part) {
  return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// A save that cannot be made is not a success: each failure is an error in
// the log, the temporary file goes, the daemon tries again by itself, and
// the user hears once that saving fails and once that it works again.
TEST(FaultDaemon, FailedSavesAreRetriedAndShownOncePerStreak) {
  tarn_test::InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  const auto path = d.state_dir() / "state.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(path); }));  // the start-up save
  std::this_thread::sleep_for(300ms);
  fs::remove(path);
  fs::create_directory(path);  // every rename onto it fails
  d.inner().mark_dirty();
  auto failed = d.log().wait_for("Is a directory");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("[error]"), std::string::npos) << *failed;
  // Again, without any further change.
  EXPECT_TRUE(eventually([&] { return d.log().count("Is a directory") >= 2; }, 15s));
  EXPECT_FALSE(fs::exists(d.state_dir() / "state.json.tmp"));
  EXPECT_EQ(count_containing(notification_bodies(d), "Saving failed"), 1u);

  fs::remove(path);
  EXPECT_TRUE(eventually([&] { return fs::is_regular_file(path); }, 30s)) << "never saved again";
  EXPECT_TRUE(eventually([&] { return count_containing(notification_bodies(d), "Saving works again") == 1; }));
  EXPECT_EQ(count_containing(notification_bodies(d), "Saving failed"), 1u);
}

// A disk that fills up in the middle of a save: the partial temporary file
// is removed, not left to keep the disk full.
TEST(FaultDaemon, AWriteThatFailsHalfwayLeavesNoTemporaryFile) {
  tarn_test::InProcessDaemon d;
  ASSERT_TRUE(d.ok());
  const auto path = d.state_dir() / "state.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
  std::this_thread::sleep_for(300ms);
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny{16, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  d.inner().mark_dirty();
  EXPECT_TRUE(d.log().wait_for("File too large"));
  EXPECT_FALSE(fs::exists(d.state_dir() / "state.json.tmp"));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  // Tried again by itself: a new file takes the name.
  EXPECT_TRUE(eventually(
      [&] {
        struct stat now{};
        return ::stat(path.c_str(), &now) == 0 && now.st_ino != before.st_ino && now.st_size > 16;
      },
      30s));
}

// ---------------------------------------------------------------- tmux dies

TEST(FaultDaemon, TmuxKillServerUnderLoadRecreatesTerminalsAndAnswersEveryRequest) {
  TmuxTestServer server;
  const auto state = server.dir() / "state";
  std::vector<std::string> surfaces;
  {
    // Each terminal shows a mark, and a clean stop keeps it as scrollback.
    Daemon d(server, state);
    ASSERT_TRUE(d.ready()) << d.output();
    for (int i = 0; i < 3; ++i) {
      auto r = call(d.socket(), "workspace.new", {{"name", "t" + std::to_string(i)}});
      ASSERT_TRUE(r && r->contains("result")) << (r ? r->dump() : "no reply");
      surfaces.push_back((*r)["result"]["surface"]);
    }
    for (const auto& [sid, pane] : panes_by_surface(server)) {
      server.tmux({"send-keys", "-t", pane, "-l", "echo MARK-" + sid.substr(sid.find(':') + 1) + "-$((40+2))"});
      server.tmux({"send-keys", "-t", pane, "Enter"});
    }
    for (const auto& s : surfaces) {
      const auto mark = "MARK-" + s.substr(s.find(':') + 1) + "-42";
      ASSERT_TRUE(eventually([&] {
        const auto panes = panes_by_surface(server);
        const auto it = panes.find(s);
        return it != panes.end() && server.tmux({"capture-pane", "-p", "-t", it->second}).find(mark) != std::string::npos;
      }));
    }
    ::kill(d.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return !d.alive(); }, 20s));
  }

  Daemon d(server, state);
  ASSERT_TRUE(d.ready()) << d.output();
  std::atomic<bool> stop{false};
  std::atomic<int> unanswered{0}, answered{0}, errors{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 3; ++i) {
    load.emplace_back([&, i] {
      UnixClient c(d.socket());
      std::uint64_t id = 0;
      while (!stop) {
        // Requests that reach tmux and requests that only read the tree.
        std::string batch = request(id + 1, i == 0 ? "workspace.new" : "pane.list");
        batch += request(id + 2, "workspace.list");
        batch += request(id + 3, "system.ping");
        id += 3;
        c.send(batch);
        for (int k = 0; k < 3; ++k) {
          auto line = c.line(20s);
          if (!line) {
            ++unanswered;
            return;
          }
          ++answered;
          if (json::parse(*line).contains("error")) ++errors;
        }
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  server.tmux({"kill-server"});
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(unanswered, 0) << "a request hung";
  EXPECT_GT(answered, 0);

  // Every terminal comes back, showing what it showed before.
  for (const auto& s : surfaces) {
    const auto mark = "MARK-" + s.substr(s.find(':') + 1) + "-42";
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
          const auto panes = panes_by_surface(server);
          const auto it = panes.find(s);
          if (it == panes.end()) return false;
          text = server.tmux({"capture-pane", "-p", "-J", "-t", it->second, "-S", "-200"});
          return text.find(mark) != std::string::npos;
        },
        30s))
        << s << ":\n"
        << text << "\n"
        << d.output();
  }
  EXPECT_TRUE(pings(d.socket()));
}

// ---------------------------------------------------------------- slow reader

// Output frames of the surface until `text` shows up, or the limit passes.
// A client that falls behind is resynchronised with a snapshot in place of
// the frames it missed: `text` on the screen it repaints counts too.
bool read_output_until(WsClient& ws, const std::string& surface, const std::string& text,
                       std::chrono::milliseconds limit) {
  std::string tail;
  auto m = ws.read_until(
      [&](const WsClient::Msg& m) {
        if (m.text) {
          const json msg = m.json();
          if (msg.value("type", "") != "term_snapshot" || msg.value("surface", "") != surface) return false;
          tail.clear();
          return msg.value("data", "").find(text) != std::string::npos;
        }
        auto f = tarn_proto::frame::decode(m.data);
        if (!f) return false;
        auto* out = std::get_if<tarn_proto::frame::TermOutput>(&*f);
        if (!out || out->surface != surface) return false;
        tail += out->data;
        if (tail.find(text) != std::string::npos) return true;
        if (tail.size() > 4096) tail.erase(0, tail.size() - 64);
        return false;
      },
      limit);
  ws.skipped.clear();
  return m.has_value();
}

TEST(FaultDaemon, ASubscriberThatStopsReadingCostsBoundedMemoryAndIsResynchronised) {
  TmuxTestServer server;
  const auto state = server.dir() / "state";
  Daemon d(server, state);
  ASSERT_TRUE(d.ready()) << d.output();
  const auto go = server.dir() / "go";
  constexpr std::size_t kFlood = 64u << 20;
  const std::string command = "sh -c 'while [ ! -e " + go.string() + " ]; do sleep 0.05; done; yes " +
                              "tarn-flood-0123456789abcdefghijklmnopqrstuvwxyz | head -c " + std::to_string(kFlood) +
                              "; echo FLOOD-\"\"END; exec sleep 600'";
  auto r = call(d.socket(), "workspace.new", {{"name", "flood"}, {"command", command}});
  ASSERT_TRUE(r && r->contains("result")) << (r ? r->dump() : "no reply");
  const std::string surface = (*r)["result"]["surface"];

  auto subscribe = [&](WsClient& ws) {
    ASSERT_TRUE(ws.ok()) << ws.error();
    ASSERT_TRUE(ws.read_type("tree"));
    ws.send(json{{"type", "subscribe"}, {"surface", surface}});
    ASSERT_TRUE(ws.read_type("term_snapshot")) << ws.error();
  };
  WsClient slow(d.ws_port()), fast(d.ws_port());
  subscribe(slow);
  subscribe(fast);
  const std::size_t before = d.rss();

  std::atomic<bool> fast_done{false};
  bool fast_saw_end = false;
  std::thread reader([&] {
    fast_saw_end = read_output_until(fast, surface, "FLOOD-END", 90s);
    fast_done = true;
  });
  std::ofstream(go) << "go";
  std::size_t peak = before;
  int slow_pings = 0;
  auto last_ping = Clock::now();
  while (!fast_done) {
    peak = std::max(peak, d.rss());
    if (Clock::now() - last_ping > 300ms) {
      // The control socket stays responsive while the flood runs.
      EXPECT_TRUE(pings(d.socket()));
      ++slow_pings;
      last_ping = Clock::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  reader.join();
  EXPECT_TRUE(fast_saw_end) << fast.error();
  if (kMemoryIsMeasurable) {
    EXPECT_LT(peak - before, kFlood / 2) << "rss before " << before << ", peak " << peak;
  }
  std::printf("daemon RSS %zu KiB before the flood, %zu KiB at its peak\n", before / 1024, peak / 1024);

  // Reading again, the slow client is brought back with a fresh snapshot.
  auto snap = slow.read_type("term_snapshot", 60s);
  EXPECT_TRUE(snap) << slow.error();
  slow.skipped.clear();
  EXPECT_TRUE(d.alive());
}

// ---------------------------------------------------------------- many clients

TEST(FaultDaemon, ManyClientsAtOnceAreAllAnsweredInOrder) {
  TmuxTestServer server;
  const auto state = server.dir() / "state";
  Daemon d(server, state);
  ASSERT_TRUE(d.ready()) << d.output();
  constexpr int kUnix = 100, kWs = 50, kPerConn = 10;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> unix_ok{0}, ws_ok{0};
  std::vector<std::thread> threads;
  auto wait_go = [&] {
    ++ready;
    while (!go) std::this_thread::sleep_for(1ms);
  };
  for (int i = 0; i < kUnix; ++i) {
    threads.emplace_back([&, i] {
      UnixClient c(d.socket());
      wait_go();
      if (!c.ok()) return;
      std::string batch;
      const char* methods[] = {"system.ping", "workspace.list", "system.tree"};
      for (int k = 1; k <= kPerConn; ++k) batch += request(i * 1000 + k, methods[k % 3]);
      c.send(batch);
      for (int k = 1; k <= kPerConn; ++k) {
        auto line = c.line(30s);
        if (!line) return;
        auto reply = json::parse(*line);
        if (reply["id"] != i * 1000 + k || !reply.contains("result")) return;
      }
      ++unix_ok;
    });
  }
  for (int i = 0; i < kWs; ++i) {
    threads.emplace_back([&, i] {
      WsClient ws(d.ws_port());
      auto tree = ws.read_type("tree", 30s);
      wait_go();
      if (!tree) return;
      for (int k = 1; k <= kPerConn; ++k)
        ws.send(json{{"type", "rpc"}, {"request", {{"id", i * 1000 + k}, {"method", "system.ping"}}}});
      // Each answer carries its request's id; the order of answers is free.
      std::set<int> answered;
      for (int k = 1; k <= kPerConn; ++k) {
        auto m = ws.read_type("rpc_result", 30s);
        if (!m) return;
        const int id = m->json()["response"]["id"];
        if (id <= i * 1000 || id > i * 1000 + kPerConn || !answered.insert(id).second) return;
      }
      ++ws_ok;
    });
  }
  eventually([&] { return ready == kUnix + kWs; }, 60s);
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(unix_ok, kUnix);
  EXPECT_EQ(ws_ok, kWs);
  EXPECT_TRUE(pings(d.socket()));
}

// ---------------------------------------------------------------- hostile input

TEST(FaultDaemon, HostileInputOnTheControlSocket) {
  TmuxTestServer server;
  const auto state = server.dir() / "state";
  Daemon d(server, state);
  ASSERT_TRUE(d.ready()) << d.output();
  std::mt19937 rng(14);

  {
    // A line that never ends is refused with a reason, not buffered forever.
    UnixClient c(d.socket());
    std::string chunk(1 << 20, 'x');
    const std::size_t before = d.rss();
    for (int i = 0; i < 20; ++i) c.send(chunk);
    auto reply = c.line(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              R"({"id":0,"error":{"code":"invalid_params","message":"request line too long: more than 16777216 bytes"}})");
    EXPECT_TRUE(c.closed());
    if (kMemoryIsMeasurable) {
      EXPECT_LT(d.rss(), before + (64u << 20));
    }
  }
  {
    // Deep nesting is an error reply, and the connection goes on.
    UnixClient c(d.socket());
    c.send(std::string(100000, '[') + "\n" + std::string(100000, '{') + "\n" + request(5, "system.ping"));
    for (int i = 0; i < 2; ++i) {
      auto reply = c.line();
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->starts_with(R"({"id":0,"error":{"code":"invalid_params")")) << *reply;
    }
    EXPECT_EQ(c.line(), R"({"id":5,"result":{"pong":true}})");
  }
  {
    // Not UTF-8: answered, saying where, and the connection goes on.
    UnixClient c(d.socket());
    c.send("{\"id\":1,\"method\":\"\xc3\x28\"}\n" + request(6, "system.ping"));
    EXPECT_EQ(c.line(),
              R"({"id":0,"error":{"code":"invalid_params","message":"bad request: not UTF-8 at byte offset 18"}})");
    EXPECT_EQ(c.line(), R"({"id":6,"result":{"pong":true}})");
  }
  for (int round = 0; round < 20; ++round) {
    // Random bytes: every reply is a well-formed line, until the daemon
    // closes the connection or answers the ping at the end.
    UnixClient c(d.socket());
    std::string junk(1 + rng() % 8192, '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng());
    c.send(junk + "\n" + request(77, "system.ping"));
    c.close_sending();
    while (auto line = c.line()) {
      auto reply = json::parse(*line, nullptr, false);
      ASSERT_FALSE(reply.is_discarded()) << *line;
      ASSERT_TRUE(reply.contains("id"));
    }
  }
  EXPECT_TRUE(pings(d.socket()));
  EXPECT_TRUE(d.alive());
}

TEST(FaultDaemon, HostileInputOnTheWebSocket) {
  TmuxTestServer server;
  const auto state = server.dir() / "state";
  Daemon d(server, state);
  ASSERT_TRUE(d.ready()) << d.output();
  std::mt19937 rng(1414);
  auto answers = [&] {
    WsClient ws(d.ws_port());
    if (!ws.ok() || !ws.read_type("tree")) return false;
    ws.send(json{{"type", "rpc"}, {"request", {{"id", 3}, {"method", "system.ping"}}}});
    auto m = ws.read_type("rpc_result");
    return m && m->json()["response"]["result"]["pong"] == true;
  };

  // Random bytes in place of a handshake.
  for (int i = 0; i < 10; ++i) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), d.ws_port()}, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string junk(1 + rng() % 8192, '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng());
    if (i % 2) junk = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n" + junk;
    boost::asio::write(s, boost::asio::buffer(junk), ec);
    s.close(ec);
  }
  // A page on the web may not connect.
  for (const char* origin : {"https://evil.example", "http://localhost.evil.example", "null"}) {
    WsClient web(d.ws_port(), std::string(origin));
    EXPECT_FALSE(web.ok() && web.read(2s)) << origin;
  }
  {
    // Deep JSON, invalid UTF-8 and random binary messages from a connected client.
    WsClient ws(d.ws_port());
    ASSERT_TRUE(ws.read_type("tree"));
    ws.send(std::string(100000, '['));
    ws.send(json{{"type", "rpc"}, {"request", {{"id", 1}, {"method", std::string(1 << 16, 'm')}}}});
    for (int i = 0; i < 20; ++i) {
      std::string junk(1 + rng() % 4096, '\0');
      for (auto& ch : junk) ch = static_cast<char>(rng());
      ws.send_binary(junk);
    }
    ws.send(json{{"type", "rpc"}, {"request", {{"id", 2}, {"method", "system.ping"}}}});
    auto m = ws.read_until([](const WsClient::Msg& m) {
      return m.text && m.json()["type"] == "rpc_result" && m.json()["response"]["id"] == 2;
    });
    EXPECT_TRUE(m) << ws.error();
    ws.send(std::string("{\"type\":\"rpc\",\"x\":\"\xff\xfe\"}"));
  }
  EXPECT_TRUE(answers());
  EXPECT_TRUE(pings(d.socket()));
  EXPECT_TRUE(d.alive());
}

}  // namespace
