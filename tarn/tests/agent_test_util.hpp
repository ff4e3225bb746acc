#pragma once
// Shared pieces of the wait-for, hooks and probe tests: a temporary
// directory, scoped environment variables, the built executable run with
// given input, and a fake daemon on a Unix socket that records request
// lines and answers them from a script.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarn::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Accepts connections one at a time, reads one line from each, records it
// and writes back what `reply` makes of it (nothing when it returns an empty
// text, in which case the connection is just closed).
class FakeDaemon {
 public:
  using Reply = std::function<std::string(const std::string& line, std::size_t index)>;

  FakeDaemon(std::filesystem::path socket, Reply reply) : path_(std::move(socket)), reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path_.string();
    if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    p.copy(addr.sun_path, p.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + p);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string socket() const { return path_.string(); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string line;
      char c;
      while (::read(conn, &c, 1) == 1 && c != '\n') line.push_back(c);
      std::size_t index;
      {
        std::lock_guard lock(mu_);
        index = lines_.size();
        lines_.push_back(line);  // guarded by mu_
      }
      const std::string out = reply_(line, index);
      // MSG_NOSIGNAL: a client that gave up must not kill the test with SIGPIPE.
      if (!out.empty()) (void)!::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  std::filesystem::path path_;
  Reply reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Sets an environment variable for one scope (nullptr unsets it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Outcome {
  int status = -1;  // exit status, -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs the built executable with `args`, `input` on its standard input (or
// /dev/null), and the test's environment.
inline Outcome run_tarn(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), TARN_EXE);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  TempDir tmp;
  const std::string in = (tmp.path() / "in").string(), out = (tmp.path() / "out").string(),
                    err = (tmp.path() / "err").string();
  {
    std::FILE* f = std::fopen(in.c_str(), "w");
    if (input) std::fwrite(input->data(), 1, input->size(), f);
    std::fclose(f);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input ? in.c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Outcome r;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int ws = 0;
  if (::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  const auto slurp = [](const std::string& path) {
    std::string s;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace tarn::testing
