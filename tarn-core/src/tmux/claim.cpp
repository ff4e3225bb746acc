// One daemon per tmux server. A daemon's terminals are windows of its
// server, tagged with surface ids that every tree numbers from 1: a second
// daemon on the same server would take the first one's windows for its own,
// adopt them, type into them and close them. So a daemon claims its server
// before it runs a single tmux command, and holds the claim for as long as
// it runs; and it never takes over a server whose terminals are another
// state directory's, also when that directory's daemon is not running.

#include "tarn_core/process/identity.hpp"
#include "tarn_core/process/process.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_proto/utf8.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace tarn_core::tmux {

using namespace std::chrono_literals;
using tarn_proto::Error;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

// Made as tmux makes it, and refused where tmux refuses it: a directory of
// this user that nobody else may enter. A directory planted in /tmp by
// someone else is no place for the claim (nor for the server's socket).
Result<void> make_socket_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error(std::strerror(errno)).context(fmt::format("creating {}", dir.string())));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(Error(std::strerror(errno)).context(fmt::format("looking at {}", dir.string())));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & S_IRWXO) != 0)
    return fail(fmt::format("{} is not a private directory of this user", dir.string()));
  return {};
}

// The holder's pid and state directory, as its claim file says them.
struct Holder {
  std::string pid;
  std::string state_dir;
  friend bool operator==(const Holder&, const Holder&) = default;
};

std::optional<Holder> read_holder(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  const auto nl = text.find('\n');
  if (nl == std::string::npos || !text.ends_with('\n') || nl + 1 >= text.size()) return std::nullopt;
  return Holder{text.substr(0, nl), text.substr(nl + 1, text.size() - nl - 2)};
}

// Whose the server is, as far as it is known.
std::string driver(const std::optional<std::string>& pid, const std::optional<std::string>& state_dir) {
  std::string held = state_dir ? fmt::format("the tarn server of state directory {}", *state_dir)
                               : std::string("another tarn server");
  if (pid) held += fmt::format(" (pid {})", *pid);
  return held;
}

std::string refusal(const TmuxConfig& cfg, const std::optional<std::string>& pid,
                    const std::optional<std::string>& state_dir) {
  return fmt::format(
      "tmux server \"{}\" is driven by {}; a second tarn server needs a tmux server of its own: give it another "
      "--tmux-socket",
      cfg.socket, driver(pid, state_dir));
}

// Why a running daemon does not make its server again, `whose` saying
// whose it is now.
std::string not_ours(const TmuxConfig& cfg, const std::string& whose) {
  return fmt::format(
      "tmux server \"{}\" is not this tarn server's any more: {}. None of this one's terminals is made there and "
      "nothing there is touched; it is looked at again every few seconds, and taken back once it is free. Stop the "
      "other one, or restart this one with another --tmux-socket",
      cfg.socket, whose);
}

std::string refusal(const TmuxConfig& cfg, const std::optional<Holder>& holder) {
  if (!holder) return refusal(cfg, std::nullopt, std::nullopt);
  return refusal(cfg, holder->pid, holder->state_dir);
}

std::filesystem::path claim_file(const TmuxConfig& cfg) { return socket_directory() / (".tarn-claim-" + cfg.socket); }

// The claims of this process, by file: a daemon recorded on a server as
// this very process runs while one of them is held (tests and benchmarks
// run several daemons in one process, one after the other).
std::mutex g_held_mu;
std::map<std::filesystem::path, int> g_held;

}  // namespace

// The one maker of claims: a file this process has locked.
struct ClaimFile {
  static std::shared_ptr<ServerClaim> held(int fd, std::filesystem::path file) {
    return std::shared_ptr<ServerClaim>(new ServerClaim(fd, std::move(file)));
  }
};

namespace {

// A claim, or the lock held by someone else (and who, when the file says).
struct Busy {
  std::optional<Holder> holder;
};
using Tried = std::variant<std::shared_ptr<ServerClaim>, Busy>;

Result<Tried> try_take_once(const TmuxConfig& cfg, bool& lost) {
  const auto dir = socket_directory();
  if (auto made = make_socket_directory(dir); !made)
    return fail(std::move(made).error().context(fmt::format("claiming tmux server \"{}\"", cfg.socket)));
  // Never removed: a file that is unlinked while another daemon waits to
  // lock it would let that one lock a file nobody else sees.
  const auto path = claim_file(cfg);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(Error(std::strerror(errno)).context(fmt::format("claiming tmux server \"{}\": opening {}", cfg.socket,
                                                                path.string())));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return fail(fmt::format("claiming tmux server \"{}\": {} is not a regular file of this user", cfg.socket,
                            path.string()));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return fail(Error(std::strerror(err))
                      .context(fmt::format("claiming tmux server \"{}\": locking {}", cfg.socket, path.string())));
    }
    Busy busy{read_holder(fd)};
    ::close(fd);
    return Tried(std::move(busy));
  }
  // Removed between the open and the lock (by someone else's cleaner): a
  // lock on a file nobody else can open is no claim.
  struct stat there{};
  if (::fstat(fd, &st) != 0 || ::lstat(path.c_str(), &there) != 0 || st.st_dev != there.st_dev ||
      st.st_ino != there.st_ino) {
    ::close(fd);
    lost = true;
    return Tried(Busy{});
  }
  const std::string text = fmt::format("{}\n{}\n", ::getpid(), cfg.owner);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    spdlog::warn("writing the claim on tmux server \"{}\" into {}: {}", cfg.socket, path.string(),
                 std::strerror(errno));
  return Tried(ClaimFile::held(fd, path));
}

Result<Tried> try_take(const TmuxConfig& cfg) {
  for (int tries = 0;; ++tries) {
    bool lost = false;
    auto tried = try_take_once(cfg, lost);
    if (!lost || tries >= 20) return tried;
  }
}

// Whether the daemon recorded on a server runs: that process, started at
// that time, or one that cannot be told apart from it. `mine`: the claims
// on the server the caller holds itself.
bool recorded_daemon_runs(const ServerFound& found, const std::filesystem::path& file, int mine) {
  if (!found.daemon) return false;
  const auto who = process::parse_identity(*found.daemon);
  if (!who) return false;
  if (who->pid == ::getpid()) return ServerClaim::held_here(file) > mine;
  return process::presence(*who) != process::Presence::gone;
}

std::optional<std::string> recorded_pid(const ServerFound& found) {
  if (!found.daemon) return std::nullopt;
  const auto who = process::parse_identity(*found.daemon);
  return who ? std::optional<std::string>(std::to_string(who->pid)) : std::nullopt;
}

// The holder of a claim is the daemon it names, or what it left behind.
bool holder_gone(const Holder& holder) {
  const auto who = process::parse_identity(holder.pid);
  return who && who->pid != ::getpid() && process::presence(*who) == process::Presence::gone;
}

// How long a claim that is about to be let go is waited for: the child of
// a gone daemon closes it at its exec, a daemon refused its takeover as
// soon as it has looked at the server, each within moments even on a
// loaded machine.
constexpr auto kClaimWait = std::chrono::milliseconds(10s);

// Whether the claim `holder` holds will be let go without anyone giving
// way: its daemon is gone, or it is of another state directory on a server
// that holds this one's terminals, and is refused there.
async::Task<bool> let_go_soon(const TmuxConfig& cfg, const Holder& holder) {
  if (holder_gone(holder)) {
    spdlog::info("tmux server \"{}\" is claimed by what the gone tarn server of state directory {} (pid {}) left "
                 "running; waiting for it to let go",
                 cfg.socket, holder.state_dir, holder.pid);
    co_return true;
  }
  if (holder.state_dir == cfg.owner) co_return false;
  const ServerFound found = co_await look_at_server(cfg);
  if (takeover(found, cfg.owner) != Takeover::ours || recorded_daemon_runs(found, claim_file(cfg), 0))
    co_return false;
  spdlog::info("tmux server \"{}\" holds the terminals of this state directory, and the starting tarn server of "
               "state directory {} (pid {}) claims it; waiting for it to give way",
               cfg.socket, holder.state_dir, holder.pid);
  co_return true;
}

}  // namespace

// How long a running daemon waits for a claim another process holds before
// it says its server is not its own: a daemon starting while the server
// still names this one is refused there, and lets go, within moments.
constexpr auto kReclaimWait = std::chrono::milliseconds(3s);

ServerClaim::ServerClaim(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {
  std::lock_guard g(g_held_mu);
  ++g_held[file_];
}

int ServerClaim::held_here(const std::filesystem::path& file) {
  std::lock_guard g(g_held_mu);
  const auto it = g_held.find(file);
  return it == g_held.end() ? 0 : it->second;
}

bool ServerClaim::file_is_held() const {
  struct stat held{}, there{};
  if (::fstat(fd_, &held) != 0 || ::lstat(file_.c_str(), &there) != 0) return false;
  return held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

void ServerClaim::swap_with(ServerClaim& other) {
  std::swap(fd_, other.fd_);
  std::swap(file_, other.file_);
}

Result<std::shared_ptr<ServerClaim>> ServerClaim::take(const TmuxConfig& cfg) {
  for (int look = 0;; ++look) {
    auto tried = try_take(cfg);
    if (!tried) return fail(std::move(tried).error());
    if (auto* claim = std::get_if<std::shared_ptr<ServerClaim>>(&*tried)) return std::move(*claim);
    const auto& holder = std::get<Busy>(*tried).holder;
    // The holder writes who it is right after it has locked the file: a
    // look that comes in between finds it empty, and looks again.
    if (holder || look >= 50) return fail(refusal(cfg, holder));
    std::this_thread::sleep_for(2ms);
  }
}

void ServerClaim::let_go() {
  if (fd_ < 0) return;
  // Still held here: nobody else has written into it yet.
  (void)::ftruncate(fd_, 0);
  ::close(std::exchange(fd_, -1));
  std::lock_guard g(g_held_mu);
  if (--g_held[file_] == 0) g_held.erase(file_);
}

ServerClaim::~ServerClaim() { let_go(); }

namespace {

async::Task<std::optional<std::string>> server_option(const TmuxConfig& cfg, std::string_view name) {
  std::vector<std::string> show{"tmux", "-L", cfg.socket, "show-options", "-s", "-v", std::string(name)};
  process::Options opts;
  opts.out = process::Stdio::pipe;
  auto shown = co_await process::run(std::move(show), opts, std::chrono::milliseconds(10s));
  // Unset, the option is refused as unknown.
  if (!shown || !shown->status.success()) co_return std::nullopt;
  std::string value = tarn_proto::utf8::repair(shown->out);
  if (value.ends_with('\n')) value.pop_back();
  if (value.empty()) co_return std::nullopt;
  co_return value;
}

}  // namespace

async::Task<ServerFound> look_at_server(TmuxConfig cfg) {
  ServerFound found;
  // Every session's windows: a terminal is a terminal wherever it was
  // moved. A server that is not running, or does not answer, holds none
  // that this start could take; its own start says what is wrong with it.
  std::vector<std::string> list{"tmux", "-L", cfg.socket, "list-windows", "-a", "-F", "#{@tarn_surface}"};
  process::Options opts;
  opts.out = process::Stdio::pipe;
  auto listed = co_await process::run(std::move(list), opts, std::chrono::milliseconds(10s));
  if (!listed || !listed->status.success()) co_return found;
  for (const char c : listed->out)
    if (c != '\n' && c != '\r') found.terminals = true;
  // Looked at with no terminal there as well: a daemon that runs drives the
  // server whether or not it has a terminal open at the moment.
  found.daemon = co_await server_option(cfg, kDaemonOption);
  found.recorded = co_await server_option(cfg, kOwnerOption);
  co_return found;
}

Takeover takeover(const ServerFound& found, std::string_view owner) {
  if (!found.terminals) return Takeover::free;
  if (!found.recorded) return Takeover::unrecorded;
  return *found.recorded == owner ? Takeover::ours : Takeover::foreign;
}

async::Task<Result<std::shared_ptr<ServerClaim>>> claim_server(TmuxConfig cfg) {
  const auto deadline = async::Clock::now() + kClaimWait;
  std::shared_ptr<ServerClaim> claim;
  std::optional<Holder> judged;
  bool waiting = false;
  for (int unnamed = 0;;) {
    auto tried = try_take(cfg);
    if (!tried) co_return fail(std::move(tried).error());
    if (auto* taken = std::get_if<std::shared_ptr<ServerClaim>>(&*tried)) {
      claim = std::move(*taken);
      break;
    }
    const auto& holder = std::get<Busy>(*tried).holder;
    if (!holder) {
      // The holder writes who it is right after it has locked the file.
      if (++unnamed > 50) co_return fail(refusal(cfg, holder));
      co_await async::sleep(2ms);
      continue;
    }
    if (judged != holder) {
      judged = holder;
      waiting = co_await let_go_soon(cfg, *holder);
    }
    if (waiting && async::Clock::now() < deadline) {
      co_await async::sleep(10ms);
      continue;
    }
    if (waiting && holder_gone(*holder))
      co_return fail(fmt::format("tmux server \"{}\" is still claimed by a process that the tarn server of state "
                                 "directory {} (pid {}), which is not running, left behind: it holds {} open",
                                 cfg.socket, holder->state_dir, holder->pid, claim_file(cfg).string()));
    co_return fail(refusal(cfg, holder));
  }
  const ServerFound found = co_await look_at_server(cfg);
  // Whatever became of the claim file (a cleaner of /tmp, a user): the
  // server itself says which daemon drives it.
  if (recorded_daemon_runs(found, claim_file(cfg), 1))
    co_return fail(refusal(cfg, recorded_pid(found), found.recorded));
  switch (takeover(found, cfg.owner)) {
    case Takeover::free:
    case Takeover::ours:
      break;
    case Takeover::unrecorded:
      spdlog::info("tmux server \"{}\" holds terminals with no state directory recorded; taking them as this "
                   "one's {}",
                   cfg.socket, cfg.owner);
      break;
    case Takeover::foreign:
      co_return fail(fmt::format(
          "tmux server \"{}\" holds the terminals of state directory {}, whose tarn server is not running: start "
          "that one (tarn server --state-dir {}), or give this one another --tmux-socket",
          cfg.socket, *found.recorded, *found.recorded));
  }
  // Decided under the claim, and recorded there before it is given: a
  // daemon holding a claim whose file was removed under it (a running one
  // taking its server back) decides the same way, and only one of the two
  // is recorded.
  const Recorded recorded = co_await record_driver(cfg, found.daemon);
  if (recorded == Recorded::refused) {
    const ServerFound now = co_await look_at_server(cfg);
    co_return fail(start_refusal(cfg, now));
  }
  co_return claim;
}

async::Task<Result<void>> reclaim_server(TmuxConfig cfg, ServerClaim& claim) {
  // Held all along or not, the server is looked at: a daemon whose claim
  // file was removed and made again meanwhile may hold a claim of its own,
  // and the server's record is what the two decide by.
  std::shared_ptr<ServerClaim> fresh;
  if (!claim.file_is_held()) {
    const auto deadline = async::Clock::now() + kReclaimWait;
    for (;;) {
      auto tried = try_take(cfg);
      if (!tried) co_return fail(std::move(tried).error());
      if (auto* taken = std::get_if<std::shared_ptr<ServerClaim>>(&*tried)) {
        fresh = std::move(*taken);
        break;
      }
      const auto& holder = std::get<Busy>(*tried).holder;
      if (async::Clock::now() >= deadline) {
        const std::string whose =
            holder ? driver(holder->pid, holder->state_dir) : std::string("another tarn server");
        co_return fail(not_ours(cfg, whose + " claimed it while this one's claim file was gone"));
      }
      co_await async::sleep(20ms);
    }
  }
  // Refused, it holds no claim: one it kept would keep the daemon that
  // drives the server out of its own next start.
  auto refuse = [&](const std::string& whose) {
    if (!fresh) claim.let_go();
    return fail(not_ours(cfg, whose));
  };
  const ServerFound found = co_await look_at_server(cfg);
  // The claims of this process on it: the one held (whose file may be
  // gone) and the one just taken. A daemon recorded there as this very
  // process is this one.
  const int mine = (claim.holds() ? 1 : 0) + (fresh ? 1 : 0);
  if (recorded_daemon_runs(found, claim_file(cfg), mine))
    co_return refuse(driver(recorded_pid(found), found.recorded) + " drives it");
  if (takeover(found, cfg.owner) == Takeover::foreign)
    co_return refuse(fmt::format("it holds the terminals of state directory {}", *found.recorded));
  const Recorded recorded = co_await record_driver(cfg, found.daemon);
  if (recorded == Recorded::refused) {
    const ServerFound now = co_await look_at_server(cfg);
    co_return refuse(driver(recorded_pid(now), now.recorded) + " drives it");
  }
  if (fresh) {
    claim.swap_with(*fresh);
    spdlog::info("claimed tmux server \"{}\" again: its claim file had gone {}", cfg.socket,
                 claim_file(cfg).string());
  }
  co_return Result<void>();
}

std::string start_refusal(const TmuxConfig& cfg, const ServerFound& found) {
  return refusal(cfg, recorded_pid(found), found.recorded);
}

std::string driven_by_another(const TmuxConfig& cfg, const ServerFound& found) {
  return not_ours(cfg, driver(recorded_pid(found), found.recorded) + " drives it");
}

}  // namespace tarn_core::tmux
