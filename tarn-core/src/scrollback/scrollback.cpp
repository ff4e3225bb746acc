/*
 * Saves, stages, prunes and forgets the scrollback text of surfaces, one file per surface in a
 * private directory. Each of these operations first calls open_dir, which checks the directory and
 * returns a descriptor, and then names files relative to it, so the directory checked is the
 * directory used. save writes a temporary file and renames it; stage_restore makes the copy that
 * the command from restore_command prints and deletes. Errors reach the caller from save only:
 * prune and forget end quietly, and stage_restore answers with nothing.
 */
#include "tarn_core/scrollback/scrollback.hpp"

#include "tarn_core/text/text.hpp"
#include "tarn_proto/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

namespace tarn_core::scrollback {

namespace fs = std::filesystem;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

// Saves of one surface take turns, so they never share the temporary file.
std::mutex& save_lock(const fs::path& p) {
  // Picked by hash, so a path maps to the same mutex each time; unrelated paths that share one
  // merely wait.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(p.string()) % locks.size()];
}

std::string errno_text(int err) { return std::strerror(err); }

// A descriptor closed when the scope ends.
class Fd {
 public:
  // Takes the result of open as it is, failed or not; callers test get(), and the destructor skips
  // a negative value.
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left with -1, so the descriptor is closed once.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership for a caller that closes the descriptor itself and checks the result, as
  // write_private does.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads errno, so it must run before another call that may change it.
tarn_proto::Error os_error(const std::string& what) { return tarn_proto::Error(errno_text(errno)).context(what); }

// The scrollback directory, reached through a descriptor: a link planted in
// its place is not followed, and a directory of another user is refused.
// Made private when it is not. Nothing when it does not exist and `create`
// is false.
Result<std::optional<Fd>> open_dir(const fs::path& state_dir, bool create) {
  const fs::path d = dir(state_dir);
  if (create) {
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    if (ec) return fail(tarn_proto::Error(ec.message()).context("creating " + state_dir.string()));
    // An existing entry is accepted here; the open below decides whether it is a usable directory.
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("creating " + d.string()));
  }
  Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT && !create) return std::optional<Fd>();
    return fail(os_error("opening " + d.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error("opening " + d.string()));
  if (st.st_uid != ::geteuid()) return fail("opening " + d.string() + ": owned by another user");
  // 077 covers the group and other bits: 0755 leaves 055 and is set to 0700, while 0700 is left
  // alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return fail(os_error("securing " + d.string()));
  return std::optional<Fd>(std::move(fd));
}

// Writes the whole text to `name` in the directory as a new 0600 file. A
// file or link already there is removed first, never written through.
Result<void> write_private(int dir_fd, const std::string& name, std::string_view data) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error("writing " + name));
  // O_EXCL makes the open fail if the name has appeared again since the unlink.
  Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(os_error("writing " + name));
  Result<void> r;
  std::size_t off = 0;
  while (r && off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so one is given for the error text.
      if (n == 0) errno = EIO;
      r = fail(os_error("writing " + name));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd.release()) != 0 && r) r = fail(os_error("writing " + name));
  // No half-written file stays behind.
  if (!r) ::unlinkat(dir_fd, name.c_str(), 0);
  return r;
}

// The bytes of a regular file in the directory; nothing when it is missing,
// empty, not a regular file or cannot be read.
std::optional<std::string> read_saved(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the fstat below
  // then turns it away.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Whether a line shows nothing once its escape sequences are left out.
bool blank_line(std::string_view line) {
  std::string visible;
  visible.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\x1b') {
      visible.push_back(line[i++]);
      continue;
    }
    // After ESC [ the bytes up to the first one from 0x40 to 0x7E are skipped: ESC[0m with two
    // spaces behind it leaves just the spaces, a blank line.
    if (i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7E)) ++i;
      if (i < line.size()) ++i;  // the final character
    } else {
      ++i;  // the ESC alone; what follows counts as text
    }
  }
  return tarn_proto::utf8::is_blank(visible);
}

}  // namespace

fs::path dir(const fs::path& state_dir) { return state_dir / "scrollback"; }

// Whatever the id holds, the name has no slash and no dot but that of .txt: "ws:1" gives
// "ws_1.txt". restore_path relies on this when it swaps the ending.
std::string file_name(std::string_view surface) {
  std::string out;
  out.reserve(surface.size() + 4);
  for (std::size_t i = 0; i < surface.size();) {
    unsigned char c = static_cast<unsigned char>(surface[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    std::size_t len = text::utf8_char_len(surface.substr(i));
    // Length 0 means an invalid byte; the step of 1 keeps the loop moving.
    i += len ? len : 1;
  }
  return out + ".txt";
}

fs::path path(const fs::path& state_dir, std::string_view surface) { return dir(state_dir) / file_name(surface); }

fs::path restore_path(const fs::path& state_dir, std::string_view surface) {
  return path(state_dir, surface).replace_extension("restore");
}

// Text made of blank lines alone gives an empty result. Over the limit, lines are lost from the
// start, so the latest output survives.
std::string prepare(std::string_view captured) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = captured.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(captured.substr(start));
      break;
    }
    lines.push_back(captured.substr(start, nl - start));
    start = nl + 1;
  }
  while (!lines.empty() && blank_line(lines.back())) lines.pop_back();
  if (lines.empty()) return {};
  std::string out;
  std::size_t total = lines.size();
  for (auto l : lines) total += l.size();
  out.reserve(total);
  for (auto l : lines) {
    out.append(l);
    out.push_back('\n');
  }
  if (out.size() <= kMaxBytes) return out;
  // With a limit of 6, "one\ntwo\nsix\n" has 12 bytes and pos is 6, inside "two". The newline at 7
  // ends that line and "six\n" is returned. A single line over the limit leaves nothing.
  std::size_t pos = out.size() - kMaxBytes;
  while (pos < out.size() && (static_cast<unsigned char>(out[pos]) & 0xC0) == 0x80) ++pos;
  auto nl = out.find('\n', pos);
  return out.substr(nl + 1);
}

// The file is removed once printed, so its text shows one time. The escape sequence resets colours
// the text may have left on, and exec replaces sh with the login shell.
std::string_view restore_command() {
  return "sh -c 'f=$TARN_RESTORE_FILE; unset TARN_RESTORE_FILE; if [ -f \"$f\" ]; then cat \"$f\"; rm -f \"$f\"; "
         "printf \"\\033[0m\\n--- restored by tarn ---\\n\"; fi; exec \"${SHELL:-/bin/sh}\" -l'";
}

// The parameters are taken by value: the coroutine keeps them alive while the blocking lambda uses
// them by reference.
async::Task<Result<void>> save(fs::path state_dir, std::string surface, std::string text) {
  auto r = co_await async::blocking([&]() -> Result<void> {
    auto d = open_dir(state_dir, true);
    if (!d) return fail(std::move(d).error());
    const int dir_fd = (*d)->get();
    const std::string name = file_name(surface);
    // The added ending keeps prune off the file, as it looks for names ending in .txt.
    const std::string tmp = name + ".tmp";
    std::lock_guard lock(save_lock(dir(state_dir) / name));
    if (auto w = write_private(dir_fd, tmp, text); !w) return w;
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
      // Taken before the unlink, which may overwrite errno.
      auto err = os_error("renaming " + (dir(state_dir) / tmp).string());
      ::unlinkat(dir_fd, tmp.c_str(), 0);
      return fail(std::move(err));
    }
    return {};
  });
  if (!r) co_return fail(std::move(r).error());
  co_return std::move(*r);
}

async::Task<void> prune(fs::path state_dir, std::vector<std::string> keep) {
  co_await async::blocking([&] {
    auto d = open_dir(state_dir, false);
    if (!d || !*d) return;
    const int dir_fd = (*d)->get();
    std::set<std::string> kept;
    for (const auto& s : keep) kept.insert(file_name(s));
    // The listing reads through a descriptor of its own, which closedir ends.
    DIR* listing = ::fdopendir(::dup(dir_fd));
    if (!listing) return;
    // Names are gathered first and removed after closedir, so this loop does not change the
    // directory while reading it.
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(listing)) {
      std::string name = e->d_name;
      if (name.ends_with(".txt") && !kept.contains(name)) doomed.push_back(std::move(name));
    }
    ::closedir(listing);
    // Names only: a link is removed, never what it points to.
    for (const auto& name : doomed) ::unlinkat(dir_fd, name.c_str(), 0);
  });
}

// Removes the saved file and a staged copy not yet printed; a missing file is no error.
async::Task<void> forget(fs::path state_dir, std::string surface) {
  co_await async::blocking([&] {
    auto d = open_dir(state_dir, false);
    if (!d || !*d) return;
    const std::string name = file_name(surface);
    ::unlinkat((*d)->get(), name.c_str(), 0);
    ::unlinkat((*d)->get(), restore_path(state_dir, surface).filename().c_str(), 0);
  });
}

async::Task<std::optional<fs::path>> stage_restore(fs::path state_dir, std::string surface) {
  auto r = co_await async::blocking([&]() -> std::optional<fs::path> {
    auto d = open_dir(state_dir, false);
    if (!d || !*d) return std::nullopt;
    const int dir_fd = (*d)->get();
    auto data = read_saved(dir_fd, file_name(surface));
    if (!data) return std::nullopt;
    // The file is written by name through the descriptor, but the full path is returned, as that
    // is what a reader outside this directory handle needs.
    fs::path staged = restore_path(state_dir, surface);
    if (!write_private(dir_fd, staged.filename().string(), *data)) return std::nullopt;
    return staged;
  });
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace tarn_core::scrollback
