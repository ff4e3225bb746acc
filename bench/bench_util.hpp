#pragma once
// Small pieces the benchmarks share: running a program to its end, the
// median of a sample, and a control-socket client with no queue and no
// threads, so a round trip measures the daemon rather than the client.

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tarn_bench {

// The program's wait status, or -1 when it could not be started. With
// `quiet` its standard output goes nowhere.
inline int run_wait(std::vector<std::string> argv, bool quiet = false) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

// Starts the program with no input and both its outputs in `log`; its pid,
// or -1 when it could not be started.
inline pid_t spawn_logged(std::vector<std::string> argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The page the browser method benchmarks act on: a field, a button and
// 300 more elements.
inline constexpr const char* kMethodsPage =
    "<!doctype html><title>bench</title><input id=q><button id=go onclick=\"n=(window.n||0)+1\">Go</button><main>"
    "<script>for(let i=0;i<150;i++){const p=document.createElement('p');p.textContent='paragraph '+i;"
    "document.currentScript.parentNode.appendChild(p);const a=document.createElement('a');a.href='#'+i;"
    "a.textContent='link '+i;document.currentScript.parentNode.appendChild(a);}</script></main>";

// A large page for the navigation rows: `elements` elements in all (html,
// head, title, body, h1, then paragraphs), all in its HTML.
inline std::string big_page(int elements) {
  std::string html = "<!doctype html><title>big</title><h1>big page</h1>";
  for (int i = 0; i < elements - 5; ++i) html += "<p>row " + std::to_string(i) + " with a few words</p>";
  return html;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One control-socket connection: a request line out, a response line back.
// A failure is the bench's end: `fail` reports it and exits.
class ControlClient {
 public:
  using Fail = void (*)(const std::string& what);

  ControlClient(const std::filesystem::path& path, Fail fail) : fail_(fail) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) failed("connect " + path.string());
  }
  ~ControlClient() { ::close(fd_); }
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  nlohmann::json call(const std::string& method, nlohmann::json params) {
    std::string line =
        nlohmann::json{{"id", ++id_}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
    for (std::string_view rest = line; !rest.empty();) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n <= 0) failed("write to the control socket");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) failed("read from the control socket");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    nlohmann::json reply = nlohmann::json::parse(buf_.substr(0, nl));
    buf_.erase(0, nl + 1);
    if (reply.contains("error")) failed(method + ": " + reply["error"].dump());
    return reply["result"];
  }

 private:
  [[noreturn]] void failed(const std::string& what) const {
    fail_(what);
    std::abort();
  }

  Fail fail_;
  int fd_ = -1;
  std::uint64_t id_ = 0;
  std::string buf_;
};

// A control-socket connection that carries many requests in turn and
// reports failures as values: a bench that measures its errors too.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return fd_ >= 0; }

  // The result, or null for an error or a broken connection.
  nlohmann::json call(const std::string& method, nlohmann::json params) {
    const std::string line =
        nlohmann::json{{"id", 1}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return nullptr;
    std::size_t nl;
    while ((nl = buffered_.find('\n')) == std::string::npos) {
      char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return nullptr;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
    nlohmann::json reply = nlohmann::json::parse(buffered_.substr(0, nl), nullptr, false);
    buffered_.erase(0, nl + 1);
    return reply.is_object() && reply.contains("result") ? reply["result"] : nlohmann::json(nullptr);
  }

 private:
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace tarn_bench
