#pragma once
// What the control socket and the WebSocket server share: listening and
// accepting without leaking descriptors into the programs the daemon
// starts, riding out descriptor exhaustion instead of stopping, a bound on
// open connections, and the owner of a loopback peer.

#include "tarn_core/async/runtime.hpp"
#include "tarn_proto/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_core::daemon {

// Raises the soft limit on open descriptors to the hard one: connections,
// pipes to tmux and probes all count against it.
void raise_descriptor_limit();

// How many connections one server keeps open at once: a quarter of the
// descriptor limit, so the two servers together leave half of it to tmux,
// the probes and files.
std::size_t connection_limit();

// Open connections of one server. A slot is given back when its holder goes.
class ConnectionSlots {
 public:
  class Slot {
   public:
    Slot(Slot&& o) noexcept : count_(std::move(o.count_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    friend class ConnectionSlots;
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> c) : count_(std::move(c)) {}
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  explicit ConnectionSlots(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  // A slot, or nothing when all are taken.
  std::optional<Slot> take();

 private:
  std::size_t limit_;
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// A listening TCP socket, close-on-exec from the start; the error is the
// errno of the step that failed.
std::expected<int, int> listen_tcp(const boost::asio::ip::tcp::endpoint& ep);

// Turns a connection away with a last message: `text` is written if the
// socket takes it at once, and the descriptor is closed.
void refuse_connection(int fd, std::string_view text);

// A streak of failed accepts on one server: logged once when it starts and
// once when it ends; the pause between attempts grows to a second.
class AcceptPauses {
 public:
  explicit AcceptPauses(std::string server) : server_(std::move(server)) {}
  std::chrono::milliseconds failed(int err);
  void succeeded();

 private:
  std::string server_;
  std::chrono::milliseconds pause_{0};
};

enum class AcceptFailure {
  wait,   // nothing pending: wait until the listener is readable
  next,   // only that connection failed: take the next one at once
  pause,  // out of descriptors or memory: pause, then try again
  fatal,  // the listener itself is broken
};
AcceptFailure classify_accept_error(int err);

// Takes the next connection close-on-exec and non-blocking, waiting for one
// to arrive and waiting out failures that pass. Gives its descriptor; an
// error only when the listener itself fails.
template <class Acceptor>
async::Task<tarn_proto::Result<int>> accept_connection(Acceptor& acceptor, AcceptPauses& pauses) {
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      pauses.succeeded();
      co_return fd;
    }
    const int err = errno;
    switch (classify_accept_error(err)) {
      case AcceptFailure::wait: {
        auto [ec] = co_await acceptor.async_wait(boost::asio::socket_base::wait_read,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return tarn_proto::fail(ec.message());
        break;
      }
      case AcceptFailure::next:
        break;
      case AcceptFailure::pause:
        co_await async::sleep(pauses.failed(err));
        break;
      case AcceptFailure::fatal:
        co_return tarn_proto::fail(std::string(std::strerror(err)));
    }
  }
}

// ---------------------------------------------------------------- peers

// Why a peer is refused, and whether its owner was known at all.
struct PeerRefusal {
  std::string why;
  bool unchecked = false;  // the owner could not be found (out of descriptors, ...)

  // What the peer itself is told, on either socket.
  std::string_view told() const {
    return unchecked ? "the tarn daemon could not check who is connecting; try again"
                     : "only the user running the tarn daemon may connect";
  }
};

// Another local user may not drive the daemon: its terminals run as the
// daemon's user, so whoever drives them has that user's rights. Only a
// peer of the daemon's own user gets in; root is no exception for a
// daemon of another user (root can become that user, but a root process
// reaching a user's daemon by a shared path is more likely a mistake than
// an intent). A peer whose owner cannot be found is refused too, but not
// called another user: it may well be ours.
std::optional<PeerRefusal> refuse_peer(const tarn_proto::Result<uid_t>& owner, uid_t daemon);

// When a server logs the peers it refuses. Someone connecting in a loop
// must not fill the daemon's log: the first refusal is logged, and later
// ones at most once per kEvery, with how many went unlogged since the
// last line.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kEvery = std::chrono::seconds(10);

  // A refusal made at `now`: nothing when it goes unlogged, else how many
  // went unlogged before it.
  std::optional<std::size_t> next(Clock::time_point now);
  // Logs a refused `what` ("websocket connection") when its turn has come.
  void refused(std::string_view what, const PeerRefusal& refusal, std::string_view peer);

 private:
  std::mutex mutex_;                              // guards the two below
  std::optional<Clock::time_point> last_logged_;
  std::size_t unlogged_ = 0;
};

// The process at the other end of a Unix-domain connection, as the kernel
// recorded it when that process connected.
struct UnixPeer {
  pid_t pid = 0;
  uid_t uid = 0;
};
tarn_proto::Result<UnixPeer> unix_peer(int fd);

// The user who owns the local socket at the other end of a TCP connection,
// found through the kernel's socket diagnostics. An error when the peer is
// not a socket on this host (or is gone already).
tarn_proto::Result<uid_t> peer_owner(const boost::asio::ip::tcp::endpoint& peer,
                                     const boost::asio::ip::tcp::endpoint& local);

}  // namespace tarn_core::daemon
