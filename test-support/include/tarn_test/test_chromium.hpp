#pragma once
// A real headless Chromium for one test, fenced into a directory of its own:
// HOME, TMPDIR and the profile live there, and every Chromium started
// through `wrapper()` is stopped (its whole process group) and the directory
// removed when the object goes, or by a watchdog process when the test
// process dies without unwinding.
//
//   tarn_test::TestChromium chromium;
//   BrowserConfig config;
//   config.chromium_path = chromium.wrapper();
//   config.user_data_dir = chromium.profile();
//
// The wrapper records its process id and then `exec`s /usr/bin/chromium with
// --disable-component-update, --disable-sync, --no-pings and host-resolver
// rules that send every name but 127.0.0.1 and 127.0.0.2 nowhere, so the pid is
// Chromium's own and leads the group the engine gave it. Whoever starts it
// adds what the engine adds (--headless, --no-sandbox as root).

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace tarn_test {

class TestChromium {
 public:
  // /usr/bin/chromium is installed.
  static bool available();

  TestChromium();
  ~TestChromium();
  TestChromium(const TestChromium&) = delete;
  TestChromium& operator=(const TestChromium&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path wrapper() const { return dir_ / "chromium"; }
  std::filesystem::path profile() const { return dir_ / "profile"; }
  std::filesystem::path home() const { return dir_ / "home"; }

  // The ids of the Chromiums started through the wrapper so far, oldest
  // first; each is also the id of its process group.
  std::vector<pid_t> started() const;

  // SIGKILL to every group started so far, and a wait until they are gone.
  void kill_all() const;

 private:
  std::filesystem::path dir_;
  pid_t watchdog_ = -1;
  int watchdog_pipe_ = -1;
};

}  // namespace tarn_test
