#include "tarn_core/process/process.hpp"

#include <boost/asio/as_tuple.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarn_core::process {

namespace asio = boost::asio;
using tarn_proto::Error;
using tarn_proto::fail;
using tarn_proto::Result;

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}
std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}
std::string ExitStatus::describe() const {
  if (auto c = code()) return "exit status " + std::to_string(*c);
  if (auto s = signal()) return "signal " + std::to_string(*s);
  return "wait status " + std::to_string(raw);
}

namespace {

std::string os_error(int err) { return std::strerror(err); }

// File descriptors closed on scope exit unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

Child::Child(async::Executor ex, pid_t pid, bool own_group)
    : ex_(std::move(ex)), pid_(pid), own_group_(own_group) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) pidfd_.emplace(ex_, fd);
}

Child::Child(Child&& o) noexcept
    : ex_(o.ex_),
      pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      pidfd_(std::move(o.pidfd_)),
      reaped_(o.reaped_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
  o.pidfd_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reap_now();
    ex_ = o.ex_;
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    pidfd_ = std::move(o.pidfd_);
    o.pidfd_.reset();
    reaped_ = o.reaped_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { reap_now(); }

void Child::reap_now() {
  if (pid_ <= 0 || reaped_) return;
  kill(SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = ExitStatus{status};
}

void Child::kill(int sig) {
  if (pid_ <= 0 || reaped_) return;
  // Until reaped the pid cannot be reused, so signalling by pid is safe.
  if (own_group_)
    ::kill(-pid_, sig);
  else
    ::kill(pid_, sig);
}

Result<Child> Child::spawn(async::Executor ex, const std::vector<std::string>& argv,
                           const Options& opts) {
  if (argv.empty()) return fail("empty command");
  SpawnAttrs sa;
  std::optional<Pipe> in, out, err;
  auto set = [&](Stdio mode, int target, std::optional<Pipe>& p, bool child_reads) -> Result<void> {
    switch (mode) {
      case Stdio::inherit:
        return {};
      case Stdio::null:
        posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", O_RDWR, 0);
        return {};
      case Stdio::pipe: {
        auto made = make_pipe();
        if (!made) return fail(made.error());
        p.emplace(std::move(*made));
        posix_spawn_file_actions_adddup2(&sa.actions, child_reads ? p->read.fd : p->write.fd, target);
        return {};
      }
    }
    return {};
  };
  if (auto r = set(opts.in, 0, in, true); !r) return fail(r.error());
  if (auto r = set(opts.out, 1, out, false); !r) return fail(r.error());
  if (auto r = set(opts.err, 2, err, false); !r) return fail(r.error());
  // Passed descriptors are first copied above the range they go to, so no
  // dup2 into 3, 4, … overwrites a source still to be copied; the copies
  // are close-on-exec here and closed in the child by the closefrom below.
  const int first_free = 3 + static_cast<int>(opts.pass_fds.size());
  std::vector<Fd> passed;
  passed.reserve(opts.pass_fds.size());
  for (std::size_t i = 0; i < opts.pass_fds.size(); ++i) {
    const int copy = ::fcntl(opts.pass_fds[i], F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) return fail(os_error(errno));
    passed.emplace_back(copy);
    posix_spawn_file_actions_adddup2(&sa.actions, copy, 3 + static_cast<int>(i));
  }
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, opts.cwd->c_str());
  // Only the standard streams and the passed descriptors reach the child.
  // Our own descriptors are close-on-exec, but a library's or one opened on
  // another thread a moment ago may not be yet, and a long-lived child such
  // as the tmux server would hold it (a listening socket, a client's
  // connection) for good.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, first_free);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  if (opts.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &sa.actions, &sa.attr, args.data(), environ);
  if (rc != 0) return fail(os_error(rc));

  Child child(ex, pid, opts.own_group);
  if (in) child.in_.emplace(ex, in->write.release());
  if (out) child.out_.emplace(ex, out->read.release());
  if (err) child.err_.emplace(ex, err->read.release());
  return child;
}

async::Task<Result<ExitStatus>> Child::wait() {
  if (reaped_) co_return *reaped_;
  if (pid_ <= 0) co_return fail("no child process");
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = ExitStatus{status};
      pidfd_.reset();
      co_return *reaped_;
    }
    if (r < 0 && errno != EINTR) co_return fail(os_error(errno));
    if (pidfd_) {
      auto [ec] = co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    } else {
      // Kernels without pidfd_open: poll.
      co_await async::sleep(std::chrono::milliseconds(10));
    }
  }
}

async::Task<Result<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  auto r = co_await async::timeout(limit, wait());
  if (r) co_return std::move(*r);
  reap_now();
  co_return fail("timed out after " + std::to_string(limit.count()) + "ms");
}

async::Task<std::string> read_to_end(asio::readable_pipe& pipe) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;
  }
  co_return out;
}

namespace {
async::Task<void> read_into(std::optional<asio::readable_pipe>& p, std::string& out) {
  if (p) out = co_await read_to_end(*p);
}

async::Task<Result<Output>> collect(Child& child) {
  Output o;
  co_await async::both(read_into(child.out(), o.out), read_into(child.err(), o.err));
  auto st = co_await child.wait();
  if (!st) co_return fail(st.error());
  o.status = *st;
  co_return o;
}
}  // namespace

async::Task<Result<Output>> run(std::vector<std::string> argv, Options opts,
                                std::optional<std::chrono::milliseconds> limit) {
  auto ex = co_await asio::this_coro::executor;
  auto child = Child::spawn(ex, argv, opts);
  if (!child) co_return fail(child.error());
  if (!limit) co_return co_await collect(*child);
  auto r = co_await async::timeout(*limit, collect(*child));
  if (r) co_return std::move(*r);
  co_return fail("timed out after " + std::to_string(limit->count()) + "ms");
}

}  // namespace tarn_core::process
