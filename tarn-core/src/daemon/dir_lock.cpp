// The state directory and the lock that makes it one daemon's.

#include "daemon/dir_lock.hpp"

#include "daemon/internal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace tarn_core::daemon {

using tarn_proto::Error;
using tarn_proto::Result;
using tarn_proto::fail;

std::string state_dir_name(const std::filesystem::path& dir) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  if (ec) resolved = std::filesystem::absolute(dir, ec);
  resolved = resolved.lexically_normal();
  if (!resolved.has_filename() && resolved != resolved.root_path()) resolved = resolved.parent_path();
  return resolved.string();
}

Result<void> create_state_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("creating state dir {}", dir.string())));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error(std::strerror(errno)).context(fmt::format("creating state dir {}", dir.string())));
  if (!std::filesystem::is_directory(dir, ec))
    return fail(Error("Not a directory").context(fmt::format("creating state dir {}", dir.string())));
  // mkdir's mode passed through the umask; the directory holds the tree
  // and the control socket, so make it private whatever the umask was.
  ::chmod(dir.c_str(), 0700);
  return {};
}

namespace {

// How "tarn.lock" is opened: only when it is there already, made when it is
// not, or only when this call makes it.
enum class Open { existing, or_make, make };

// Opens and locks "tarn.lock" in `dir`; nothing when it is `existing` and
// there is none. Nothing is written into it here.
Result<std::optional<int>> lock_file(const std::filesystem::path& dir, Open how) {
  auto path = dir / "tarn.lock";
  const int make = how == Open::existing ? 0 : how == Open::or_make ? O_CREAT : O_CREAT | O_EXCL;
  // A link planted in its place is not followed (it would create or lock
  // its target), and a file of another user is not ours to lock.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | make, 0600);
  if (fd < 0) {
    if (errno == ENOENT && how == Open::existing) return std::optional<int>();
    if (errno == ENOTDIR && how == Open::existing)
      return fail(Error("Not a directory").context(fmt::format("creating state dir {}", dir.string())));
    if (errno == EEXIST) return fail(fmt::format("another tarn server holds {} now", dir.string()));
    return fail(Error(std::strerror(errno)).context(fmt::format("opening {}", path.string())));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(fmt::format("{} is not a regular file of this user", path.string()));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return fail(fmt::format("another tarn server is already running with state dir {}", dir.string()));
    return fail(Error(std::strerror(err)).context(fmt::format("locking {}", path.string())));
  }
  return std::optional<int>(fd);
}

// The pid goes into the lock file for people and scripts asking who holds
// it; the lock itself is the flock, never this text, which a crashed holder
// leaves behind.
void write_pid(int fd, const std::filesystem::path& path) {
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    spdlog::warn("writing the pid into {}: {}", path.string(), std::strerror(errno));
}

}  // namespace

Result<std::shared_ptr<StateDirLock>> StateDirLock::take(const std::filesystem::path& dir) {
  auto fd = lock_file(dir, Open::or_make);
  if (!fd) return fail(std::move(fd.error()));
  return std::shared_ptr<StateDirLock>(new StateDirLock(dir, **fd));
}

Result<std::shared_ptr<StateDirLock>> StateDirLock::take_existing(const std::filesystem::path& dir) {
  auto fd = lock_file(dir, Open::existing);
  if (!fd) return fail(std::move(fd.error()));
  if (!*fd) return std::shared_ptr<StateDirLock>();
  return std::shared_ptr<StateDirLock>(new StateDirLock(dir, **fd));
}

void StateDirLock::announce() {
  std::lock_guard g(mu_);
  if (std::exchange(announced_, true)) return;
  write_pid(fd_, dir_ / "tarn.lock");
}

StateDirLock::~StateDirLock() {
  if (fd_ < 0) return;
  // Still held here: no other daemon can have written its own pid yet.
  // A file that is not the directory's any more is left as it is, and so
  // is one this start never wrote into (it was refused).
  if (!lost_ && announced_) (void)::ftruncate(fd_, 0);
  ::close(fd_);
}

bool StateDirLock::lost() const {
  std::lock_guard g(mu_);
  return lost_;
}

Result<void> StateDirLock::lose() {
  const auto message = fmt::format("another tarn server holds {} now, and this daemon writes nothing there any more",
                                   dir_.string());
  if (!lost_) spdlog::error("{} {}", message, kv("path", (dir_ / "tarn.lock").string()));
  lost_ = true;
  return fail(message);
}

Result<void> StateDirLock::keep() {
  std::lock_guard g(mu_);
  if (lost_) return lose();
  const auto path = dir_ / "tarn.lock";
  struct stat held{}, there{};
  if (::lstat(path.c_str(), &there) == 0) {
    if (::fstat(fd_, &held) == 0 && held.st_dev == there.st_dev && held.st_ino == there.st_ino) return {};
    return lose();
  }
  if (errno != ENOENT) return fail(Error(std::strerror(errno)).context(fmt::format("checking {}", path.string())));
  if (auto made = create_state_dir(dir_); !made) return made;
  auto fd = lock_file(dir_, Open::make);
  if (!fd) {
    // Made or locked by another daemon in the meantime.
    if (std::filesystem::exists(path)) return lose();
    return fail(std::move(fd.error()));
  }
  ::close(fd_);
  fd_ = **fd;
  write_pid(fd_, path);
  announced_ = true;
  spdlog::warn("the state directory had lost its lock file; locked it again {}", kv("path", path.string()));
  return {};
}

}  // namespace tarn_core::daemon
