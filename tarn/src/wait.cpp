/*
 * Lets one process wait for another's named signal, or for text to show on a terminal screen, as
 * coroutines that suspend between polls instead of blocking the thread. A signal is an empty file
 * in a per-user directory: the sender creates it and the waiter takes it by unlinking it, so it
 * can be sent before anyone waits. Text is sought by asking the daemon for the screen again and
 * again. Both waits measure one steady-clock deadline and clip their sleeps to it. The entry point
 * checks the arguments, picks one path and prints OK only on success.
 */
#include "tarn/wait.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_call.hpp"
#include "tarn_proto/json.hpp"

namespace tarn::wait {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tarn_proto::Error;
using tarn_proto::fail;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSignalPoll = std::chrono::milliseconds(50);
constexpr auto kScreenPoll = std::chrono::milliseconds(250);
// Far enough to mean "no limit", near enough that now() + it cannot overflow.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 100);

// Takes the errno value by copy, so calls made while the context text is built cannot change which
// error is reported.
Error errno_error(int err) { return Error(std::strerror(err)); }

// Suspends only the calling coroutine; other work on the same executor goes on meanwhile. The
// timer lives in the coroutine frame for the whole wait.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// With a 50 ms step and 20 ms left this gives 20 ms, so the last sleep ends at the deadline. Once
// the deadline has passed the result is negative, which the timer treats as already expired.
Clock::duration left_until(Clock::time_point deadline, Clock::duration step) {
  return std::min<Clock::duration>(step, deadline - Clock::now());
}

}  // namespace

// Closes the descriptor held so far, then leaves -1 in the source so that only one object closes
// the taken one. Without the self check, a self-move would close the descriptor and keep its stale
// number.
SignalDir& SignalDir::operator=(SignalDir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

SignalDir::~SignalDir() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path temp_base() {
  // A relative TMPDIR would put the directory wherever the caller happens to
  // stand, so two processes would not meet; treat it like an unset one.
  if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') return t;
#ifdef __APPLE__
  char buf[1024];
  // confstr returns the size it needs, terminator included: 0 means no value, and more than the
  // buffer means a truncated path. Both cases fall through to /tmp.
  if (std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf); n > 0 && n <= sizeof buf) return buf;
#endif
  return "/tmp";
}

Result<SignalDir> signal_dir() { return signal_dir_in(temp_base()); }

Result<SignalDir> signal_dir_in(const fs::path& base) {
  fs::path path = base / ("tarn-wait-for-" + std::to_string(::getuid()));
  // EEXIST is expected, since the sender or the waiter may have come first. Whatever already
  // stands there must still pass the checks below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_error(errno).context("creating " + path.string()));
  // Built here because the path is moved away before the last check that reports this error.
  const Error not_private(path.string() + " is not a private directory of this user");
  // The checks below are made on the opened directory itself, and every later
  // operation goes through this descriptor, so a directory swapped in after
  // the check is never used.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_private);
    return fail(errno_error(errno).context("checking " + path.string()));
  }
  // The object owns the descriptor from here on, so the failing returns below close it too.
  SignalDir dir(std::move(path), fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno).context("checking " + dir.path().string()));
  // Any group or other permission bit is refused: 0700 passes, while 0750 leaves 050 under the
  // mask and fails.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) return fail(not_private);
  return dir;
}

// Hex keeps every byte of the name out of the path syntax: "a/b" becomes "612f62.sig" and stays
// inside the directory. "empty.sig" cannot clash with an encoded name, as 'm' is not a hex digit.
std::string signal_file_name(std::string_view name) {
  if (name.empty()) return "empty.sig";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size() * 2 + 4);
  // The bytes must be unsigned: a negative char would give a negative index into the digit table.
  for (unsigned char c : name) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  out += ".sig";
  return out;
}

fs::path signal_path(const SignalDir& dir, std::string_view name) { return dir.path() / signal_file_name(name); }

// Without O_EXCL, sending a signal that is still pending succeeds and leaves the one file, so two
// sends before a wait release only one waiter.
Result<void> send_signal(const SignalDir& dir, std::string_view name) {
  // O_NOFOLLOW: a link planted in our place is refused, not written through;
  // O_NONBLOCK: a FIFO planted there does not block the sender.
  const int fd = ::openat(dir.fd(), signal_file_name(name).c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error(errno).context("creating signal file " + signal_path(dir, name).string()));
  ::close(fd);
  return {};
}

// Yields true when the signal was taken, false on timeout, and an error for anything but a missing
// file. Unlinking succeeds for one caller only, so of several waiters on a name just one gets each
// signal. The directory is held by reference and must outlive the coroutine.
asio::awaitable<Result<bool>> wait_signal(const SignalDir& dir, std::string name, std::chrono::nanoseconds timeout) {
  const std::string file = signal_file_name(name);
  const Clock::time_point deadline = Clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongestWait);
  for (;;) {
    if (::unlinkat(dir.fd(), file.c_str(), 0) == 0) co_return true;
    if (errno != ENOENT)
      co_return fail(errno_error(errno).context("taking signal " + signal_path(dir, name).string()));
    // Tested after the attempt, so a timeout of 0 still checks once.
    if (Clock::now() >= deadline) co_return false;
    co_await sleep_for(left_until(deadline, kSignalPoll));
  }
}

asio::awaitable<Result<void>> wait_for_text(std::string socket, cli::Target target, std::string pattern,
                                            bool scrollback, std::chrono::nanoseconds timeout) {
  // An empty pattern is found in any string, so the wait would succeed at once.
  if (pattern.empty()) co_return fail("--text must not be empty");
  const Clock::time_point deadline = Clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongestWait);
  // An absent target is sent as JSON null; the key itself stays in the request.
  const auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  const nlohmann::json params = {
      {"surface", opt(target.surface)},
      {"workspace", opt(target.workspace)},
      {"scrollback", scrollback},
  };
  for (;;) {
    auto reply = co_await agent::call(socket, "term.read_screen", params);
    // A failed call ends the wait at once; only a reply without the text is polled again.
    if (!reply) co_return fail(std::move(reply.error()));
    if (const auto it = reply->find("text"); it != reply->end() && it->is_string()) {
      if (it->get_ref<const std::string&>().find(pattern) != std::string::npos) co_return Result<void>{};
    }
    if (Clock::now() >= deadline)
      co_return fail("wait-for timed out waiting for " + tarn_proto::json::quote_debug(pattern) + " on screen");
    co_await sleep_for(left_until(deadline, kScreenPoll));
  }
}

Result<std::chrono::nanoseconds> timeout_from_seconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return fail("--timeout must be a number of seconds");
  const double ns = std::round(seconds * 1e9);
  const double cap = static_cast<double>(std::chrono::nanoseconds(kLongestWait).count());
  // Compared as doubles before the cast, because converting a double beyond the int64 range is
  // undefined. For example, 1.5 s gives 1500000000 ns, and 1e300 s gives the cap.
  if (ns >= cap) return std::chrono::nanoseconds(kLongestWait);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// The timeout is validated first, even when only sending, where it is not used. Each failure
// returns before the OK line.
asio::awaitable<Result<void>> run(std::optional<std::string> name, bool signal, std::optional<std::string> text,
                                  bool scrollback, double timeout_seconds, cli::Target target, std::string socket) {
  auto timeout = timeout_from_seconds(timeout_seconds);
  if (!timeout) co_return fail(std::move(timeout.error()));
  if (!name && !text) co_return fail("wait-for requires a name (or --text PATTERN)");
  if (text) {
    if (name) co_return fail("wait-for takes a signal name or --text, not both");
    if (signal) co_return fail("-S/--signal needs a name");
    auto r = co_await wait_for_text(std::move(socket), std::move(target), std::move(*text), scrollback, *timeout);
    if (!r) co_return r;
  } else {
    auto dir = signal_dir();
    if (!dir) co_return fail(std::move(dir.error()));
    if (signal) {
      if (auto r = send_signal(*dir, *name); !r) co_return r;
    } else {
      auto taken = co_await wait_signal(*dir, *name, *timeout);
      if (!taken) co_return fail(std::move(taken.error()));
      if (!*taken) co_return fail("wait-for timed out waiting for '" + *name + "'");
    }
  }
  std::fputs("OK\n", stdout);
  co_return Result<void>{};
}

}  // namespace tarn::wait
