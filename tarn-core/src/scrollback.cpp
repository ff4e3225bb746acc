/*
 * Keeps the text of each surface in a file of its own under the state directory, so that it can be
 * shown again later. prepare trims captured text to a size limit, save replaces the old file as a
 * whole, and prune deletes the files of surfaces no longer kept. stage_restore copies a saved file
 * to a second one, and the shell command from restore_command prints and deletes that copy. Paths
 * derive from file_name, so the same surface id leads to the same file.
 */
#include "tarn_core/scrollback.hpp"

#include "tarn_core/text.hpp"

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
  // A fixed pool picked by the hash of the path: one path gets one mutex, and two paths that share
  // a mutex just wait for each other.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(p.string()) % locks.size()];
}

std::string errno_text(int err) { return std::strerror(err); }

// Writes the whole text to a new or truncated file with mode 0600.
Result<void> write_private(const fs::path& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(tarn_proto::Error(errno_text(errno)).context("writing " + p.string()));
  Result<void> r;
  // The mode given to open counts for a new file only, so one that already existed is brought to
  // 0600 here, before any text is written.
  if (::fchmod(fd, 0600) != 0) r = fail(tarn_proto::Error(errno_text(errno)).context("writing " + p.string()));
  std::size_t off = 0;
  while (r && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r = fail(tarn_proto::Error(errno_text(errno)).context("writing " + p.string()));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && r) r = fail(tarn_proto::Error(errno_text(errno)).context("writing " + p.string()));
  return r;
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
    // ESC [ starts a sequence that runs to a final byte from 0x40 to 0x7E: in ESC[31m the 3 and
    // the 1 are skipped and the m ends it.
    if (i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7E)) ++i;
      if (i < line.size()) ++i;  // the final character
    } else {
      ++i;  // the ESC alone; what follows counts as text
    }
  }
  return text::is_blank(visible);
}

}  // namespace

fs::path dir(const fs::path& state_dir) { return state_dir / "scrollback"; }

// Characters other than ASCII letters, digits and hyphens become one underscore each, so no slash
// or dot of an id reaches the path: "a/é" gives "a__.txt".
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
    // An invalid byte has length 0 and is stepped over singly, or the loop would not advance.
    i += len ? len : 1;
  }
  return out + ".txt";
}

fs::path path(const fs::path& state_dir, std::string_view surface) { return dir(state_dir) / file_name(surface); }

fs::path restore_path(const fs::path& state_dir, std::string_view surface) {
  return path(state_dir, surface).replace_extension("restore");
}

// Trailing blank lines are dropped and each line left ends in a newline: "a\nb\n\n" gives
// "a\nb\n".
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
  // Too long a text keeps its end, and the cut moves on to a line start so that no partial line
  // leads the result. With a limit of 5, "abc\ndef\n" has 8 bytes, pos is 3 and "def\n" remains.
  std::size_t pos = out.size() - kMaxBytes;
  while (pos < out.size() && (static_cast<unsigned char>(out[pos]) & 0xC0) == 0x80) ++pos;
  auto nl = out.find('\n', pos);
  return out.substr(nl + 1);
}

// The variable is unset before the shell starts, so the shell does not inherit it, and the file is
// deleted after printing. With or without a file the command ends in a login shell.
std::string_view restore_command() {
  return "sh -c 'f=$TARN_RESTORE_FILE; unset TARN_RESTORE_FILE; if [ -f \"$f\" ]; then cat \"$f\"; rm -f \"$f\"; "
         "printf \"\\033[0m\\n--- restored by tarn ---\\n\"; fi; exec \"${SHELL:-/bin/sh}\" -l'";
}

// The text goes to a temporary file that is renamed over the old one, so a failed write leaves the
// previous scrollback in place.
async::Task<Result<void>> save(fs::path state_dir, std::string surface, std::string text) {
  auto r = co_await async::blocking([&]() -> Result<void> {
    fs::path d = dir(state_dir);
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) return fail(tarn_proto::Error(ec.message()).context("creating " + d.string()));
    if (::chmod(d.c_str(), 0700) != 0)
      return fail(tarn_proto::Error(errno_text(errno)).context("securing " + d.string()));
    fs::path final_path = d / file_name(surface);
    fs::path tmp = final_path;
    // s1.txt becomes s1.txt.tmp, which prune passes over because it does not end in .txt.
    tmp.replace_extension("txt.tmp");
    std::lock_guard lock(save_lock(final_path));
    if (auto w = write_private(tmp, text); !w) return w;
    fs::rename(tmp, final_path, ec);
    if (ec) return fail(tarn_proto::Error(ec.message()).context("renaming " + tmp.string()));
    return {};
  });
  if (!r) co_return fail(std::move(r).error());
  co_return std::move(*r);
}

async::Task<void> prune(fs::path state_dir, std::vector<std::string> keep) {
  co_await async::blocking([&] {
    std::set<std::string> kept;
    // Compared by file name, since an id cannot be read back from its name.
    for (const auto& s : keep) kept.insert(file_name(s));
    std::error_code ec;
    fs::directory_iterator it(dir(state_dir), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      std::string name = text::utf8_lossy(it->path().filename().string());
      if (!name.ends_with(".txt") || kept.count(name)) continue;
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  });
}

// A copy is staged because the restore command deletes what it prints; the saved file itself
// stays.
async::Task<std::optional<fs::path>> stage_restore(fs::path state_dir, std::string surface) {
  auto r = co_await async::blocking([&]() -> std::optional<fs::path> {
    fs::path saved = path(state_dir, surface);
    std::error_code ec;
    auto size = fs::file_size(saved, ec);
    if (ec || size == 0) return std::nullopt;
    std::string data;
    {
      int fd = ::open(saved.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      // A failed read stages nothing rather than a part of the text.
      if (n < 0) return std::nullopt;
    }
    fs::path staged = restore_path(state_dir, surface);
    if (!write_private(staged, data)) return std::nullopt;
    return staged;
  });
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace tarn_core::scrollback
