#include "daemon_net.hpp"

#include "daemon_internal.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace tarn_core::daemon {

using tarn_proto::fail;
using tarn_proto::Result;
using namespace std::chrono_literals;

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t from = lim.rlim_cur;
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
  const rlim_t quarter = lim.rlim_cur == RLIM_INFINITY ? 4096 : lim.rlim_cur / 4;
  return static_cast<std::size_t>(std::clamp<rlim_t>(quarter, 16, 4096));
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::take() {
  if (count_->fetch_add(1, std::memory_order_relaxed) >= limit_) {
    count_->fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return Slot(count_);
}

Result<int> listen_tcp(const boost::asio::ip::tcp::endpoint& ep) {
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  return fd;
}

void refuse_connection(int fd, std::string_view text) {
  // What the peer sent already is read first: closing with it unread
  // would reset the connection and could lose the answer on its way.
  char sink[4096];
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
  if (pause_ == 0ms) {
    spdlog::warn("{} cannot accept connections for now, retrying: {}", server_, std::strerror(err));
    pause_ = 50ms;
  } else {
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, 1s);
  }
  return pause_;
}

void AcceptPauses::succeeded() {
  if (pause_ == 0ms) return;
  pause_ = 0ms;
  spdlog::info("{} accepts connections again", server_);
}

}  // namespace tarn_core::daemon
