#pragma once
// The reference the terminal benchmarks measure against: a minimal tmux
// control-mode client with no queue, no matching and no threads, reading
// tmux's lines straight off the pipe.

#include "tarn_core/tmux/keys.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tarn_bench {

class RawClient {
 public:
  explicit RawClient(const std::string& socket) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"tmux", "-L", socket, "-C", "attach", "-t", "tarn"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "tmux", &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    wfd_ = in[1];
    rfd_ = out[0];
    // The attach reply.
    std::string line;
    while (next_line(line) && !line.starts_with("%end ")) {
    }
  }
  ~RawClient() {
    close(wfd_);
    close(rfd_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Writes the text as it is: one or more lines, each ending in a line feed.
  void write_lines(const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(wfd_, text.data() + off, text.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<std::size_t>(n);
    }
  }
  void write_line(const std::string& text) { write_lines(text + "\n"); }

  bool next_line(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ < len_) {
        auto* nl = static_cast<char*>(std::memchr(buf_ + pos_, '\n', len_ - pos_));
        if (nl) {
          line.append(buf_ + pos_, nl);
          pos_ = static_cast<std::size_t>(nl - buf_) + 1;
          return true;
        }
        line.append(buf_ + pos_, len_ - pos_);
      }
      ssize_t n = ::read(rfd_, buf_, sizeof buf_);
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
  }

  // Reads up to the closing line of the next reply block; gives its text.
  std::string reply() {
    std::string line, text;
    bool open = false;
    while (next_line(line)) {
      if (!open) {
        open = line.starts_with("%begin ");
        continue;
      }
      if (line.starts_with("%end ") || line.starts_with("%error ")) return text;
      if (!text.empty()) text += '\n';
      text += line;
    }
    return text;
  }

  // For a relay that waits on the pipe itself; it must not mix its reads
  // with next_line's.
  int read_fd() const { return rfd_; }
  int write_fd() const { return wfd_; }

  // The next %output chunk of the pane, decoded.
  std::string output_of(const std::string& pane) {
    std::string line;
    const std::string head = "%output " + pane + " ";
    while (next_line(line))
      if (line.starts_with(head))
        return tarn_core::tmux::keys::unescape_output_bytes(std::string_view(line).substr(head.size()));
    std::abort();
  }

 private:
  pid_t pid_ = -1;
  int wfd_ = -1, rfd_ = -1;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

}  // namespace tarn_bench
