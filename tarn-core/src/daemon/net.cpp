/*
 * Sets up listening sockets, sorts accept errors and finds out which user is at the other end of a
 * connection, mostly through direct system calls. The accept loop in the header drives part of it:
 * classify_accept_error picks the reaction to an errno, and AcceptPauses supplies the growing
 * delay and remembers whether a failure streak is open. For peers, peer_owner yields a uid or an
 * error, refuse_peer turns that result into a refusal or nothing, and RefusalLog decides whether
 * the refusal gets a log line. Failures come back as values carrying errno or its text, so errno
 * has to be read before another call can overwrite it.
 */
#include "daemon/net.hpp"

#include "daemon/internal.hpp"
#include "tarn_core/process/process.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace tarn_core::daemon {

using tarn_proto::Error;
using tarn_proto::fail;
using tarn_proto::Result;
using namespace std::chrono_literals;

void raise_descriptor_limit() {
  rlimit lim{};
  // With the soft limit already at the hard one nothing changes, and no separate limit is recorded
  // for child processes.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t from = lim.rlim_cur;
  // The tmux server (and so every shell), Chromium and the probes keep
  // the limit the daemon was started with.
  process::set_child_descriptor_limit(from);
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    spdlog::warn("raising the descriptor limit: {}", std::strerror(errno));
    return;
  }
  spdlog::debug("raised the descriptor limit {} {}", kv("from", from), kv("to", lim.rlim_cur));
}

std::size_t connection_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 256;
  // A soft limit of 1024 gives 256, the same as the fallback above; 40 gives 10, which the clamp
  // lifts to 16; anything from 16384 up gives 4096.
  const rlim_t quarter = lim.rlim_cur == RLIM_INFINITY ? 4096 : lim.rlim_cur / 4;
  return static_cast<std::size_t>(std::clamp<rlim_t>(quarter, 16, 4096));
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::take() {
  // fetch_add returns the count before the increment, so with a limit of 2 the callers seeing 0
  // and 1 get slots and the one seeing 2 undoes its increment. Adding first keeps two threads from
  // both claiming the last slot. Relaxed order is enough because the counter publishes no other
  // data.
  if (count_->fetch_add(1, std::memory_order_relaxed) >= limit_) {
    count_->fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // The slot shares ownership of the counter, so it can still give its place back after the
  // ConnectionSlots object is gone.
  return Slot(count_);
}

std::expected<int, int> listen_tcp(const boost::asio::ip::tcp::endpoint& ep) {
  // Setting close-on-exec in the socket call leaves no gap in which another thread could fork and
  // exec a program that inherits the descriptor.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

void refuse_connection(int fd, std::string_view text) {
  // What the peer sent already is read first: closing with it unread
  // would reset the connection and could lose the answer on its way.
  char sink[4096];
  // Reads at most 16 times 4096 bytes, so a peer that keeps sending cannot hold the caller here.
  // The loop also ends on end of stream or when nothing is waiting.
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  (void)::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

AcceptFailure classify_accept_error(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
      return AcceptFailure::wait;
    // Descriptors, memory or buffers run out: they come back as others
    // are freed.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::pause;
    // Failures of the one connection being taken (Linux hands a pending
    // network error of the new connection to accept): the next one may do.
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return AcceptFailure::next;
    default:
      return AcceptFailure::fatal;
  }
}

std::chrono::milliseconds AcceptPauses::failed(int err) {
  // A zero pause means no streak is open, so only the first failure logs. Successive failures
  // return 50, 100, 200, 400, 800 and then 1000 ms.
  if (pause_ == 0ms) {
    spdlog::warn("{} cannot accept connections for now, retrying: {}", server_, std::strerror(err));
    pause_ = 50ms;
  } else {
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, 1s);
  }
  return pause_;
}

void AcceptPauses::succeeded() {
  // The accept loop calls this for each connection it takes, so outside a streak it must stay
  // silent.
  if (pause_ == 0ms) return;
  pause_ = 0ms;
  spdlog::info("{} accepts connections again", server_);
}

std::optional<PeerRefusal> refuse_peer(const Result<uid_t>& owner, uid_t daemon) {
  // Tested first because an errored result holds no uid to compare.
  if (!owner) return PeerRefusal{owner.error().message(), true};
  if (*owner != daemon) return PeerRefusal{fmt::format("owned by uid {}", *owner)};
  return std::nullopt;
}

std::optional<std::size_t> RefusalLog::next(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Refusals at 0, 3, 7 and 12 seconds: the first returns 0, the next two are counted and return
  // nothing, and the last returns 2. last_logged_ moves only when a line is due, so a steady
  // stream of refusals cannot postpone the next line forever.
  if (last_logged_ && now - *last_logged_ < kEvery) {
    ++unlogged_;
    return std::nullopt;
  }
  last_logged_ = now;
  return std::exchange(unlogged_, 0);
}

void RefusalLog::refused(std::string_view what, const PeerRefusal& refusal, std::string_view peer) {
  // The mutex is released once next returns, so formatting and writing the line do not hold up
  // other threads.
  const auto unlogged = next(Clock::now());
  if (!unlogged) return;
  const std::string_view whose = refusal.unchecked ? "whose user could not be checked" : "of another user";
  const std::string more = *unlogged ? fmt::format(" {}", kv("unlogged_since_last", *unlogged)) : std::string();
  spdlog::warn("refused a {} {} {} {}{}", what, whose, kv("peer", peer), kv("reason", refusal.why), more);
}

Result<UnixPeer> unix_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(std::strerror(errno));
  if (len != sizeof cred) return fail("short peer credentials");
  return UnixPeer{cred.pid, cred.uid};
}

namespace {

// Closes the descriptor when the scope ends.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<uid_t> peer_owner(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local) {
  auto peer_addr = peer.address();
  auto local_addr = local.address();
  // A v4 client of a v6 listener shows up as a mapped address, but its own
  // socket is a v4 one.
  if (peer_addr.is_v6() && peer_addr.to_v6().is_v4_mapped())
    peer_addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer_addr.to_v6());
  if (local_addr.is_v6() && local_addr.to_v6().is_v4_mapped())
    local_addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, local_addr.to_v6());
  // Compared after unmapping, so a mapped address and a plain v4 one count as the same family.
  if (peer_addr.is_v4() != local_addr.is_v4()) return fail("mixed address families");

  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up the one socket matching the addresses and ports below,
  // which is why a single recv is enough.
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's own socket: its source is the peer, its destination is us.
  msg.req.id.idiag_sport = htons(peer.port());
  // The diagnostics request carries ports in network byte order, while the endpoint gives them in
  // host order.
  msg.req.id.idiag_dport = htons(local.port());
  // The cookie would pin the lookup to one particular socket; it is unknown here, so both halves
  // say to ignore it.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (peer_addr.is_v4()) {
    msg.req.sdiag_family = AF_INET;
    const auto p = peer_addr.to_v4().to_bytes();
    const auto l = local_addr.to_v4().to_bytes();
    // A v4 address fills only the first four bytes of the 16-byte field; the rest stays zero from
    // the initialization of msg.
    std::memcpy(msg.req.id.idiag_src, p.data(), p.size());
    std::memcpy(msg.req.id.idiag_dst, l.data(), l.size());
  } else {
    msg.req.sdiag_family = AF_INET6;
    const auto p = peer_addr.to_v6().to_bytes();
    const auto l = local_addr.to_v6().to_bytes();
    std::memcpy(msg.req.id.idiag_src, p.data(), p.size());
    std::memcpy(msg.req.id.idiag_dst, l.data(), l.size());
  }

  FdGuard nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return fail(Error(std::strerror(errno)).context("socket diagnostics"));
  // The kernel answers at once; the limit only guards against the unexpected.
  timeval limit{1, 0};
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail(Error(std::strerror(errno)).context("socket diagnostics"));
  // Aligned because the bytes are read in place as a netlink header.
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
  if (n < 0) return fail(Error(std::strerror(errno)).context("socket diagnostics"));
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buf);
  // Checks that a whole header arrived and that its stated length fits in the n bytes received,
  // before any other field is trusted.
  if (!NLMSG_OK(reply, static_cast<unsigned>(n))) return fail("socket diagnostics: short answer");
  if (reply->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
    // Netlink reports errors as negative errno values; this one means that no socket matched,
    // while others are negated back for strerror.
    if (e->error == -ENOENT) return fail("not a socket on this host");
    return fail(Error(std::strerror(-e->error)).context("socket diagnostics"));
  }
  // The length check must come before the cast below, or idiag_uid could be read from beyond the
  // answer.
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return fail("socket diagnostics: unexpected answer");
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(reply))->idiag_uid;
}

}  // namespace tarn_core::daemon
