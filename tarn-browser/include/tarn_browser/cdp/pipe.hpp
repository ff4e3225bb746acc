#pragma once
// The descriptors DevTools travels on. Chromium, started with
// --remote-debugging-pipe, reads commands on its descriptor 3 and writes
// replies and events on its descriptor 4, each message one JSON text ended
// by a NUL byte. Unlike a debugging port, nobody but the daemon can reach
// them.
//
//   auto made = cdp::make_devtools_pipe();
//   spawn(..., {.pass_fds = {made->browser.reads.get(), made->browser.writes.get()}});
//   made->browser = {};  // the child holds its own copies now
//   auto conn = co_await CdpConnection::connect(std::move(made->ours));
//
// Each direction is a connected Unix stream socket rather than a pipe: a
// write to a Chromium that has gone then fails with EPIPE instead of
// raising SIGPIPE, which a pipe cannot be told not to raise.

#include "tarn_proto/error.hpp"

#include <utility>

namespace tarn_browser::cdp {

// One descriptor, closed when its owner goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  ~OwnedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The daemon's ends: commands go out on `to_browser`, Chromium's messages
// come in on `from_browser`.
struct DevToolsPipe {
  OwnedFd to_browser;
  OwnedFd from_browser;
};

// Chromium's ends: `reads` becomes its descriptor 3, `writes` its 4.
struct BrowserEnds {
  OwnedFd reads;
  OwnedFd writes;
};

struct DevToolsPipePair {
  DevToolsPipe ours;
  BrowserEnds browser;
};

// Both directions, every descriptor close-on-exec. The error is the
// operating system's.
tarn_proto::Result<DevToolsPipePair> make_devtools_pipe();

}  // namespace tarn_browser::cdp
