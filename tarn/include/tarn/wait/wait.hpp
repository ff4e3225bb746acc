#pragma once
// `tarn wait-for`: named signals between processes, and waiting for text on a
// terminal's screen.
//
// A pending signal is an empty file "{hex of the name}.sig" ("empty.sig" for
// the empty name) in the private directory "tarn-wait-for-{uid}" under the
// temporary directory. Sending creates the file when missing (signals are not
// counted); taking one deletes it, and since unlink is atomic exactly one of
// several waiters wins. Every file operation is made relative to a descriptor
// of the checked directory, so the directory cannot be swapped for another
// between the check and the use.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/cli/cli.hpp"
#include "tarn_proto/error.hpp"

namespace tarn::wait {

using tarn_proto::Result;

// An open, checked signal directory. Owns its descriptor.
class SignalDir {
 public:
  SignalDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  SignalDir(SignalDir&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  SignalDir& operator=(SignalDir&& o) noexcept;
  SignalDir(const SignalDir&) = delete;
  SignalDir& operator=(const SignalDir&) = delete;
  ~SignalDir();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The base of the signal directory: TMPDIR when it is an absolute path, else
// the system's temporary directory for this user.
std::filesystem::path temp_base();

// Creates (mode 0700) and checks "tarn-wait-for-{uid}" under temp_base().
Result<SignalDir> signal_dir();
// The same under another base; the tests use their own.
Result<SignalDir> signal_dir_in(const std::filesystem::path& base);

// "6275696c64.sig" for "build", "empty.sig" for "".
std::string signal_file_name(std::string_view name);
std::filesystem::path signal_path(const SignalDir& dir, std::string_view name);

Result<void> send_signal(const SignalDir& dir, std::string_view name);

// True when the signal was taken, false when the time ran out first. At
// least one attempt is made.
Result<bool> wait_signal(const SignalDir& dir, std::string_view name, std::chrono::nanoseconds timeout);

// Polls "term.read_screen" until `pattern` is in the screen text.
Result<void> wait_for_text(const std::string& socket, const cli::Target& target, const std::string& pattern,
                           bool scrollback, std::chrono::nanoseconds timeout);

// Seconds as given on the command line, or an error for a negative, infinite
// or NaN value. Durations beyond what the clock can hold are capped, which
// in practice waits without limit.
Result<std::chrono::nanoseconds> timeout_from_seconds(double seconds);

// The whole command; prints "OK" on success.
Result<void> run(const std::string& socket, cli::cmd::WaitFor cmd);

}  // namespace tarn::wait
