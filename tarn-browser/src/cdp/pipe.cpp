#include "tarn_browser/cdp/pipe.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn_browser::cdp {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// One direction: the first end only writes, the second only reads.
tarn_proto::Result<std::pair<OwnedFd, OwnedFd>> one_way() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return tarn_proto::fail(std::strerror(errno));
  OwnedFd writer(fds[0]), reader(fds[1]);
  // Nothing ever travels the other way; saying so makes a stray write fail.
  ::shutdown(writer.get(), SHUT_RD);
  ::shutdown(reader.get(), SHUT_WR);
  return std::pair{std::move(writer), std::move(reader)};
}

}  // namespace

tarn_proto::Result<DevToolsPipePair> make_devtools_pipe() {
  auto commands = one_way();
  if (!commands) return tarn_proto::fail(std::move(commands.error()));
  auto messages = one_way();
  if (!messages) return tarn_proto::fail(std::move(messages.error()));
  DevToolsPipePair pair;
  pair.ours.to_browser = std::move(commands->first);
  pair.browser.reads = std::move(commands->second);
  pair.browser.writes = std::move(messages->first);
  pair.ours.from_browser = std::move(messages->second);
  return pair;
}

}  // namespace tarn_browser::cdp
