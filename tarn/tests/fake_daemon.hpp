#pragma once
// A stand-in for the daemon's control socket: records every request line and
// answers with scripted replies, one connection at a time.

#include "tarn_test/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarn::testing {

using tarn_test::TempDir;

class FakeDaemon {
 public:
  // What to do with one connection after its request line.
  struct Reply {
    std::string bytes;       // written as they are (include the "\n")
    bool hang = false;       // write nothing and keep the connection open until stopped
    bool endless = false;    // write `bytes` over and over until the client goes away
    bool at_once = false;    // write `bytes` and close without reading the request
  };
  static Reply line(std::string json) { return Reply{json + "\n"}; }
  static Reply raw(std::string bytes) { return Reply{std::move(bytes)}; }
  static Reply close() { return Reply{""}; }
  static Reply hang() { return Reply{"", true}; }
  static Reply endless(std::string bytes) { return Reply{std::move(bytes), false, true}; }
  static Reply ok() { return line(R"({"id":1,"result":{}})"); }
  // As the daemon turns a connection away: its answer at once, the request
  // left unread.
  static Reply turn_away(std::string json) { return Reply{json + "\n", false, false, true}; }
  // Closes at once, reading and writing nothing.
  static Reply hang_up() { return Reply{"", false, false, true}; }

  explicit FakeDaemon(std::filesystem::path socket) : path_(std::move(socket)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    char c = 'x';
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  const std::filesystem::path& path() const { return path_; }

  // Replies in the order connections arrive; unscripted ones get ok().
  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) replies_.push_back(std::move(r));
  }
  // The request lines received so far, without their line feeds.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  bool stopped(int fd, short events) {
    pollfd p[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) != 0;
  }

  void serve() {
    for (;;) {
      if (stopped(fd_, POLLIN)) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Reply reply = ok();
      {
        std::lock_guard lock(mu_);
        if (!replies_.empty()) {
          reply = std::move(replies_.front());
          replies_.pop_front();
        }
      }
      std::string got;
      char buf[4096];
      while (!reply.at_once && got.find('\n') == std::string::npos) {
        if (stopped(c, POLLIN)) {
          ::close(c);
          return;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      if (auto nl = got.find('\n'); nl != std::string::npos) got.resize(nl);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(got);
      }
      if (reply.hang) {
        stopped(c, 0);  // until the test ends or the client goes away
        ::close(c);
        continue;
      }
      std::size_t done = 0;
      while (done < reply.bytes.size()) {
        if (stopped(c, POLLOUT)) {
          ::close(c);
          return;
        }
        ssize_t n = ::send(c, reply.bytes.data() + done, reply.bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
        if (reply.endless && done == reply.bytes.size()) done = 0;
      }
      ::close(c);
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;  // guards replies_ and requests_
  std::deque<Reply> replies_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarn::testing
