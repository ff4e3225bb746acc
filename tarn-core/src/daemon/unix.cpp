// The control socket: one JSON request per line, one reply line each, in order.

#include "daemon/internal.hpp"
#include "daemon/net.hpp"
#include "daemon/inner.hpp"
#include "daemon/socket_plan.hpp"
#include "tarn_core/process/identity.hpp"
#include "tarn_core/rpc/rpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tarn_core::daemon {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using tarn_proto::Error;
using tarn_proto::Result;
using tarn_proto::fail;

namespace {

using tarn_core::async::as_tuple;

// The longest request line a connection may send: room for any paste a
// person makes, while a peer that never sends a line feed cannot make the
// daemon buffer without end.
constexpr std::size_t kMaxRequestLine = 16 * 1024 * 1024;
// The most that unfinished lines of all connections together may hold:
// one long paste fits several times, thirty connections each holding most
// of a long line do not.
constexpr std::size_t kMaxPendingTotal = 64 * 1024 * 1024;

// Bytes of unfinished request lines held across the server's connections.
class LineBudget {
 public:
  // Takes `more` bytes; false, taking nothing, when the total would pass the bound.
  bool take(std::size_t more) {
    std::size_t now = used_.load(std::memory_order_relaxed);
    do {
      if (more > kMaxPendingTotal - now) return false;
    } while (!used_.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> used_{0};
};

// What one connection holds of the budget, given back when it ends.
class BudgetShare {
 public:
  explicit BudgetShare(std::shared_ptr<LineBudget> b) : budget_(std::move(b)) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { budget_->give(held_); }
  // Holds exactly `n` bytes; false when the budget cannot grow to it.
  bool hold(std::size_t n) {
    if (n > held_) {
      if (!budget_->take(n - held_)) return false;
    } else {
      budget_->give(held_ - n);
    }
    held_ = n;
    return true;
  }

 private:
  std::shared_ptr<LineBudget> budget_;
  std::size_t held_ = 0;
};

// Binds a listening socket that is 0600 from the moment its file exists.
Result<int> bind_private_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return fail("path too long for a unix socket address");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // The socket file takes the socket's own mode at bind, so nobody else can
  // connect in the moment before a chmod would run.
  ::fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return fail(err);
  }
  return fd;
}

// The peer closed its end, or the connection broke. An end of input alone
// is not that: a peer that only shut its sending side still reads answers.
bool peer_hung_up(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Ends once the peer is gone for good (`gone` is then set), or when
// cancelled. Reads nothing: a request sent ahead stays where it is.
async::Task<void> watch_for_hang_up(stream_protocol::socket& socket, bool& gone) {
  // Completes at once on what is there already (a request sent ahead, an
  // end of input, a broken connection), else on the first that comes.
  char byte = 0;
  auto [ec, n] = co_await socket.async_receive(asio::buffer(&byte, 1), stream_protocol::socket::message_peek, as_tuple);
  if (ec == asio::error::operation_aborted) co_return;
  if (ec && ec != asio::error::eof) {
    gone = true;
    co_return;
  }
  // Bytes sent ahead, or a peer that shut only its sending side: the
  // hang-up itself (EPOLLHUP, which also ends a wait for an error) is what
  // to wait for now.
  for (;;) {
    if (peer_hung_up(socket.native_handle())) {
      gone = true;
      co_return;
    }
    auto [wec] = co_await socket.async_wait(stream_protocol::socket::wait_error, as_tuple);
    if (wec == asio::error::operation_aborted) co_return;
    if (wec) {
      gone = true;
      co_return;
    }
  }
}

async::Task<Result<void>> handle_unix_conn(std::shared_ptr<Inner> inner, stream_protocol::socket socket,
                                          std::shared_ptr<LineBudget> budget) {
  tarn_proto::rpc::LineBuffer lines;
  BudgetShare share(std::move(budget));
  char buf[8192];
  bool eof = false;
  for (;;) {
    auto line = lines.next();
    if (!line) {
      if (lines.pending() > kMaxRequestLine) {
        const auto reply = tarn_proto::RpcResponse::failure(
            0, tarn_proto::RpcErrorCode::InvalidParams,
            fmt::format("request line too long: more than {} bytes", kMaxRequestLine));
        auto out = tarn_proto::rpc::reply_line(reply);
        co_await asio::async_write(socket, asio::buffer(out), as_tuple);
        co_return fail("request line too long");
      }
      if (!share.hold(lines.pending())) {
        const auto reply = tarn_proto::RpcResponse::failure(
            0, tarn_proto::RpcErrorCode::Busy,
            fmt::format("too many unfinished requests: more than {} bytes on all connections", kMaxPendingTotal));
        auto out = tarn_proto::rpc::reply_line(reply);
        co_await asio::async_write(socket, asio::buffer(out), as_tuple);
        co_return fail("too many unfinished requests");
      }
      if (eof) {
        if (lines.pending() == 0) co_return Result<void>();
        lines.append("\n");  // a last line without its line feed
        continue;
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple);
      if (ec == asio::error::eof) {
        eof = true;
      } else if (ec) {
        co_return fail(ec.message());
      }
      lines.append(std::string_view(buf, n));
      continue;
    }
    auto action = tarn_proto::rpc::read_request_line(*line);
    line.reset();  // parsed: while a paste is typed, its request alone holds its text
    using Kind = tarn_proto::rpc::LineAction::Kind;
    if (action.kind == Kind::Skip) continue;
    tarn_proto::RpcResponse reply;
    if (action.kind == Kind::Reply) {
      reply = std::move(action.reply);
    } else if (!ends_with_its_client(action.request.method)) {
      reply = co_await rpc::dispatch(inner, action.request);
    } else {
      // A request whose caller has gone is stopped where it waits: typing
      // ends between two keys, a wait ends, and the connection goes.
      std::optional<tarn_proto::RpcResponse> answered;
      bool gone = false;
      co_await async::first_of(dispatch_into(inner, action.request, answered), watch_for_hang_up(socket, gone));
      if (!answered) co_return fail("the client went away during its request");
      reply = std::move(*answered);
    }
    auto out = tarn_proto::rpc::reply_line(reply);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), as_tuple);
    if (wec) co_return fail(wec.message());
  }
}

async::Task<void> unix_conn_task(std::shared_ptr<Inner> inner, stream_protocol::socket socket,
                                 ConnectionSlots::Slot slot, std::shared_ptr<LineBudget> budget) {
  (void)slot;  // held until the connection ends
  auto r = co_await handle_unix_conn(std::move(inner), std::move(socket), std::move(budget));
  if (!r) spdlog::debug("unix conn ended: {}", r.error().message());
}

// The answer for a peer that is not the daemon's own user, its refusal
// logged; nothing for one that is.
std::optional<tarn_proto::RpcResponse> refuse_foreign_peer(int fd, RefusalLog& refusals) {
  auto peer = unix_peer(fd);
  const Result<uid_t> owner = peer ? Result<uid_t>(peer->uid) : Result<uid_t>(fail(peer.error()));
  auto refusal = refuse_peer(owner, ::geteuid());
  if (!refusal) return std::nullopt;
  refusals.refused("control socket connection", *refusal, peer ? fmt::format("pid {}", peer->pid) : "unknown");
  return tarn_proto::RpcResponse::failure(
      0, refusal->unchecked ? tarn_proto::RpcErrorCode::Busy : tarn_proto::RpcErrorCode::Unsupported,
      std::string(refusal->told()));
}

// Starts that bind in one directory take turns, from the look at the path
// to the bind: two daemons started at once on one path cannot both find it
// free (or stale) and both bind there, the second unlinking the first's
// socket. The directory itself is locked, so nothing is left behind; a
// turn is the moments of one look and one bind. A lock that cannot be had
// (a file system without them, a directory this user cannot read, someone
// holding it for longer than any start does) leaves the start unguarded
// against a second start at the same moment, not against a running daemon.
class BindTurn {
 public:
  explicit BindTurn(const std::filesystem::path& dir) {
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        spdlog::warn("binding the control socket in {} without a turn: {}", dir.string(), std::strerror(errno));
        ::close(std::exchange(fd_, -1));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~BindTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  BindTurn(const BindTurn&) = delete;
  BindTurn& operator=(const BindTurn&) = delete;

 private:
  int fd_ = -1;
};

// Whether a process listens at the socket `p`.
void ask_socket(const std::string& p, SocketLook& look) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    look.answer = SocketLook::Answer::unknown;
    look.reason = std::strerror(errno);
    return;
  }
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  const int err = rc == 0 ? 0 : errno;
  if (rc == 0) {
    // The peer of a connection to a listening socket is the process that
    // listened. One that is gone (a daemon killed while a child it had
    // just forked still held its descriptors) answers nobody: its socket
    // goes when that child execs, and is stale already.
    auto peer = unix_peer(fd);
    look.answer = SocketLook::Answer::listens;
    look.pid = peer ? peer->pid : 0;
    if (peer && peer->pid > 0 &&
        process::presence(process::Identity{peer->pid, std::nullopt}) == process::Presence::gone)
      look.answer = SocketLook::Answer::nobody;
  } else if (err == ECONNREFUSED) {
    look.answer = SocketLook::Answer::nobody;
  } else if (err == EAGAIN) {
    look.answer = SocketLook::Answer::listens;  // its queue of connections is full
  } else if (err == ENOENT) {
    look.kind = SocketLook::Kind::nothing;  // gone since
  } else {
    look.answer = SocketLook::Answer::unknown;
    look.reason = std::strerror(err);
  }
  ::close(fd);
}

SocketLook::Kind kind_of(mode_t mode) {
  if (S_ISSOCK(mode)) return SocketLook::Kind::socket;
  if (S_ISREG(mode)) return SocketLook::Kind::regular_file;
  if (S_ISDIR(mode)) return SocketLook::Kind::directory;
  return SocketLook::Kind::special;
}

}  // namespace

static_assert(kSocketPathMax + 1 == sizeof(sockaddr_un::sun_path));

SocketLook look_at_socket_path(const std::filesystem::path& path) {
  SocketLook look;
  const std::string p = path.string();
  look.length = p.size();
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    look.folder = err == ENOENT    ? SocketLook::Folder::missing
                  : err == ENOTDIR ? SocketLook::Folder::not_a_folder
                                   : SocketLook::Folder::unknown;
    look.reason = std::strerror(err);
    return look;
  }
  if (!S_ISDIR(st.st_mode)) {
    look.folder = SocketLook::Folder::not_a_folder;
    return look;
  }
  // No socket address holds the path: nothing listens there.
  if (look.length > kSocketPathMax) return look;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      look.kind = SocketLook::Kind::unknown;
      look.reason = std::strerror(errno);
    }
    return look;
  }
  if (S_ISLNK(st.st_mode)) {
    look.link = true;
    std::error_code ec;
    look.link_to = std::filesystem::read_symlink(path, ec).string();
    if (::stat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        look.kind = SocketLook::Kind::unknown;
        look.reason = std::strerror(errno);
      }
      return look;
    }
  }
  look.kind = kind_of(st.st_mode);
  if (look.kind == SocketLook::Kind::socket) ask_socket(p, look);
  return look;
}

Result<void> ControlSocket::check(const std::filesystem::path& path, bool folder_made) {
  const SocketPlan plan = plan_socket(path, look_at_socket_path(path), folder_made);
  if (plan.step == SocketPlan::Step::refuse) return fail(plan.refusal);
  return {};
}

Result<ControlSocket> ControlSocket::bind(const std::filesystem::path& path) {
  ControlSocket out(path);
  BindTurn turn(path.parent_path());
  const SocketPlan plan = plan_socket(path, look_at_socket_path(path), false);
  switch (plan.step) {
    case SocketPlan::Step::refuse:
      return fail(plan.refusal);
    case SocketPlan::Step::replace:
      ::unlink(path.c_str());
      break;
    case SocketPlan::Step::bind:
      break;
  }
  auto fd = bind_private_socket(path);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("binding unix socket {}", path.string())));
  out.fd_ = *fd;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) out.file_ = SocketFile{st.st_dev, st.st_ino};
  return out;
}

ControlSocket::ControlSocket(ControlSocket&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), file_(std::exchange(o.file_, std::nullopt)) {}

ControlSocket::~ControlSocket() {
  if (fd_ >= 0) ::close(fd_);
  if (file_) remove_socket_file(path_, *file_);
}

async::Task<Error> serve_unix(std::shared_ptr<Inner> inner, ControlSocket socket) {
  const auto path = inner->config.socket_path();
  auto ex = co_await asio::this_coro::executor;
  stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  const int fd = socket.take_fd();
  acceptor.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Error(ec.message()).context(fmt::format("binding unix socket {}", path.string()));
  }
  spdlog::info("unix socket listening {}", kv("path", path.string()));
  AcceptPauses pauses("unix socket");
  ConnectionSlots slots(connection_limit());
  auto budget = std::make_shared<LineBudget>();
  RefusalLog refusals;
  bool refusing = false;
  for (;;) {
    auto conn = co_await accept_connection(acceptor, pauses);
    if (!conn) co_return std::move(conn.error());
    // The socket file's mode is not the guard: a chmod, a umask or a
    // shared --socket path opens it to others.
    if (auto refusal = refuse_foreign_peer(*conn, refusals)) {
      refuse_connection(*conn, tarn_proto::rpc::reply_line(*refusal));
      continue;
    }
    auto slot = slots.take();
    if (!slot) {
      if (!refusing) spdlog::warn("unix socket refuses connections: too many open {}", kv("limit", slots.limit()));
      refusing = true;
      const auto reply = tarn_proto::RpcResponse::failure(
          0, tarn_proto::RpcErrorCode::Busy,
          fmt::format("too many connections: the daemon serves at most {} at once", slots.limit()));
      refuse_connection(*conn, tarn_proto::rpc::reply_line(reply));
      continue;
    }
    refusing = false;
    stream_protocol::socket conn_socket(ex);
    conn_socket.assign(stream_protocol(), *conn, ec);
    if (ec) {
      ::close(*conn);
      continue;
    }
    async::spawn(ex, unix_conn_task(inner, std::move(conn_socket), std::move(*slot), budget), "unix conn");
  }
}

void remove_socket_file(const std::filesystem::path& path, const SocketFile& made) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != made.dev || st.st_ino != made.ino)
    return;
  ::unlink(path.c_str());
}

void remove_socket_file(Inner& inner) {
  if (const auto made = inner.socket_file.get()) remove_socket_file(inner.config.socket_path(), *made);
}

}  // namespace tarn_core::daemon
