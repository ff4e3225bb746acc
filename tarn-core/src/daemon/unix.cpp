// The control socket: one JSON request per line, one reply line each, in order.

#include "daemon/internal.hpp"
#include "daemon/net.hpp"
#include "daemon/inner.hpp"
#include "tarn_core/rpc/rpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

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
    if (!*line) co_return fail(line->error());
    auto action = tarn_proto::rpc::read_request_line(**line);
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

}  // namespace

async::Task<Error> serve_unix(std::shared_ptr<Inner> inner) {
  const auto path = inner->config.socket_path();
  // A leftover socket from an earlier run goes; anything else at the path
  // (a file given by mistake) is left alone and the bind below fails.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  auto fd = bind_private_socket(path);
  if (!fd) co_return std::move(fd.error()).context(fmt::format("binding unix socket {}", path.string()));
  if (::lstat(path.c_str(), &st) == 0) inner->socket_file.set(SocketFile{st.st_dev, st.st_ino});
  auto ex = co_await asio::this_coro::executor;
  stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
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
    stream_protocol::socket socket(ex);
    socket.assign(stream_protocol(), *conn, ec);
    if (ec) {
      ::close(*conn);
      continue;
    }
    async::spawn(ex, unix_conn_task(inner, std::move(socket), std::move(*slot), budget), "unix conn");
  }
}

void remove_socket_file(Inner& inner) {
  const auto made = inner.socket_file.get();
  if (!made) return;
  // A second daemon given the same path has replaced the file with its
  // own: that one stays.
  const auto path = inner.config.socket_path();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != made->dev || st.st_ino != made->ino)
    return;
  ::unlink(path.c_str());
}

}  // namespace tarn_core::daemon
