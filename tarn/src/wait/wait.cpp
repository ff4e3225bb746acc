/*
 * Blocking form of wait-for: the calling thread sleeps between polls until a named signal arrives,
 * a pattern shows on screen or the deadline passes. Signals are files in a private per-user
 * directory, created by the sender and removed by the waiter that takes them, so they outlast the
 * sending process. Every file operation on a signal goes through the directory descriptor that was
 * checked on opening. Screen text comes from repeated daemon calls over the socket. The command's
 * entry point turns a timeout into an error and reports success with OK.
 */
#include "tarn/wait/wait.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarn/client/client.hpp"
#include "tarn_proto/json.hpp"

namespace tarn::wait {

namespace fs = std::filesystem;
using tarn_proto::Error;
using tarn_proto::fail;
using Clock = std::chrono::steady_clock;

namespace {

// Each signal poll is one unlinkat call, whereas each screen poll is a request to the daemon.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);
constexpr auto kScreenPoll = std::chrono::milliseconds(250);
// Far enough to mean "no limit", near enough that now() + it cannot overflow.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 100);

// The shorter of one poll step and the time remaining. A negative result, when the deadline has
// just passed, makes the thread sleep return at once.
Clock::duration left_until(Clock::time_point deadline, Clock::duration step) {
  return std::min<Clock::duration>(step, deadline - Clock::now());
}

}  // namespace

// The old descriptor is closed before the new one is taken over, and the source is set to -1 so
// its destructor leaves the descriptor alone. The self check keeps an object from closing its own
// descriptor and then holding the dead number.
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
  // The result counts the terminating NUL, so a size equal to the buffer still fits. A larger one
  // means the path was cut short, and 0 means there is none; /tmp is used then.
  if (std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf); n > 0 && n <= sizeof buf) return buf;
#endif
  return "/tmp";
}

Result<SignalDir> signal_dir() { return signal_dir_in(temp_base()); }

// Returns a directory that is owned by the effective user and closed to all others, creating it
// when needed. The user id in the name gives users who share one temp base separate directories.
Result<SignalDir> signal_dir_in(const fs::path& base) {
  fs::path path = base / ("tarn-wait-for-" + std::to_string(::getuid()));
  // Either side may get here first, so an existing entry is no error yet; the checks after the
  // open decide whether it is acceptable.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(tarn_proto::os_error(errno).context("creating " + path.string()));
  const Error not_private(path.string() + " is not a private directory of this user");
  // The checks below are made on the opened directory itself, and every later
  // operation goes through this descriptor, so a directory swapped in after
  // the check is never used.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once because the lstat below may overwrite errno.
    const int err = errno;
    // ELOOP: a symbolic link; ENOTDIR: some other file; EACCES on a path
    // another user owns: their directory, planted before ours.
    struct stat st {};
    // Another user's 0700 directory cannot be opened, so its owner is read from the path instead.
    // EACCES with our own user as owner falls through to the plain system error.
    if (err == ELOOP || err == ENOTDIR ||
        (err == EACCES && ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()))
      return fail(not_private);
    return fail(tarn_proto::os_error(err).context("checking " + path.string()));
  }
  // Takes ownership of the descriptor, so every later return closes it or hands it on. The local
  // path is moved from here, which is why later messages ask the object for it.
  SignalDir dir(std::move(path), fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(tarn_proto::os_error(errno).context("checking " + dir.path().string()));
  // mkdir's mode does not apply to a directory that already existed, so the mode is tested here:
  // 0755 leaves 055 under the mask and is refused.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) return fail(not_private);
  return dir;
}

// Two hex digits per byte make any name a valid file name: ".." becomes "2e2e.sig" and cannot
// climb out of the directory. Different names give different files, and "empty.sig" matches no
// encoded name. Sender and waiter must both use this mapping to meet.
std::string signal_file_name(std::string_view name) {
  if (name.empty()) return "empty.sig";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size() * 2 + 4);
  // Unsigned, so byte 0xC3 splits into 12 and 3 and gives "c3"; a signed value could index before
  // the table.
  for (unsigned char c : name) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  out += ".sig";
  return out;
}

fs::path signal_path(const SignalDir& dir, std::string_view name) { return dir.path() / signal_file_name(name); }

// The file's existence is the whole message. An existing file is opened without error, so repeated
// sends before a wait count as one.
Result<void> send_signal(const SignalDir& dir, std::string_view name) {
  // O_NOFOLLOW: a link planted in our place is refused, not written through;
  // O_NONBLOCK: a FIFO planted there does not block the sender.
  const int fd = ::openat(dir.fd(), signal_file_name(name).c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(tarn_proto::os_error(errno).context("creating signal file " + signal_path(dir, name).string()));
  ::close(fd);
  return {};
}

// Taking the signal is the unlink itself, so there is no gap between seeing and consuming it in
// which a second waiter could take the same one. False means the deadline passed; errors other
// than a missing file end the wait.
Result<bool> wait_signal(const SignalDir& dir, std::string_view name, std::chrono::nanoseconds timeout) {
  const std::string file = signal_file_name(name);
  const Clock::time_point deadline = Clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongestWait);
  for (;;) {
    if (::unlinkat(dir.fd(), file.c_str(), 0) == 0) return true;
    if (errno != ENOENT)
      return fail(tarn_proto::os_error(errno).context("taking signal " + signal_path(dir, name).string()));
    // The attempt comes first, so a signal already sent is taken even with a timeout of 0.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(left_until(deadline, kSignalPoll));
  }
}

Result<void> wait_for_text(const std::string& socket, const cli::Target& target, const std::string& pattern,
                           bool scrollback, std::chrono::nanoseconds timeout) {
  // Searching for an empty string matches at position 0 of any text, which would end the wait at
  // once.
  if (pattern.empty()) return fail("--text must not be empty");
  const Clock::time_point deadline = Clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongestWait);
  const auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  const nlohmann::json params = {
      {"surface", opt(target.surface)},
      {"workspace", opt(target.workspace)},
      {"scrollback", scrollback},
  };
  for (;;) {
    auto reply = tarn::call(socket, "term.read_screen", params);
    if (!reply) return fail(std::move(reply.error()));
    // A reply with no string under "text" counts as not matching yet and is polled again, unlike a
    // failed call, which ends the wait.
    if (const auto it = reply->find("text"); it != reply->end() && it->is_string()) {
      if (it->get_ref<const std::string&>().find(pattern) != std::string::npos) return {};
    }
    // Checked only between calls, so the screen is read at least once, and this loop does not cut
    // short a call in progress.
    if (Clock::now() >= deadline)
      return fail("wait-for timed out waiting for " + tarn_proto::json::quote_debug(pattern) + " on screen");
    std::this_thread::sleep_for(left_until(deadline, kScreenPoll));
  }
}

// Converts seconds to whole nanoseconds, so 0.25 gives 250000000. Zero is allowed and means a
// single check; NaN, infinities and negative values are errors.
Result<std::chrono::nanoseconds> timeout_from_seconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return fail("--timeout must be a number of seconds");
  const double ns = std::round(seconds * 1e9);
  const double cap = static_cast<double>(std::chrono::nanoseconds(kLongestWait).count());
  // Must come before the cast, which is undefined for doubles outside the int64 range. The cap,
  // about 3.15e18 ns, fits that range.
  if (ns >= cap) return std::chrono::nanoseconds(kLongestWait);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// Argument errors are reported before any directory is created or daemon called. A name and a text
// exclude each other, and the signal flag goes only with a name.
Result<void> run(const std::string& socket, cli::cmd::WaitFor cmd) {
  auto timeout = timeout_from_seconds(cmd.timeout);
  if (!timeout) return fail(std::move(timeout.error()));
  if (!cmd.name && !cmd.text) return fail("wait-for requires a name (or --text PATTERN)");
  if (cmd.text) {
    if (cmd.name) return fail("wait-for takes a signal name or --text, not both");
    if (cmd.signal) return fail("-S/--signal needs a name");
    if (auto r = wait_for_text(socket, cmd.target, *cmd.text, cmd.scrollback, *timeout); !r) return r;
  } else {
    auto dir = signal_dir();
    if (!dir) return fail(std::move(dir.error()));
    if (cmd.signal) {
      if (auto r = send_signal(*dir, *cmd.name); !r) return r;
    } else {
      auto taken = wait_signal(*dir, *cmd.name, *timeout);
      if (!taken) return fail(std::move(taken.error()));
      // The wait reports a timeout as a plain false; here it becomes the error the user sees.
      if (!*taken) return fail("wait-for timed out waiting for '" + *cmd.name + "'");
    }
  }
  std::fputs("OK\n", stdout);
  return {};
}

}  // namespace tarn::wait
