#pragma once
// Chromium's profile directory: it holds cookies and stored logins, so it is
// private to this user, and a Chromium that still runs on it is never shared
// with a second one.

#include "tarn_core/async/runtime.hpp"
#include "tarn_proto/error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_browser::chromium {

// Creates the directory with mode 0700 (missing parents with the usual
// mode), or checks an existing one: a real directory, not a symbolic link,
// owned by this user; its mode is then narrowed to 0700. Fails with the
// reason ("profile directory {} is owned by another user", ...).
tarn_proto::Result<void> prepare_profile(const std::filesystem::path& dir);

// Who a "SingletonLock" names: Chromium points it at "{host}-{pid}".
struct LockOwner {
  std::string host;
  pid_t pid = 0;
  friend bool operator==(const LockOwner&, const LockOwner&) = default;
};
// The host is everything before the last "-"; the pid a positive decimal.
std::optional<LockOwner> parse_lock_target(std::string_view target);

// What is known of the process a lock names on this host.
struct LockHolder {
  bool alive = false;         // exists and is not a zombie
  bool on_profile = false;    // its command line holds "--user-data-dir=" and this profile
  bool orphaned = false;      // leads its own group and was left to init by its parent
};

enum class LockVerdict {
  stale,   // nobody uses the profile: the lock entries are removed
  orphan,  // a Chromium left behind by a daemon that died: its group is stopped first
  in_use,  // someone else runs Chromium on it: the start fails
};
LockVerdict judge_lock(const LockHolder& holder);

// Reads the facts above from /proc.
LockHolder inspect_lock_holder(pid_t pid, const std::filesystem::path& profile);

// Clears "SingletonLock", "SingletonSocket" and "SingletonCookie" before a
// start. A lock naming a live Chromium on this profile is not simply
// removed: an orphaned one is stopped (its whole group) first, and one with
// a live parent fails the start with "chromium profile {} is in use by
// process {}". A missing directory or missing entries are no failure.
tarn_core::async::Task<tarn_proto::Result<void>> clear_stale_lock(std::filesystem::path dir);

}  // namespace tarn_browser::chromium
