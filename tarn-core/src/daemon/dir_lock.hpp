#pragma once
// The state directory and the lock that makes it one daemon's.

#include "tarn_proto/error.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarn_core::daemon {

// The state directory as the tmux server records it as its daemon's: one
// name for one directory however it was given (relative, through a link,
// with a "/" at the end), also before it is made.
std::string state_dir_name(const std::filesystem::path& dir);

// Creates the state directory 0700 when missing (missing parents get the
// usual mode). An existing directory is left as it is.
tarn_proto::Result<void> create_state_dir(const std::filesystem::path& dir);

// An exclusive lock on "tarn.lock" in the state directory, held for as long
// as the daemon runs, so a second daemon never takes over the socket and the
// state file of the first.
class StateDirLock {
 public:
  // Makes "tarn.lock" when it is missing, and locks it.
  static tarn_proto::Result<std::shared_ptr<StateDirLock>> take(const std::filesystem::path& dir);
  // Locks "tarn.lock" when it is there, making nothing: null when there is
  // none (nor, maybe, the directory). Another daemon's lock refuses the
  // start before it has made or started anything.
  static tarn_proto::Result<std::shared_ptr<StateDirLock>> take_existing(const std::filesystem::path& dir);
  // Writes this process's pid into the file, once the start is sure to go
  // on: a start that is refused writes nothing there.
  void announce();
  ~StateDirLock();
  StateDirLock(const StateDirLock&) = delete;
  StateDirLock& operator=(const StateDirLock&) = delete;

  // Whether the directory is still this daemon's to write into: "tarn.lock"
  // there is the file locked here. The lock lives in the file, not in its
  // name: removed with the directory (or alone), it holds nothing, and a
  // second daemon takes the directory, as it does when the first looks
  // stopped (its socket went too). A lock file that is gone is made and
  // locked again, the directory with it; one made by another daemon
  // meanwhile means the directory is that one's, for good, also after it
  // stops: its tree may be on disk there. For the blocking pool.
  tarn_proto::Result<void> keep();
  // keep() has found the directory another daemon's.
  bool lost() const;

 private:
  StateDirLock(std::filesystem::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  tarn_proto::Result<void> lose();

  mutable std::mutex mu_;
  std::filesystem::path dir_;
  int fd_;
  bool lost_ = false;
  bool announced_ = false;  // the pid is written
};

}  // namespace tarn_core::daemon
