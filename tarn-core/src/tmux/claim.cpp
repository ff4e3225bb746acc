// One daemon per tmux server. A daemon's terminals are windows of its
// server, tagged with surface ids that every tree numbers from 1: a second
// daemon on the same server would take the first one's windows for its own,
// adopt them, type into them and close them. So a daemon claims its server
// before it runs a single tmux command, and holds the claim for as long as
// it runs; and it never takes over a server whose terminals are another
// state directory's, also when that directory's daemon is not running.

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
#include <thread>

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

std::string refusal(const TmuxConfig& cfg, const std::optional<Holder>& holder) {
  const std::string held =
      holder ? fmt::format("the tarn server of state directory {} (pid {})", holder->state_dir, holder->pid)
             : std::string("another tarn server");
  return fmt::format(
      "tmux server \"{}\" is driven by {}; a second tarn server needs a tmux server of its own: give it another "
      "--tmux-socket",
      cfg.socket, held);
}

}  // namespace

Result<std::shared_ptr<ServerClaim>> ServerClaim::take(const TmuxConfig& cfg) {
  const auto dir = socket_directory();
  if (auto made = make_socket_directory(dir); !made)
    return fail(std::move(made).error().context(fmt::format("claiming tmux server \"{}\"", cfg.socket)));
  // Never removed: a file that is unlinked while another daemon waits to
  // lock it would let that one lock a file nobody else sees.
  const auto path = dir / (".tarn-claim-" + cfg.socket);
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
    // The holder writes who it is right after it has locked the file: a
    // look that comes in between finds it empty, and looks again.
    std::optional<Holder> holder;
    for (int look = 0; look < 50 && !(holder = read_holder(fd)); ++look) std::this_thread::sleep_for(2ms);
    ::close(fd);
    return fail(refusal(cfg, holder));
  }
  const std::string text = fmt::format("{}\n{}\n", ::getpid(), cfg.owner);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    spdlog::warn("writing the claim on tmux server \"{}\" into {}: {}", cfg.socket, path.string(),
                 std::strerror(errno));
  return std::shared_ptr<ServerClaim>(new ServerClaim(fd));
}

ServerClaim::~ServerClaim() {
  // Still held here: nobody else has written into it yet.
  (void)::ftruncate(fd_, 0);
  ::close(fd_);
}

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
  if (!found.terminals) co_return found;
  std::vector<std::string> show{"tmux", "-L", cfg.socket, "show-options", "-s", "-v", std::string(kOwnerOption)};
  auto shown = co_await process::run(std::move(show), opts, std::chrono::milliseconds(10s));
  // Unset, the option is refused as unknown.
  if (shown && shown->status.success()) {
    std::string dir = tarn_proto::utf8::repair(shown->out);
    if (dir.ends_with('\n')) dir.pop_back();
    if (!dir.empty()) found.recorded = std::move(dir);
  }
  co_return found;
}

Takeover takeover(const ServerFound& found, std::string_view owner) {
  if (!found.terminals) return Takeover::free;
  if (!found.recorded) return Takeover::unrecorded;
  return *found.recorded == owner ? Takeover::ours : Takeover::foreign;
}

async::Task<Result<std::shared_ptr<ServerClaim>>> claim_server(TmuxConfig cfg) {
  auto claim = ServerClaim::take(cfg);
  if (!claim) co_return fail(std::move(claim).error());
  const ServerFound found = co_await look_at_server(cfg);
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
  co_return std::move(*claim);
}

}  // namespace tarn_core::tmux
