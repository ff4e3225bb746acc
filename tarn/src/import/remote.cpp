// Running outside programs for the import, and the operations that hide
// whether a request or a process check happens here or on a remote host.

#include "tarn/import/import.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "tarn/client/client.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_proto/json.hpp"
#include "tarn_proto/utf8.hpp"

extern char** environ;

namespace tarn::import {

using tarn_proto::Error;
using tarn_proto::Result;
using Json = nlohmann::json;

namespace {

using tarn_proto::os_error;

constexpr const char* kRemoteTarn = "~/.local/bin/tarn";

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The inherited environment with `env` set over it.
std::vector<std::string> environment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& set : env) replaced = replaced || std::string_view(set).substr(0, set.find('=')) == name;
    if (!replaced) out.emplace_back(kv);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

std::string trimmed_text(const std::string& bytes) {
  return std::string(tarn_proto::utf8::trim(tarn_proto::utf8::repair(bytes)));
}

}  // namespace

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
  return text + " s";
}

// The streams of one program, read together: a program filling one pipe
// while we wait on the other would never finish.
void read_streams(int out_fd, int err_fd, ProgramOutput& result, std::chrono::steady_clock::time_point deadline,
                  std::chrono::milliseconds limit) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_streams = 2;
  char buf[65536];
  while (open_streams > 0 && !result.stopped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.stopped = "ran longer than " + seconds_text(limit) + "; stopped";
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && !result.stopped; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      if (i == 0) {
        if (result.out.size() + static_cast<std::size_t>(n) > kMaxProgramOutput)
          result.stopped = "printed more than " + std::to_string(kMaxProgramOutput >> 20) + " MiB; stopped";
        else
          result.out.append(buf, static_cast<std::size_t>(n));
      } else {
        result.err.append(buf, static_cast<std::size_t>(n));
        // Only the end of it is kept: that is where a program says why it failed.
        if (result.err.size() > 2 * kErrorTail) {
          const std::size_t cut = result.err.size() - kErrorTail;
          result.err.erase(0, cut);
          result.err_dropped += cut;
        }
      }
    }
  }
}

}  // namespace

Result<ProgramOutput> run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                  std::chrono::milliseconds limit) {
  if (argv.empty()) return tarn_proto::fail("no program");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return tarn_proto::fail(os_error(errno));

  SpawnParts sp;
  posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sp.actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&sp.actions, err.fd[1], 2);
  // Only the standard streams reach the program, whatever else is open here.
  posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&sp.attr, &none);
  posix_spawnattr_setsigdefault(&sp.attr, &defaults);
  // A group of its own, so a program that does not end is stopped with
  // whatever it started.
  posix_spawnattr_setpgroup(&sp.attr, 0);
  posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envs = environment(env);
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, av[0], &sp.actions, &sp.attr, av.data(), ev.data()); rc != 0)
    return tarn_proto::fail(os_error(rc));
  out.close_end(1);
  err.close_end(1);

  ProgramOutput result;
  read_streams(out.fd[0], err.fd[0], result, deadline, limit);
  // Both streams are closed, but the program may still run: it too gets
  // what is left of its time.
  int ws = 0;
  for (;;) {
    if (result.stopped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    const pid_t r = ::waitpid(pid, &ws, result.stopped ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (r == 0) {
      if (std::chrono::steady_clock::now() >= deadline)
        result.stopped = "ran longer than " + seconds_text(limit) + "; stopped";
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  result.status = WIFEXITED(ws) && !result.stopped ? WEXITSTATUS(ws) : -1;
  if (WIFSIGNALED(ws)) result.signal = WTERMSIG(ws);
  return result;
}

std::string failure_text(const ProgramOutput& o) {
  if (o.stopped) return *o.stopped;
  std::string err = trimmed_text(o.err);
  if (!err.empty()) return o.err_dropped > 0 ? "…" + err : err;
  if (o.status >= 0) return "exited with status " + std::to_string(o.status) + " and printed nothing";
  return "ended by signal " + std::to_string(o.signal) + " and printed nothing";
}

std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::optional<std::string> refused_host(std::string_view host) {
  // ssh reads a destination that begins with "-" as an option (such as
  // -oProxyCommand=..., which runs a local command); white space and control
  // characters have no place in a destination either.
  if (host.empty()) return "the host is empty";
  if (host.front() == '-') return "the host " + tarn_core::text::debug_quote(host) + " begins with \"-\"";
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f)
      return "the host " + tarn_core::text::debug_quote(host) + " holds white space or control characters";
  return std::nullopt;
}

Result<ProgramOutput> ssh(const std::string& host, const std::string& command, std::chrono::milliseconds limit) {
  if (auto why = refused_host(host)) return tarn_proto::fail(Error(*why).context("ssh " + host));
  auto r = run_program({"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", host, command}, {}, limit);
  if (!r) return tarn_proto::fail(std::move(r.error()).context("ssh " + host));
  return r;
}

bool host_has_tarn(const std::string& host) {
  auto r = ssh(host, std::string("test -x ") + kRemoteTarn, kCheckLimit);
  return r && r->status == 0;
}

Result<Json> call_on(const std::optional<std::string>& host, const std::string& socket, const std::string& method,
                     const Json& params) {
  // The method is always one of the import's own names, never outside text.
  if (!host) return tarn::call(socket, method, params);
  const std::string line =
      std::string(kRemoteTarn) + " --json rpc " + method + " " + sh_quote(tarn_proto::json::to_text(params));
  auto r = ssh(*host, line);
  if (!r) return tarn_proto::fail(std::move(r.error()));
  if (r->stopped || r->status != 0) return tarn_proto::fail(*host + ": " + failure_text(*r));
  auto parsed = tarn_proto::json::parse_value(r->out);
  if (!parsed) return Json(nullptr);
  return std::move(*parsed);
}

Built build_on(const std::optional<std::string>& host, const std::string& socket, const Json& params) {
  if (host) return {call_on(host, socket, "workspace.import", params), false};
  tarn::Asked asked = tarn::ask(socket, "workspace.import", params);
  if (!asked.answer) {
    Error e = std::move(asked.failure);
    // It had the request and ended before answering: what it had begun is
    // not in its state file and goes at its next start, what it finished is,
    // and an import of it again finds it there.
    if (asked.sent) {
      std::string list = "tarn list-workspaces";
      if (socket != tarn::default_socket()) list = "tarn --socket " + sh_quote(socket) + " list-workspaces";
      e = Error(e.full() + "; the daemon stopped before answering: started again, it has all of this workspace or "
                           "none of it, as `" + list + "` shows; importing it again makes it only if it is not there");
    }
    return {tarn_proto::fail(std::move(e)), true, asked.sent};
  }
  if (*asked.answer) return {std::move(**asked.answer), false};
  const tarn_proto::RpcError& refused = asked.answer->error();
  const std::string message = refused.message.empty() ? "the daemon gave no reason" : refused.message;
  return {tarn_proto::fail(message + " (" + std::string(tarn_proto::printed_name(refused.code)) + ")"),
          refused.code != tarn_proto::RpcErrorCode::InvalidParams};
}

std::string own_line_proof_pattern(std::string_view id) {
  // "[a]bc" matches "abc" but not the text "[a]bc" of the line holding it.
  if (id.empty()) return std::string(id);
  std::string out = "[";
  out += id.front();
  out += "]";
  out.append(id.substr(1));
  return out;
}

bool wait_agents_gone(const std::optional<std::string>& host, const std::vector<std::string>& ids,
                      std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  if (ids.empty()) return true;
  for (;;) {
    bool pass_done = true;
    for (const auto& id : ids) {
      const std::string pattern = own_line_proof_pattern(id);
      Result<ProgramOutput> check = host ? ssh(*host, "pgrep -f -- " + sh_quote(pattern), kCheckLimit)
                                         : run_program({"pgrep", "-f", "--", pattern}, {}, kCheckLimit);
      // A check that cannot run at all, or not to its end, proves nothing;
      // one that runs and finds nothing (any other status, a failed
      // connection included) counts as gone.
      if (!check || check->stopped || check->status == 0) {
        pass_done = false;
        break;
      }
    }
    if (pass_done) return true;
    if (std::chrono::steady_clock::now() - start > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace tarn::import
