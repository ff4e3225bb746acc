// The round trip to the daemon's control socket. Plain blocking socket calls:
// a client run makes one request at a time, so an event loop would only add
// start-up cost.

#include "tarn/client/client.hpp"
#include "tarn_core/daemon/config.hpp"
#include "tarn_core/text/text.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tarn_proto/rpc.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn {

namespace {

using tarn_proto::os_error;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

using tarn_core::text::env_text;

// Far above any real reply (a whole scrollback, a large page's HTML); a peer
// that sends more without ending its line is refused before it fills memory.
constexpr std::size_t kMaxReply = std::size_t{256} << 20;

// Closes the socket when the exchange ends, however it ends.
struct UnixConnection {
  int fd = -1;
  UnixConnection() = default;
  UnixConnection(const UnixConnection&) = delete;
  UnixConnection& operator=(const UnixConnection&) = delete;
  ~UnixConnection() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
};

// Waits until `fd` is ready for `events`; false when the deadline passed.
bool wait_ready(int fd, short events, const Deadline& deadline) {
  if (!deadline) return true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left) + 1);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the next call report the error
  }
}

bool expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

using Outcome = std::optional<Asked>;  // nullopt: timed out

Outcome failed(Error e, bool sent = false) {
  Asked a;
  a.failure = std::move(e);
  a.sent = sent;
  return a;
}

Outcome exchange(const std::string& path, std::string_view method, nlohmann::json params, const Deadline& deadline) {
  add_caller_fields(params);
  tarn_proto::RpcRequest request{1, std::string(method), std::move(params)};

  const std::string connect_context = "connecting to daemon socket " + path + " (is `tarn server` running?)";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return failed(Error("path must be shorter than " + std::to_string(sizeof addr.sun_path) + " bytes")
                      .context(connect_context));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  UnixConnection sock;
  int flags = SOCK_STREAM | SOCK_CLOEXEC | (deadline ? SOCK_NONBLOCK : 0);
  sock.fd = ::socket(AF_UNIX, flags, 0);
  if (sock.fd < 0) return failed(os_error(errno).context(connect_context));
  for (;;) {
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    // A full listen queue on a non-blocking socket: try again until the deadline.
    if (deadline && err == EAGAIN) {
      if (expired(deadline)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    return failed(os_error(err).context(connect_context));
  }

  const std::string line = tarn_proto::rpc::request_line(request);
  std::size_t sent = 0;
  std::optional<Error> unwritten;
  while (sent < line.size()) {
    if (!wait_ready(sock.fd, POLLOUT, deadline)) return std::nullopt;
    ssize_t n = ::send(sock.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      unwritten = os_error(errno);
      break;
    }
    if (n == 0) {
      unwritten = Error("failed to write whole buffer");
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  // From here on the daemon may act on the request, answered or not.
  const bool whole = !unwritten;
  // A daemon that turns a connection away (another user's, one too many)
  // answers why and closes it, maybe before the request is written: that
  // answer is read, and only without one does the failed write count.
  auto failure = [&](Error e) { return failed(unwritten ? std::move(*unwritten) : std::move(e), whole); };

  std::string reply;
  bool got_line = false;
  char buf[8192];
  for (;;) {
    if (!wait_ready(sock.fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failure(os_error(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
      reply.append(chunk.substr(0, nl + 1));
      got_line = true;
      break;
    }
    reply.append(chunk);
    if (reply.size() > kMaxReply) {
      return failure(Error("daemon reply longer than " + std::to_string(kMaxReply) + " bytes"));
    }
  }
  if (!got_line && reply.empty()) {
    return failure(tarn_proto::rpc::read_reply_line(std::nullopt).error());
  }
  if (!tarn_proto::utf8::is_valid(reply)) return failure(Error("stream did not contain valid UTF-8"));

  auto response = tarn_proto::rpc::read_reply_line(reply);
  if (!response) return failure(std::move(response.error()));
  Asked a;
  a.sent = whole;
  a.answer = tarn_proto::rpc::take_result(std::move(*response));
  return a;
}

Result<nlohmann::json> as_result(Asked a) {
  if (!a.answer) return std::unexpected(std::move(a.failure));
  if (!*a.answer) {
    const tarn_proto::RpcError& e = a.answer->error();
    return std::unexpected(Error(e.message + " (" + std::string(tarn_proto::printed_name(e.code)) + ")"));
  }
  return std::move(**a.answer);
}

}  // namespace

std::string default_socket() {
  if (auto s = env_text("TARN_SOCKET"); s && !s->empty()) return std::string(*s);
  return tarn_proto::utf8::repair((tarn_core::default_state_dir() / "tarn.sock").native());
}

void add_caller_fields(nlohmann::json& params) {
  if (!params.is_object()) return;
  if (auto w = env_text("TARN_WORKSPACE_ID")) params["caller_workspace"] = std::string(*w);
  if (auto s = env_text("TARN_SURFACE_ID")) params["caller_surface"] = std::string(*s);
  params["caller_pid"] = static_cast<std::uint64_t>(::getpid());
}

Result<nlohmann::json> call(const std::string& socket, std::string_view method, nlohmann::json params) {
  return as_result(ask(socket, method, std::move(params)));
}

Asked ask(const std::string& socket, std::string_view method, nlohmann::json params) {
  return *exchange(socket, method, std::move(params), std::nullopt);
}

std::optional<Result<nlohmann::json>> call_within(const std::string& socket, std::string_view method,
                                                  nlohmann::json params, std::chrono::milliseconds limit) {
  auto asked = exchange(socket, method, std::move(params), Clock::now() + limit);
  if (!asked) return std::nullopt;
  return as_result(std::move(*asked));
}

std::optional<Result<nlohmann::json>> call_quick(const std::string& socket, std::string_view method,
                                                 nlohmann::json params) {
  return call_within(socket, method, std::move(params), std::chrono::milliseconds(500));
}

}  // namespace tarn
