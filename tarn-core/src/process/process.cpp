#include "tarn_core/process/process.hpp"

#include <boost/asio/as_tuple.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// The soft limit on open descriptors children start with; 0: their parent's.
std::atomic<rlim_t> g_child_nofile{0};

// Everything the child does between fork and exec, worked out before the
// fork: in the child of a threaded process only async-signal-safe calls may
// run, so nothing there allocates or takes a lock.
struct ExecPlan {
  struct Stdio {
    int target;
    int source;  // -1: /dev/null
  };
  std::vector<Stdio> stdio;
  std::vector<std::pair<int, int>> passed;  // copy, and the number it gets
  const char* cwd = nullptr;
  bool own_group = false;
  pid_t die_with = 0;  // the parent whose end kills the child; 0: none
  int close_from = 3;  // every descriptor from here is closed, but `report`
  int report = -1;     // write end: the errno of a failed start
  std::optional<rlimit> nofile;
  std::vector<std::string> programs;  // tried in order, as a PATH search does
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// The candidates of a PATH search for `name`, as execvp tries them.
std::vector<std::string> program_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

[[noreturn]] void run_child(const ExecPlan& p) {
  int err = 0;
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // The C library's own signals refuse a change; that is fine.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  if (p.die_with != 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) goto failed;
    // A parent that died before the line above sends no signal: the child
    // has been handed to another process by now, and nobody waits for it.
    if (::getppid() != p.die_with) ::_exit(127);
  }
  if (p.own_group && ::setpgid(0, 0) != 0) goto failed;
  for (const auto& io : p.stdio) {
    if (io.source < 0) {
      const int fd = ::open("/dev/null", O_RDWR);
      if (fd < 0) goto failed;
      if (fd != io.target) {
        if (::dup2(fd, io.target) < 0) goto failed;
        ::close(fd);
      }
    } else if (io.source == io.target) {
      if (::fcntl(io.target, F_SETFD, 0) != 0) goto failed;
    } else if (::dup2(io.source, io.target) < 0) {
      goto failed;
    }
  }
  for (const auto& [copy, to] : p.passed)
    if (::dup2(copy, to) < 0) goto failed;
  if (p.cwd && ::chdir(p.cwd) != 0) goto failed;
  if (p.report > p.close_from) ::close_range(static_cast<unsigned>(p.close_from), static_cast<unsigned>(p.report - 1), 0);
  ::close_range(static_cast<unsigned>(p.report + 1), ~0u, 0);
  if (p.nofile && ::setrlimit(RLIMIT_NOFILE, &*p.nofile) != 0) goto failed;
  {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  {
    bool denied = false;
    for (const auto& program : p.programs) {
      ::execve(program.c_str(), p.argv, p.envp);
      err = errno;
      if (err == EACCES) denied = true;
      else if (err != ENOENT && err != ENOTDIR) break;
    }
    if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  }
  goto report;
failed:
  err = errno;
report:
  (void)!::write(p.report, &err, sizeof err);
  ::_exit(127);
}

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

void set_child_descriptor_limit(rlim_t soft) { g_child_nofile.store(soft, std::memory_order_relaxed); }

Result<Child> Child::spawn(async::Executor ex, const std::vector<std::string>& argv,
                           const Options& opts) {
  if (argv.empty()) return fail("empty command");
  ExecPlan plan;
  std::optional<Pipe> in, out, err;
  auto set = [&](Stdio mode, int target, std::optional<Pipe>& p, bool child_reads) -> Result<void> {
    switch (mode) {
      case Stdio::inherit:
        return {};
      case Stdio::null:
        plan.stdio.push_back({target, -1});
        return {};
      case Stdio::pipe: {
        auto made = make_pipe();
        if (!made) return fail(made.error());
        p.emplace(std::move(*made));
        plan.stdio.push_back({target, child_reads ? p->read.fd : p->write.fd});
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
  // are close-on-exec here and closed in the child with the rest.
  const int first_free = 3 + static_cast<int>(opts.pass_fds.size());
  std::vector<Fd> passed;
  passed.reserve(opts.pass_fds.size());
  for (std::size_t i = 0; i < opts.pass_fds.size(); ++i) {
    const int copy = ::fcntl(opts.pass_fds[i], F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) return fail(os_error(errno));
    passed.emplace_back(copy);
    plan.passed.emplace_back(copy, 3 + static_cast<int>(i));
  }
  // How the child tells a failed start; above the passed range as well.
  auto report = make_pipe();
  if (!report) return fail(report.error());
  Fd report_write(::fcntl(report->write.fd, F_DUPFD_CLOEXEC, first_free));
  if (report_write.fd < 0) return fail(os_error(errno));
  ::close(report->write.release());
  // Only the standard streams and the passed descriptors reach the child.
  // Our own descriptors are close-on-exec, but a library's or one opened on
  // another thread a moment ago may not be yet, and a long-lived child such
  // as the tmux server would hold it (a listening socket, a client's
  // connection) for good.
  plan.close_from = first_free;
  plan.report = report_write.fd;
  plan.cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  plan.own_group = opts.own_group;
  if (opts.die_with_parent) plan.die_with = ::getpid();
  // A process that raised its own limit hands its children the one it
  // started with: programs with select() or fixed descriptor tables break
  // above 1024.
  if (const rlim_t soft = g_child_nofile.load(std::memory_order_relaxed); soft != 0) {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && soft < now.rlim_cur) plan.nofile = rlimit{soft, now.rlim_max};
  }
  plan.programs = program_candidates(argv[0]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  plan.argv = args.data();
  std::vector<char*> envp;
  if (opts.env.empty()) {
    plan.envp = environ;
  } else {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e; ++e) {
      const std::string_view name = name_of(*e);
      const bool replaced = std::any_of(opts.env.begin(), opts.env.end(),
                                        [&](const std::string& added) { return name_of(added) == name; });
      if (!replaced) envp.push_back(*e);
    }
    for (const auto& added : opts.env) envp.push_back(const_cast<char*>(added.c_str()));
    envp.push_back(nullptr);
    plan.envp = envp.data();
  }

  // Every signal stays blocked until the child has put back the defaults:
  // no handler of ours may run in it.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report_write.release());
  if (pid < 0) return fail(os_error(fork_err));
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report->read.fd, &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error(child_err));
  }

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

namespace {
// Whether the child has exited, without reaping it: until it is reaped its
// pid, and so its group's id, cannot be taken by another process. A pid
// that is gone or not ours counts as exited: there is nothing to wait for.
bool has_exited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;
  }
}

async::Task<void> until_exited(pid_t pid, std::optional<asio::posix::stream_descriptor>& pidfd) {
  while (!has_exited(pid)) {
    if (pidfd) {
      auto [ec] = co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    } else {
      co_await async::sleep(std::chrono::milliseconds(10));
    }
  }
}
}  // namespace

async::Task<std::optional<ExitStatus>> Child::end(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) co_return std::nullopt;
  bool exited = has_exited(pid_);
  if (!exited && grace > std::chrono::milliseconds::zero()) {
    auto waited = until_exited(pid_, pidfd_);
    exited = co_await async::timeout(grace, std::move(waited));
  }
  // A leader that exited holds its group's id until it is reaped, so what
  // is left of its group is still that group, and nobody else's.
  reap_now();
  pidfd_.reset();
  if (!exited) co_return std::nullopt;
  co_return reaped_;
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
