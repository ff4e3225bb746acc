// The state directory and the lock that makes it one daemon's.

#include "daemon/dir_lock.hpp"

#include "daemon/internal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Opens and locks "tarn.lock" in `dir`; `made`: only a file this call
// creates. The pid goes into it for people and scripts asking who holds it;
// the lock itself is the flock, never this text, which a crashed holder
// leaves behind.
Result<int> lock_file(const std::filesystem::path& dir, bool made) {
  auto path = dir / "tarn.lock";
  // A link planted in its place is not followed (it would create or lock
  // its target), and a file of another user is not ours to lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (made ? O_EXCL : 0), 0600);
  if (fd < 0) {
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
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    spdlog::warn("writing the pid into {}: {}", path.string(), std::strerror(errno));
  return fd;
}

}  // namespace

Result<std::shared_ptr<StateDirLock>> StateDirLock::take(const std::filesystem::path& dir) {
  auto fd = lock_file(dir, false);
  if (!fd) return fail(std::move(fd.error()));
  return std::shared_ptr<StateDirLock>(new StateDirLock(dir, *fd));
}

StateDirLock::~StateDirLock() {
  if (fd_ < 0) return;
  // Still held here: no other daemon can have written its own pid yet.
  // A file that is not the directory's any more is left as it is.
  if (!lost_) (void)::ftruncate(fd_, 0);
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
  auto fd = lock_file(dir_, true);
  if (!fd) {
    // Made or locked by another daemon in the meantime.
    if (std::filesystem::exists(path)) return lose();
    return fail(std::move(fd.error()));
  }
  ::close(fd_);
  fd_ = *fd;
  spdlog::warn("the state directory had lost its lock file; locked it again {}", kv("path", path.string()));
  return {};
}

}  // namespace tarn_core::daemon
