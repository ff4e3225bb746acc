/*
 * Gets a profile directory ready for a Chromium launch, which first makes the directory private
 * and then deals with a lock left in it. The first step creates the directory or examines the
 * existing one, and fails unless it is a real directory of the effective user. The second reads
 * the owner's host and pid from the lock link, looks that process up in /proc, and then refuses,
 * ends an orphan, or just removes the lock entries. Nothing is remembered between calls: each
 * decision rests on the file system and /proc as they are at that moment.
 */
#include "tarn_browser/chromium/profile.hpp"

#include "tarn_browser/process_group.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace tarn_browser::chromium {

namespace fs = std::filesystem;
namespace async = tarn_core::async;
using tarn_proto::Error;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

constexpr std::array<const char*, 3> kLockEntries = {"SingletonLock", "SingletonSocket", "SingletonCookie"};

// Needs the result of lstat: stat would follow a link, and the symbolic link test could then never
// match.
Result<void> check_profile(const fs::path& dir, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("profile directory {} is a symbolic link", dir.string()));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("profile directory {} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("profile directory {} is owned by another user", dir.string()));
  // The mask takes in the setuid, setgid and sticky bits, so 0755 and 01700 both go through chmod
  // and only an exact 0700 skips it.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(Error(std::strerror(errno)).context(fmt::format("making {} private", dir.string())));
  return {};
}

// A file that cannot be opened reads as empty, which read_stat turns into nullopt for a pid that
// is gone. Reading to the end matters because /proc files report a size of zero.
std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// State, parent and group from /proc/{pid}/stat. The name field may hold
// any byte, ")" included, so the fields are read after its last ")".
struct Stat {
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
};
std::optional<Stat> read_stat(pid_t pid) {
  const std::string text = read_file(fmt::format("/proc/{}/stat", pid));
  const auto paren = text.rfind(')');
  // In "42 (a) b) S 1 42", the state is two past the last parenthesis and the parent's field
  // starts after it. This bound also keeps the start of that scan from passing the end of the
  // text.
  if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
  Stat st;
  st.state = text[paren + 2];
  const char* p = text.data() + paren + 3;
  const char* end = text.data() + text.size();
  // from_chars does not skip leading spaces, so they are stepped over before each number.
  for (pid_t* field : {&st.ppid, &st.pgrp}) {
    while (p < end && *p == ' ') ++p;
    auto [next, ec] = std::from_chars(p, end, *field);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  return st;
}

}  // namespace

Result<void> prepare_profile(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0) return check_profile(dir, st);
  if (errno != ENOENT) return fail(Error(std::strerror(errno)).context(fmt::format("checking {}", dir.string())));
  std::error_code ec;
  // A bare relative name has no parent to create. Missing parents get the default mode; only the
  // profile itself is made 0700.
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("creating {}", dir.parent_path().string())));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error(std::strerror(errno)).context(fmt::format("creating {}", dir.string())));
  // mkdir's mode passed through the umask, and a directory that appeared
  // meanwhile is someone else's until shown otherwise.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(Error(std::strerror(errno)).context(fmt::format("checking {}", dir.string())));
  return check_profile(dir, st);
}

// Splits at the last dash because host names may hold dashes: "my-host-4321" gives "my-host" and
// 4321. "host-", "host-12x", "host-0" and a pid too large for pid_t all give nullopt.
std::optional<LockOwner> parse_lock_target(std::string_view target) {
  const auto dash = target.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = target.substr(dash + 1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return LockOwner{std::string(target.substr(0, dash)), pid};
}

LockVerdict judge_lock(const LockHolder& h) {
  // A dead holder, or a live process that is not a Chromium on this profile
  // (its pid was reused), holds nothing.
  if (!h.alive || !h.on_profile) return LockVerdict::stale;
  return h.orphaned ? LockVerdict::orphan : LockVerdict::in_use;
}

LockHolder inspect_lock_holder(pid_t pid, const fs::path& profile) {
  LockHolder h;
  auto st = read_stat(pid);
  // A zombie has already exited and only awaits reaping, so it is reported like a missing process.
  if (!st || st->state == 'Z' || st->state == 'X') return h;
  h.alive = true;
  const std::string cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
  const std::string wanted = "--user-data-dir=" + profile.string();
  for (std::size_t at = 0; at < cmdline.size();) {
    const auto nul = cmdline.find('\0', at);
    const std::string_view arg(cmdline.data() + at, (nul == std::string::npos ? cmdline.size() : nul) - at);
    // Arguments are compared whole, so a profile /a/b does not match a process running on /a/bc.
    // The path must be spelled as it was on that process's command line.
    if (arg == wanted) h.on_profile = true;
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  // Only a parent that is gone for certain counts: a live parent may be
  // another daemon or a person running Chromium on purpose.
  h.orphaned = st->ppid == 1 && st->pgrp == pid;
  return h;
}

async::Task<Result<void>> clear_stale_lock(fs::path dir) {
  char target[PATH_MAX];
  const auto lock = dir / "SingletonLock";
  // readlink adds no terminator, so the length it returns bounds the text. With no link to read it
  // returns -1, and only the removal below is done.
  const ssize_t n = ::readlink(lock.c_str(), target, sizeof target - 1);
  if (n > 0) {
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    auto owner = parse_lock_target(std::string_view(target, static_cast<std::size_t>(n)));
    // A lock written on another host cannot be checked from here.
    if (owner && owner->host == host) {
      const LockHolder holder = inspect_lock_holder(owner->pid, dir);
      switch (judge_lock(holder)) {
        case LockVerdict::stale:
          break;
        case LockVerdict::orphan:
          co_await terminate_group(owner->pid);
          // Looks again before the lock is removed, so a second Chromium is not started on a
          // profile whose holder survived.
          if (inspect_lock_holder(owner->pid, dir).alive)
            co_return fail(fmt::format("could not stop the orphaned chromium {} on profile {}", owner->pid,
                                       dir.string()));
          break;
        case LockVerdict::in_use:
          co_return fail(fmt::format("chromium profile {} is in use by process {}", dir.string(), owner->pid));
      }
    }
  }
  // Results are ignored because an entry may well be absent. unlink removes a link itself, not
  // what it points to.
  for (const char* entry : kLockEntries) ::unlink((dir / entry).c_str());
  co_return Result<void>();
}

}  // namespace tarn_browser::chromium
